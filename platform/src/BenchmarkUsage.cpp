/*
 * Settles a benchmark program's command line before any benchmark runs. Help and version requests
 * are answered first, so the runner never sees them; the runner then strips the options it knows
 * from argv, and whatever remains is refused as unknown. A result of -1 means carry on, any other
 * is the exit code.
 */
#include "platform/BenchmarkUsage.h"

#include "platform/ProgramUsage.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace platform {

namespace {

void PrintUsage(const char* argv0) {
    printf("usage: %s [options]\nOptions of the benchmark runner:\n", ProgramName(argv0));
    benchmark::PrintDefaultHelp();
    fflush(stdout);
}

}  // namespace

int CheckBenchmarkOptions(int& argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (!strcmp(argv[i], "-h") || !strcmp(argv[i], "--help")) {
            PrintUsage(argv[0]);
            return kUsageHelpExit;
        } else if (!strcmp(argv[i], "--version")) {
            printf("%s (Brenmoor) %s\n", ProgramName(argv[0]), ProgramVersion());
            fflush(stdout);
            return kUsageHelpExit;
        }
    benchmark::Initialize(&argc, argv, [] {});
    if (argc <= 1) return -1;
    fprintf(stderr, "%s: unknown option '%s'\n", ProgramName(argv[0]), argv[1]);
    fflush(stderr);
    // The runner prints its options on standard output; here they go with the error.
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    PrintUsage(argv[0]);
    // PrintUsage has flushed by now, so no buffered usage text can slip out on the restored
    // standard output.
    dup2(saved, STDOUT_FILENO);
    close(saved);
    return kUsageErrorExit;
}

}  // namespace platform
