#pragma once
// The command-line answer of the Google Benchmark programs (see ProgramUsage.h): -h and --help print
// the runner's options, an option that neither the runner nor the program knows ends the program
// with them on standard error, before any benchmark runs.

namespace platform {

/// Hands the runner its options (benchmark::Initialize, which takes them out of argc and argv).
/// Returns -1 when the program goes on to run its benchmarks, else the exit code it must end with.
int CheckBenchmarkOptions(int& argc, char** argv);

}  // namespace platform
