#include "platform/Spin.h"

#include <sched.h>
#include <sys/resource.h>

namespace platform {

void YieldThread() { sched_yield(); }

uint64_t ThreadPreemptions() {
    // The kernel counts a thread's involuntary switches: those made while it was still ready to run.
    rusage usage{};
    if (getrusage(RUSAGE_THREAD, &usage) != 0) return 0;
    return uint64_t(usage.ru_nivcsw);
}

}  // namespace platform
