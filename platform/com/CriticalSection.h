#pragma once

#include <mutex>

// Re-entrant critical section (the owning thread may enter again).
class TCriticalSection {
  public:
    void Enter() { _mutex.lock(); }
    void Leave() { _mutex.unlock(); }
    bool TryEnter() { return _mutex.try_lock(); }

    // Lockable names so that std::lock_guard / std::unique_lock work on it.
    void lock() { Enter(); }
    void unlock() { Leave(); }
    bool try_lock() { return TryEnter(); }

  private:
    std::recursive_mutex _mutex;
};

using TLock = std::lock_guard<TCriticalSection>;
