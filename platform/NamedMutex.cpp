#include "platform/NamedMutex.h"

#include "platform/Folders.h"

#include <QLockFile>

namespace platform {

NamedMutex::NamedMutex(const QString& name)
    : lock_(std::make_unique<QLockFile>(RuntimeDir() + QLatin1Char('/') + name + QStringLiteral(".lock"))) {
    // Held for the life of a program: never stale by age, only when its process is gone.
    lock_->setStaleLockTime(0);
}

NamedMutex::~NamedMutex() {
    Release();
}

bool NamedMutex::TryAcquire() {
    if (!owned_) {
        owned_ = lock_->tryLock(0);
    }
    return owned_;
}

void NamedMutex::Release() {
    if (owned_) {
        lock_->unlock();
        owned_ = false;
    }
}

}  // namespace platform
