// Prints what the object library sees of this machine: instruction-set level, NUMA, timer.
#include "platform/ProgramUsage.h"
#include "varnel/CpuLevel.h"
#include "varnel/NanoTimer.h"
#include "varnel/VarnelExports.h"
#include "varnel/VarnelLog.h"
#include "varnel/VarnelMemory.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    const char* usage = "usage: varnelinfo\n  prints what the object library sees of this machine\n";
    // A negative result means carry on; zero or above ends the program with that exit code before
    // anything is logged.
    if (const int exitCode = platform::CheckProgramOptions(argc, argv, usage); exitCode >= 0) return exitCode;
    LogMessage(LogNormal, 0, "Brenmoor object library");
    LogMessage(LogNormal, 0, "Instruction-set level: %u", GetCpuLevel());

    char text[37];
    CpuComputeNodeId.ToString(text, sizeof text);
    LogMessage(LogNormal, 0, "Built-in CPU compute node id: %s", text);

    CNanoTimer timer;
    timer.Start();
    // 64 << 20 is 67,108,864 bytes; the message below shifts it back to print 64.
    const size_t bytes = 64u << 20;
    void* p = _numa_malloc(bytes, 0);
    // Writing every byte touches each page, so the time includes backing the memory, not just
    // reserving addresses.
    memset(p, 1, bytes);
    _numa_free(p);
    // Stopped after the free, so the figure covers release too.
    timer.Stop();
    u64 ns = 0;
    timer.GetNanoseconds(&ns);
    LogMessage(LogNormal, 0, "Committed and touched %zu MiB on node 0 in %.3f ms", bytes >> 20, double(ns) / 1e6);
    return 0;
}
