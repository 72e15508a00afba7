/*
 * Shares one pthread mutex between processes through a named shared memory object. Create makes
 * the object, initialises the mutex in it and only then marks it ready; Open maps an existing
 * object and refuses it until that mark is there. The creating side removes the name when it is
 * destroyed, while mappings already made elsewhere stay usable.
 */
#include "platform/NamedMutex.h"

#include "platform/Event.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

struct SNamedMutexState {
    pthread_mutex_t mutex;
    // Holds kReady, not 1, when the mutex may be used; the fresh object is zero-filled by
    // ftruncate, so it starts as not ready.
    std::atomic<uint32_t> ready;  ///< 1 once the creator has initialised the mutex
};

namespace {

constexpr uint32_t kReady = 0x4d555458;  // "MUTX"

SNamedMutexState* MapState(int fd) {
    void* p = mmap(nullptr, sizeof(SNamedMutexState), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<SNamedMutexState*>(p);
}

}  // namespace

std::unique_ptr<NamedMutex> NamedMutex::Create(const char* name) {
    const std::string shared = SharedObjectName(name);
    if (shared.empty()) {
        errno = EINVAL;
        return nullptr;
    }
    // O_EXCL makes a second Create under the same name fail instead of initialising a mutex that
    // is in use.
    const int fd = shm_open(shared.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    std::unique_ptr<NamedMutex> m(new NamedMutex());
    m->owner_ = true;
    m->sharedName_ = shared;
    const int rc = ftruncate(fd, sizeof(SNamedMutexState)) == 0 ? 0 : errno;
    m->state_ = rc == 0 ? MapState(fd) : nullptr;
    const int saved = errno;
    close(fd);
    if (!m->state_) {
        errno = rc ? rc : saved;
        return nullptr;  // the destructor removes the name again
    }
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    // With a robust mutex, the death of a holder is reported to the next locker instead of
    // blocking it forever.
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&m->state_->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    // The release store pairs with the acquire load in Open: whoever sees kReady also sees the
    // finished mutex.
    m->state_->ready.store(kReady, std::memory_order_release);
    return m;
}

std::unique_ptr<NamedMutex> NamedMutex::Open(const char* name) {
    const std::string shared = SharedObjectName(name);
    if (shared.empty()) {
        errno = EINVAL;
        return nullptr;
    }
    const int fd = shm_open(shared.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    struct stat st;
    // An object of another kind under the name, or one still being made, is not a mutex.
    if (fstat(fd, &st) != 0 || uint64_t(st.st_size) < sizeof(SNamedMutexState)) {
        close(fd);
        errno = EINVAL;
        return nullptr;
    }
    std::unique_ptr<NamedMutex> m(new NamedMutex());
    m->sharedName_ = shared;
    m->state_ = MapState(fd);
    close(fd);
    if (!m->state_) return nullptr;
    if (m->state_->ready.load(std::memory_order_acquire) != kReady) {
        errno = EINVAL;
        return nullptr;
    }
    return m;
}

NamedMutex::~NamedMutex() {
    // A failing Create or Open sets errno and then destroys its half-made object, so the cleanup
    // must not change errno.
    const int saved = errno;
    if (state_) munmap(state_, sizeof(SNamedMutexState));
    if (owner_) shm_unlink(sharedName_.c_str());
    errno = saved;
}

MutexWait NamedMutex::Lock(uint32_t timeoutMs) {
    timespec until;
    // The timed lock takes an absolute wall-clock time. For 1500 ms at 0.7 s past a second, the
    // nanoseconds reach 1200000000, so one second is carried and 200000000 remain.
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += timeoutMs / 1000;
    until.tv_nsec += long(timeoutMs % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    const int rc = timeoutMs == kWaitInfinite ? pthread_mutex_lock(&state_->mutex)
                                              : pthread_mutex_timedlock(&state_->mutex, &until);
    if (rc == 0) return MutexWait::Acquired;
    if (rc == EOWNERDEAD) {
        // The caller holds the lock here too. Without this call, unlocking would make the mutex
        // unusable for good.
        pthread_mutex_consistent(&state_->mutex);
        return MutexWait::Abandoned;
    }
    if (rc == ETIMEDOUT) return MutexWait::TimedOut;
    errno = rc;
    return MutexWait::Failed;
}

void NamedMutex::Unlock() { pthread_mutex_unlock(&state_->mutex); }

}  // namespace platform
