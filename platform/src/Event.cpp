#include "platform/Event.h"

#include "platform/Clock.h"
#include "platform/Random.h"
#include "platform/Spin.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace platform {

// The event's state: in the heap for a private event, in a shared-memory page for a named one.
// Single waits sleep on the condition variable; waits for several sleep on `sequence`, a futex
// word that every Set advances, because a thread can sleep on only one condition variable.
struct SEventState {
    std::atomic<uint32_t> ready;  ///< kReadyMagic once a creator has initialised the page
    uint32_t manualReset;
    pthread_mutex_t mutex;  ///< robust and process-shared in a named event
    pthread_cond_t cond;
    std::atomic<uint32_t> signalled;  ///< written under the mutex; read without it by a spinning waiter
    uint32_t openCount;  ///< handles open in all processes (named events)
    uint32_t unlinked;   ///< the name was removed; an opener must start again
    std::atomic<uint32_t> sequence;      ///< advanced by every Set, under the mutex
    std::atomic<uint32_t> multiWaiters;  ///< threads inside WaitForEvents on this event
    uint64_t lockOrder;                  ///< the same in every process: orders the locks of a wait for all
};

namespace {

constexpr uint32_t kReadyMagic = 0x45564e54;  // "EVNT"
// How long a waiter watches the signal on the spot before it sleeps in the kernel (or, with a
// longer watch, before it starts to give its processor away between looks). A Set that follows
// within this time is then taken without a sleep and a wake-up, which cost far more.
constexpr uint64_t kWaitSpinNanos = 20000;
static_assert(std::atomic<uint32_t>::is_always_lock_free,
              "the signal word is read without the lock, and the futex word must be a plain u32");

uint64_t NewLockOrder() {
    uint64_t value = 0;
    if (CryptoRandom(&value, sizeof value) != 0) {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        value = uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec) + uint64_t(getpid());
    }
    return value;
}

int InitState(SEventState* s, bool shared, bool manualReset, bool initialState) {
    pthread_mutexattr_t ma;
    pthread_mutexattr_init(&ma);
    if (shared) {
        pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
        // A process that dies while holding the lock must not block the others for ever.
        pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST);
    }
    int r = pthread_mutex_init(&s->mutex, &ma);
    pthread_mutexattr_destroy(&ma);
    if (r != 0) return r;
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    if (shared) pthread_condattr_setpshared(&ca, PTHREAD_PROCESS_SHARED);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    r = pthread_cond_init(&s->cond, &ca);
    pthread_condattr_destroy(&ca);
    if (r != 0) {
        pthread_mutex_destroy(&s->mutex);
        return r;
    }
    s->manualReset = manualReset ? 1 : 0;
    s->signalled = initialState ? 1 : 0;
    s->openCount = 1;
    s->unlinked = 0;
    s->sequence.store(0, std::memory_order_relaxed);
    s->multiWaiters.store(0, std::memory_order_relaxed);
    s->lockOrder = NewLockOrder();
    return 0;
}

int LockState(SEventState* s) {
    int r = pthread_mutex_lock(&s->mutex);
    if (r == EOWNERDEAD) {
        // The previous holder died; the state is a few plain words and stays usable.
        pthread_mutex_consistent(&s->mutex);
        r = 0;
    }
    return r;
}

void UnlockState(SEventState* s) { pthread_mutex_unlock(&s->mutex); }

