// The command-line answer of the console programs: help, unknown options, option values and
// positional words, option patterns.
#include "platform/ProgramUsage.h"

#include <BrenmoorVersion.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs the option check against one fixed table and tests that what was printed fits the returned
// code. The code goes back to the caller, which compares it with the expected one.
int Check(std::vector<std::string> words) {
    words.insert(words.begin(), "/some/folder/tool");
    std::vector<char*> argv;
    // These pointers reach into the strings of words, so nothing may be added to words from here
    // on. No null pointer closes the list; the count passed along bounds it.
    for (std::string& w : words) argv.push_back(w.data());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int code = platform::CheckProgramOptions(int(argv.size()), argv.data(), "usage: tool IN [--level N] [--fast]\n",
                                                   {{"--level", 1}, {"--fast"}, {"--set=*"}});
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    // Help and version share one exit code, so the start of the output tells them apart. Finding
    // the text with rfind at position 0 is a test for a prefix.
    if (code == platform::kUsageHelpExit && out.rfind("tool (Brenmoor) ", 0) == 0) {
        EXPECT_EQ(out, std::string("tool (Brenmoor) ") + BRENMOOR_VERSION + "\n");
        EXPECT_EQ(err, "");
    } else if (code == platform::kUsageHelpExit) {
        EXPECT_EQ(out, "usage: tool IN [--level N] [--fast]\n");
        EXPECT_EQ(err, "");
    } else if (code == platform::kUsageErrorExit) {
        EXPECT_EQ(out, "");
        EXPECT_EQ(err.rfind("tool: unknown option '", 0), 0u) << err;
        EXPECT_NE(err.find("usage: tool IN"), std::string::npos);
    } else {
        // With any other code the program carries on, so the check must have printed nothing.
        EXPECT_EQ(out + err, "");
    }
    return code;
}

TEST(ProgramUsage, HelpUnknownOptionsValuesAndPositionalWords) {
    struct Case {
        std::vector<std::string> words;
        int code;
    };
    // Here -1 lets the program go on, 0 follows help or version, and 2 an unknown option. In
    // "--level --bogus" the first word takes the second as its value, so "--bogus" is never judged
    // as an option. "--levels" fails because a name must match whole, and "--set" because its
    // pattern needs the "=".
    const Case cases[] = {
        {{}, -1},
        {{"in.fib"}, -1},
        {{"-h"}, 0},
        {{"--help"}, 0},
        {{"in.fib", "--fast", "--help"}, 0},
        {{"--bogus"}, 2},
        {{"in.fib", "-x"}, 2},
        {{"--bogus", "--help"}, 2},  // the first word that is not known decides
        {{"in.fib", "--level", "3", "--fast"}, -1},
        {{"--level", "-h"}, -1},        // an option's value, not a help request
        {{"--level", "--bogus"}, -1},   // likewise
        {{"-5", "-0.25", "-", "1e-3"}, -1},  // numbers and "-" are the program's own words
        {{"--set=alpha=1"}, -1},
        {{"--set"}, 2},
        {{"--levels", "2"}, 2},
        {{"--version"}, 0},
        {{"in.fib", "--fast", "--version"}, 0},
        {{"--level", "--version"}, -1},  // an option's value
        {{"--bogus", "--version"}, 2},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& w : c.words) line += w + " ";
        EXPECT_EQ(Check(c.words), c.code) << line;
    }
}

TEST(ProgramUsage, TheVersionIsTheProjectsInThreeNumbers) {
    const std::string v = platform::ProgramVersion();
    EXPECT_EQ(v, BRENMOOR_VERSION);
    // The text and the three numbers are separate macros; this catches one changed without the
    // other. Numbers 1, 4 and 2 must read "1.4.2".
    EXPECT_EQ(v, std::to_string(BRENMOOR_VERSION_MAJOR) + "." + std::to_string(BRENMOOR_VERSION_MINOR) + "." +
                     std::to_string(BRENMOOR_VERSION_PATCH));
}

TEST(ProgramUsage, OptionPatternsAndProgramName) {
    EXPECT_TRUE(platform::MatchesOptionPattern("--*=*", "--fa_threshold=0.1"));
    EXPECT_FALSE(platform::MatchesOptionPattern("--*=*", "--fa_threshold"));
    EXPECT_TRUE(platform::MatchesOptionPattern("--benchmark_*", "--benchmark_filter=x"));
    EXPECT_TRUE(platform::MatchesOptionPattern("-style", "-style"));
    // Without a star the whole word has to match, so one letter more is refused.
    EXPECT_FALSE(platform::MatchesOptionPattern("-style", "-styles"));
    // The b in the middle may end either star: "xx" then "yyb", or "xxbyy" then nothing.
    EXPECT_TRUE(platform::MatchesOptionPattern("a*b*c", "axxbyybc"));
    EXPECT_STREQ(platform::ProgramName("/usr/bin/tool"), "tool");
    EXPECT_STREQ(platform::ProgramName("tool"), "tool");
}

}  // namespace
