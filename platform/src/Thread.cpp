#include "platform/Thread.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

bool SetThreadName(pthread_t thread, const char* name) {
    if (!name) return false;
    char shortName[kMaxSystemThreadName + 1];
    strncpy(shortName, name, kMaxSystemThreadName);
    shortName[kMaxSystemThreadName] = '\0';
    return pthread_setname_np(thread, shortName) == 0;
}

bool PlaceThread(pthread_t thread, uint16_t group, uint64_t mask, int idealCpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    bool idealInSet = false;
    for (int bit = 0; bit < 64; ++bit) {
        if (!(mask >> bit & 1)) continue;
        const int cpu = int(group) * 64 + bit;
        if (cpu >= CPU_SETSIZE) break;
        CPU_SET(cpu, &set);
        idealInSet |= cpu == idealCpu;
    }
    if (CPU_COUNT(&set) == 0) return false;
    if (pthread_setaffinity_np(thread, sizeof set, &set) != 0) return false;
    if (idealInSet) {
        // Linux has no ideal processor: moving the thread to it first and widening the set
        // afterwards leaves it there, which is what a preference amounts to.
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(idealCpu, &one);
        if (pthread_setaffinity_np(thread, sizeof one, &one) == 0) pthread_setaffinity_np(thread, sizeof set, &set);
    }
    return true;
}

SavedAffinity SaveThreadAffinity(pthread_t thread) {
    SavedAffinity saved{};
    CPU_ZERO(&saved.set);
    saved.valid = pthread_getaffinity_np(thread, sizeof saved.set, &saved.set) == 0;
    return saved;
}

void RestoreThreadAffinity(pthread_t thread, const SavedAffinity& saved) {
    if (saved.valid) pthread_setaffinity_np(thread, sizeof saved.set, &saved.set);
}

int CurrentThreadId() { return int(syscall(SYS_gettid)); }

namespace {

// A file of the kernel's figures, opened by the calling thread on its first look and kept open
// while the thread lives: a later look reads it again from its start.
class KeptFigures {
public:
    explicit KeptFigures(bool ownTask) : ownTask_(ownTask) {}
    ~KeptFigures() {
        if (fd_ >= 0) close(fd_);
    }
    int Descriptor() {
        if (fd_ == -1) {
            char path[64];
            if (ownTask_)
                snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", CurrentThreadId());
            else
                snprintf(path, sizeof path, "/proc/loadavg");
            fd_ = open(path, O_RDONLY | O_CLOEXEC);
            if (fd_ < 0) fd_ = -2;  // not kept by this kernel: do not try again
        }
        return fd_;
    }

private:
    bool ownTask_;
    int fd_ = -1;
};

thread_local KeptFigures ownSchedStat(true);
thread_local KeptFigures systemLoad(false);

}  // namespace

namespace {

// A thread's schedstat, read from the open file `fd`: "<ns on a processor> <ns waiting on a run
// queue> <time slices>".
bool ReadSchedStat(int fd, uint64_t* ranNanos, uint64_t* waitedNanos) {
    *ranNanos = *waitedNanos = 0;
    if (fd < 0) return false;
    char text[96];
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return false;
    text[n] = '\0';
    char* end = nullptr;
    const unsigned long long ran = strtoull(text, &end, 10);
    if (end == text) return false;
    char* second = end;
    const unsigned long long waited = strtoull(second, &end, 10);
    if (end == second) return false;
    *ranNanos = ran;
    *waitedNanos = waited;
    return true;
}

}  // namespace

bool OwnSchedulerTimes(uint64_t* ranNanos, uint64_t* waitedNanos) {
    return ReadSchedStat(ownSchedStat.Descriptor(), ranNanos, waitedNanos);
}

bool SchedulerTimesOf(int tid, uint64_t* ranNanos, uint64_t* waitedNanos) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", tid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    const bool ok = ReadSchedStat(fd, ranNanos, waitedNanos);
    if (fd >= 0) close(fd);
    return ok;
}

bool RunnableTaskCount(uint32_t* count) {
    *count = 0;
    const int fd = systemLoad.Descriptor();
    if (fd < 0) return false;
    char text[128];
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return false;
    text[n] = '\0';
    // "<1 min> <5 min> <15 min> <runnable>/<tasks> <last pid>"
    const char* field = text;
    for (int i = 0; i < 3 && field; ++i) {
        field = strchr(field, ' ');
        if (field) ++field;
    }
    if (!field) return false;
    char* end = nullptr;
    const unsigned long runnable = strtoul(field, &end, 10);
    if (end == field || *end != '/') return false;
    *count = uint32_t(runnable);
    return true;
}

bool SetThreadPriority(int tid, int priority) {
    sched_param param{};
    if (priority <= PriorityIdle) return sched_setscheduler(tid, SCHED_IDLE, &param) == 0;
    // Leaving idle scheduling first, so that a thread can be raised again.
    if (sched_getscheduler(tid) == SCHED_IDLE) sched_setscheduler(tid, SCHED_OTHER, &param);
    int nice = 0;
    if (priority >= PriorityTimeCritical)
        nice = -15;
    else
        nice = -5 * (priority < -2 ? -2 : (priority > 2 ? 2 : priority));
    return setpriority(PRIO_PROCESS, id_t(tid), nice) == 0;
}

}  // namespace platform
