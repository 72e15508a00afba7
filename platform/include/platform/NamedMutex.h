#pragma once
// A mutex shared between processes by name (the stand-in for named kernel mutexes). It lives in
// POSIX shared memory and is robust: when its owner dies holding it, the next waiter gets it and
// is told that it was abandoned.
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

enum class MutexWait {
    Acquired,   ///< the caller owns the mutex
    Abandoned,  ///< the caller owns it; its previous owner ended without releasing it
    TimedOut,   ///< not acquired within the time limit
    Failed,     ///< not acquired: a broken mutex (errno tells why)
};

struct SNamedMutexState;

class NamedMutex {
public:
    /// Creates a new named mutex, not owned; refused (null, errno EEXIST) when the name is in use.
    /// Only this user may open it. The name is removed when this handle is destroyed.
    static std::unique_ptr<NamedMutex> Create(const char* name);
    /// Opens an existing named mutex; null with errno set when there is none.
    static std::unique_ptr<NamedMutex> Open(const char* name);

    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;
    ~NamedMutex();

    /// Waits at most `timeoutMs` for the mutex.
    MutexWait Lock(uint32_t timeoutMs);
    /// Releases a mutex that the calling thread owns.
    void Unlock();

    /// The system name of the object ("/X").
    const std::string& SharedName() const { return sharedName_; }

private:
    NamedMutex() = default;
    SNamedMutexState* state_ = nullptr;
    bool owner_ = false;
    std::string sharedName_;
};

}  // namespace platform
