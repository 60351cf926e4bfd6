#pragma once

#include <QString>

#include <memory>

class QLockFile;

namespace platform {

// Stand-in for a named mutex that marks one running instance: a lock file "<name>.lock" in
// RuntimeDir(). The lock of a process that died is taken over.
class NamedMutex {
  public:
    explicit NamedMutex(const QString& name);
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // True when this object now owns the name; false when another live process owns it.
    bool TryAcquire();
    bool IsOwned() const { return owned_; }
    void Release();

  private:
    std::unique_ptr<QLockFile> lock_;
    bool owned_ = false;
};

}  // namespace platform