timespec DeadlineAfter(uint32_t ms) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += long(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

bool DeadlinePassed(const timespec& deadline) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

size_t SharedPageSize() {
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    return std::max(page, sizeof(SEventState));
}

void WakeMultiWaiters(SEventState* s) {
    if (s->multiWaiters.load(std::memory_order_seq_cst) == 0) return;
    // Not a private futex: the word may live in memory shared with other processes.
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&s->sequence), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// Sleeps until one of the futex words differs from its expected value, a wake, or the deadline.
void SleepOnSequences(SEventState* const* states, const uint32_t* expected, size_t count, const timespec* deadline) {
    futex_waitv waiters[kMaxWaitEvents] = {};
    for (size_t i = 0; i < count; ++i) {
        waiters[i].val = expected[i];
        waiters[i].uaddr = uint64_t(uintptr_t(&states[i]->sequence));
        waiters[i].flags = FUTEX_32;
    }
    long r = syscall(SYS_futex_waitv, waiters, unsigned(count), 0u, deadline, CLOCK_MONOTONIC);
    if (r < 0 && errno == ENOSYS) {
        // Kernels before 5.16: look again after a short nap.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Attaches to the page of an existing named event; 1 = done, 0 = start again, -1 = failure.
int AttachExisting(int fd, SEventState** out, size_t size) {
    for (int i = 0;; ++i) {
        struct stat st;
        if (fstat(fd, &st) != 0) return -1;
        if (size_t(st.st_size) >= size) break;
        if (i >= 2000) {  // the creator never sized the page
            errno = ETIMEDOUT;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return -1;
    auto* s = static_cast<SEventState*>(p);
    for (int i = 0; s->ready.load(std::memory_order_acquire) != kReadyMagic; ++i) {
        if (i >= 2000) {  // the creator never finished
            munmap(p, size);
            errno = ETIMEDOUT;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (LockState(s) != 0) {
        munmap(p, size);
        errno = EIO;
        return -1;
    }
    if (s->unlinked) {  // the last handle closed while we opened: the name is free again
        UnlockState(s);
        munmap(p, size);
        return 0;
    }
    ++s->openCount;
    UnlockState(s);
    *out = s;
    return 1;
}

}  // namespace

std::string SharedObjectName(const char* name) {
    if (!name || !*name) return std::string();
    std::string s(name);
    for (const char* prefix : {"Global\\", "Local\\"}) {
        const std::string p(prefix);
        if (s.compare(0, p.size(), p) == 0) {
            s.erase(0, p.size());
            break;
        }
    }
    for (char& c : s) {
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '_' || c == '-';
        if (!safe) c = '_';
    }
    return "/" + s;
}

std::unique_ptr<Event> Event::Create(const char* name, bool manualReset, bool initialState) {
    std::unique_ptr<Event> event(new Event());
    const std::string shared = SharedObjectName(name);
    if (shared.empty()) {
        auto* s = new SEventState();
        int r = InitState(s, false, manualReset, initialState);
        if (r != 0) {
            delete s;
            errno = r;
            return nullptr;
        }
        s->ready.store(kReadyMagic, std::memory_order_release);
        event->state_ = s;
        return event;
    }
    if (shared.size() - 1 > NAME_MAX) {  // the name after its '/'
        errno = ENAMETOOLONG;
        return nullptr;
    }
    const size_t size = SharedPageSize();
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = shm_open(shared.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            void* p = MAP_FAILED;
            if (ftruncate(fd, off_t(size)) == 0)
                p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (p == MAP_FAILED) {
                const int e = errno;
                shm_unlink(shared.c_str());
                close(fd);
                errno = e;
                return nullptr;
            }
            close(fd);
            auto* s = static_cast<SEventState*>(p);
            int r = InitState(s, true, manualReset, initialState);
            if (r != 0) {
                shm_unlink(shared.c_str());
                munmap(p, size);
                errno = r;
                return nullptr;
            }
            s->ready.store(kReadyMagic, std::memory_order_release);
            event->state_ = s;
            event->mappedSize_ = size;
            event->sharedName_ = shared;
            return event;
        }
        if (errno != EEXIST) return nullptr;
        fd = shm_open(shared.c_str(), O_RDWR | O_CLOEXEC, 0);
        if (fd < 0) {
            if (errno == ENOENT) continue;  // removed between the two calls
            return nullptr;
        }
        SEventState* s = nullptr;
        int r = AttachExisting(fd, &s, size);
        const int e = errno;
        close(fd);
        if (r < 0) {
            errno = e;
            return nullptr;
        }
        if (r == 0) continue;
        event->state_ = s;
        event->mappedSize_ = size;
        event->sharedName_ = shared;
        event->existed_ = true;
        return event;
    }
    errno = EAGAIN;
    return nullptr;
}

std::unique_ptr<Event> Event::Open(const char* name) {
    const std::string shared = SharedObjectName(name);
    if (shared.empty()) {
        errno = EINVAL;
        return nullptr;
    }
    if (shared.size() - 1 > NAME_MAX) {  // the name after its '/'
        errno = ENAMETOOLONG;
        return nullptr;
    }
    const size_t size = SharedPageSize();
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = shm_open(shared.c_str(), O_RDWR | O_CLOEXEC, 0);
        if (fd < 0) return nullptr;
        SEventState* s = nullptr;
        int r = AttachExisting(fd, &s, size);
        const int e = errno;
        close(fd);
        if (r < 0) {
            errno = e;
            return nullptr;
        }
        if (r == 0) {  // being removed: it does not exist any more
            errno = ENOENT;
            return nullptr;
        }
        std::unique_ptr<Event> event(new Event());
        event->state_ = s;
        event->mappedSize_ = size;
        event->sharedName_ = shared;
        event->existed_ = true;
        return event;
    }
    errno = EAGAIN;
    return nullptr;
}

Event::~Event() {
    if (!state_) return;
    if (mappedSize_ == 0) {
        pthread_cond_destroy(&state_->cond);
        pthread_mutex_destroy(&state_->mutex);
        delete state_;
        return;
    }
    if (LockState(state_) == 0) {
        if (state_->openCount > 0) --state_->openCount;
        // A name removed before may belong to another event by now.
        if (state_->openCount == 0 && !state_->unlinked) {
            state_->unlinked = 1;
            shm_unlink(sharedName_.c_str());
        }
        UnlockState(state_);
    }
    munmap(state_, mappedSize_);
}

void Event::RemoveName() {
    if (!state_ || mappedSize_ == 0) return;
    if (LockState(state_) != 0) return;
    if (!state_->unlinked) {
        state_->unlinked = 1;
        shm_unlink(sharedName_.c_str());
    }
    UnlockState(state_);
}

void Event::Set() {
    if (LockState(state_) != 0) return;
    state_->signalled = 1;
    state_->sequence.fetch_add(1, std::memory_order_seq_cst);
    if (state_->manualReset)
        pthread_cond_broadcast(&state_->cond);
    else
        pthread_cond_signal(&state_->cond);
    UnlockState(state_);
    WakeMultiWaiters(state_);
}

void Event::Reset() {
    if (LockState(state_) != 0) return;
    state_->signalled = 0;
    UnlockState(state_);
}

bool Event::IsSignalled() const {
    if (LockState(state_) != 0) return false;
    const bool s = state_->signalled != 0;
    UnlockState(state_);
    return s;
}

bool Event::IsManualReset() const { return state_->manualReset != 0; }

WaitResult Event::Wait(uint32_t timeoutMs) { return Wait(timeoutMs, kWaitSpinNanos); }

WaitResult Event::Wait(uint32_t timeoutMs, uint64_t watchNanos) {
    if (timeoutMs != 0 && watchNanos != 0 && !state_->signalled.load(std::memory_order_acquire)) {
        const uint64_t start = MonotonicNanos();
        const uint64_t watch = std::min<uint64_t>(watchNanos, uint64_t(timeoutMs) * 1000000u);
        for (uint32_t i = 1; !state_->signalled.load(std::memory_order_acquire); ++i) {
            if ((i & 63) != 0) {
                CpuPause();
                continue;
            }
            const uint64_t waited = MonotonicNanos() - start;
            if (waited >= watch) break;
            // Past the first moments the processor goes to whoever else is ready: a thread that
            // the watchers would otherwise keep waiting may be the one that will set the event.
            if (waited >= kWaitSpinNanos) YieldThread();
        }
    }
    if (LockState(state_) != 0) return WaitResult::Failed;
    const timespec deadline = DeadlineAfter(timeoutMs == kWaitInfinite ? 0 : timeoutMs);
    while (!state_->signalled) {
        int r;
        if (timeoutMs == 0) {
            r = ETIMEDOUT;
        } else if (timeoutMs == kWaitInfinite) {
            r = pthread_cond_wait(&state_->cond, &state_->mutex);
        } else {
            r = pthread_cond_timedwait(&state_->cond, &state_->mutex, &deadline);
        }
        if (r == EOWNERDEAD) {
            pthread_mutex_consistent(&state_->mutex);
            r = 0;
        }
        if (r == ETIMEDOUT && !state_->signalled) {
            UnlockState(state_);
            return WaitResult::TimedOut;
        }
        if (r != 0 && r != ETIMEDOUT) {
            UnlockState(state_);
            errno = r;
            return WaitResult::Failed;
        }
    }
    if (!state_->manualReset) state_->signalled = 0;
    UnlockState(state_);
    return WaitResult::Signalled;
}

WaitResult WaitForEvents(Event* const* events, size_t count, bool waitAll, uint32_t timeoutMs,
                         size_t* signalledIndex) {
    if (!events || count == 0 || count > kMaxWaitEvents) {
        errno = EINVAL;
        return WaitResult::Failed;
    }
    SEventState* states[kMaxWaitEvents];
    size_t lockOrder[kMaxWaitEvents];
    for (size_t i = 0; i < count; ++i) {
        if (!events[i] || !events[i]->state_) {
            errno = EINVAL;
            return WaitResult::Failed;
        }
        states[i] = events[i]->state_;
        lockOrder[i] = i;
    }
    // Locks are taken in the order of a value every process sees alike, so two waits for all
    // over the same events cannot deadlock; equal values mean the same event twice.
    std::sort(lockOrder, lockOrder + count,
              [&](size_t a, size_t b) { return states[a]->lockOrder < states[b]->lockOrder; });
    for (size_t i = 1; i < count; ++i) {
        if (states[lockOrder[i]]->lockOrder == states[lockOrder[i - 1]]->lockOrder) {
            errno = EINVAL;
            return WaitResult::Failed;
        }
    }

    for (size_t i = 0; i < count; ++i) states[i]->multiWaiters.fetch_add(1, std::memory_order_seq_cst);
    const timespec deadline = DeadlineAfter(timeoutMs == kWaitInfinite ? 0 : timeoutMs);
    WaitResult result = WaitResult::TimedOut;
    uint32_t expected[kMaxWaitEvents];
    for (;;) {
        for (size_t i = 0; i < count; ++i) expected[i] = states[i]->sequence.load(std::memory_order_seq_cst);
        bool done = false;
        if (waitAll) {
            size_t locked = 0;
            bool all = true;
            for (; locked < count; ++locked) {
                if (LockState(states[lockOrder[locked]]) != 0) break;
                all = all && states[lockOrder[locked]]->signalled;
            }
            if (locked == count && all) {
                for (size_t i = 0; i < count; ++i)
                    if (!states[i]->manualReset) states[i]->signalled = 0;
                done = true;
                result = WaitResult::Signalled;
                if (signalledIndex) *signalledIndex = 0;
            }
            const bool lockFailed = locked != count;
            while (locked > 0) UnlockState(states[lockOrder[--locked]]);
            if (lockFailed && !done) {
                result = WaitResult::Failed;
                errno = EIO;
                break;
            }
        } else {
            for (size_t i = 0; i < count && !done; ++i) {
                if (LockState(states[i]) != 0) continue;
                if (states[i]->signalled) {
                    if (!states[i]->manualReset) states[i]->signalled = 0;
                    done = true;
                    result = WaitResult::Signalled;
                    if (signalledIndex) *signalledIndex = i;
                }
                UnlockState(states[i]);
            }
        }
        if (done) break;
        if (timeoutMs == 0 || (timeoutMs != kWaitInfinite && DeadlinePassed(deadline))) {
            result = WaitResult::TimedOut;
            break;
        }
        SleepOnSequences(states, expected, count, timeoutMs == kWaitInfinite ? nullptr : &deadline);
    }
    for (size_t i = 0; i < count; ++i) states[i]->multiWaiters.fetch_sub(1, std::memory_order_seq_cst);
    return result;
}

}  // namespace platform
