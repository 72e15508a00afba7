// The main of the Google Benchmark programs, in place of the runner's own.
#include "platform/BenchmarkUsage.h"

#include <benchmark/benchmark.h>

int main(int argc, char** argv) {
    if (const int exitCode = platform::CheckBenchmarkOptions(argc, argv); exitCode >= 0) return exitCode;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
