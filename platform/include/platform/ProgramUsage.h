#pragma once
// The command-line answer every console program gives before it reads or writes anything: -h and
// --help print its usage on standard output and end it with 0; an option it does not know prints a
// line naming that option and the usage on standard error and ends it with 2; --version prints
// "<program> (Brenmoor) <version>" on standard output and ends it with 0.
#include <initializer_list>

namespace platform {

/// One option a program knows: its name and the number of words after it that are its values. A
/// '*' in the name stands for any text ("--benchmark_*", "--*=*").
struct ProgramOption {
    const char* name;
    int values = 0;
};

/// Exit code of a program that was asked for its usage, and of one given an option it does not know.
constexpr int kUsageHelpExit = 0;
constexpr int kUsageErrorExit = 2;

/// Scans the words of the command line in order: the values of a known option are skipped, words
/// that do not start with '-' (and "-", and negative numbers) are the program's own. Returns -1
/// when the program goes on; otherwise the exit code it must end with at once, having printed as
/// above. `usage` is the whole text, ending in a line feed.
int CheckProgramOptions(int argc, char* const* argv, const char* usage,
                        std::initializer_list<ProgramOption> options = {});

/// The version of this build ("0.1.0").
const char* ProgramVersion();

/// The program's file name without its folder, for messages.
const char* ProgramName(const char* argv0);

/// True when `text` matches `pattern`, in which '*' stands for any run of characters.
bool MatchesOptionPattern(const char* pattern, const char* text);

}  // namespace platform
