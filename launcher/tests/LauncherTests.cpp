// The launcher's choice of engine build, and the launcher program itself run in a folder of its
// own with stand-in engine builds beside it (the level comes from the test launcher's seam), and
// once as the real program with the real engine.
#include "ChildProcess.h"
#include "EngineChoice.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The rows are inclusive ranges that join without a gap from 0 to 40, so each boundary is tested
// from both sides: 11 still gives SSE4, 12 gives AVX and 13 gives AVX2.
TEST(EngineBuildTable, EveryLevel) {
    const struct {
        u32 from, to;
        EngineBuild build;
        const char* file;
    } rows[] = {
        {0, 4, EngineBuildNone, nullptr},
        {5, 7, EngineBuildSse3, "libBrenmoor64.so"},
        {8, 11, EngineBuildSse4, "libBrenmoor64_SSE4.so"},
        {12, 12, EngineBuildAvx, "libBrenmoor64_AVX.so"},
        {13, 14, EngineBuildAvx2, "libBrenmoor64_AVX2.so"},
        {15, 40, EngineBuildAvx512, "libBrenmoor64_AVX512.so"},
    };
    for (const auto& r : rows) {
        for (u32 level = r.from; level <= r.to; ++level) {
            EXPECT_EQ(EngineBuildForLevel(level), r.build) << level;
            const char* file = EngineBuildFileName(EngineBuildForLevel(level));
            // EXPECT_STREQ takes two null pointers as equal, so the first row also checks that a
            // level without a build has no file name.
            EXPECT_STREQ(file, r.file) << level;
        }
    }
    // The top row is open-ended: a level far above the known ones still gets the highest build.
    EXPECT_EQ(EngineBuildForLevel(UINT_MAX), EngineBuildAvx512);
}

// Leading white space is skipped and text after the digits is ignored, so "2abc" reads as 2. Text
// without a number gives 0, while a negative or too large number gives 0xFFFFFFFF; neither of
// these two results forces a build.
TEST(BuildOverrideFile, ReadAsAnUnsignedNumber) {
    const struct {
        const char* text;
        u32 value;
    } cases[] = {
        {"4", 4},       {"0", 0},   {"5", 5},        {" \n3\n", 3}, {"2abc", 2},
        {"x", 0},       {"", 0},    {"-1", 0xFFFFFFFFu}, {"99999999999999999999", 0xFFFFFFFFu},
        {"4294967295", 0xFFFFFFFFu}, {"\x33\x33\x33\x33", 3333},
    };
    for (const auto& c : cases) {
        FILE* f = tmpfile();
        ASSERT_NE(f, nullptr);
        fputs(c.text, f);
        // Goes back to the start of the text; C also requires a repositioning or a flush between
        // writing to a stream and reading from it.
        rewind(f);
        EXPECT_EQ(ReadBuildOverride(f), c.value) << '"' << c.text << '"';
        fclose(f);
    }
    EXPECT_EQ(ReadBuildOverride(nullptr), 0u);
}

// An override equal to the table's choice is accepted, as with level 12 and value 3. A refused one
// keeps the table's build but still carries its line, because the launcher prints that line before
// saying that it was ignored.
TEST(EngineChoice, TableOverrideAndRefusal) {
    const struct {
        u32 level;
        bool given;
        u32 value;
        EngineBuild build;
        const char* line;
        bool refused;
    } cases[] = {
        {14, false, 0, EngineBuildAvx2, nullptr, false},
        {16, true, 4, EngineBuildAvx2, "DEBUG: FORCING AVX2", false},
        {16, true, 1, EngineBuildSse3, "DEBUG: FORCING SSE3", false},
        {12, true, 3, EngineBuildAvx, "DEBUG: FORCING AVX", false},
        {9, true, 2, EngineBuildSse4, "DEBUG: FORCING SSE4", false},
        // A build above what the processor can run would die on its first such instruction.
        {8, true, 4, EngineBuildSse4, "DEBUG: FORCING AVX2", true},
        {11, true, 3, EngineBuildSse4, "DEBUG: FORCING AVX", true},
        {5, true, 2, EngineBuildSse3, "DEBUG: FORCING SSE4", true},
        // Values that force nothing.
        {8, true, 0, EngineBuildSse4, nullptr, false},
        {8, true, 5, EngineBuildSse4, nullptr, false},
        {8, true, 0xFFFFFFFFu, EngineBuildSse4, nullptr, false},
        // Below SSE3 nothing runs, whatever the file says.
        {4, true, 1, EngineBuildNone, nullptr, false},
    };
    for (const auto& c : cases) {
        const SEngineChoice choice = ChooseEngineBuild(c.level, c.given, c.value);
        SCOPED_TRACE(testing::Message() << "level " << c.level << " override " << c.value);
        EXPECT_EQ(choice.build, c.build);
        EXPECT_STREQ(choice.forcedLine, c.line);
        EXPECT_EQ(choice.overrideRefused, c.refused);
    }
}

// ---- The program ---------------------------------------------------------------------------

const char* const kBuildFiles[] = {"libBrenmoor64.so", "libBrenmoor64_SSE4.so", "libBrenmoor64_AVX.so",
                                   "libBrenmoor64_AVX2.so", "libBrenmoor64_AVX512.so"};

// An installation of the test launcher: bin/Tallowin64, a lib folder beside bin, and a working
// folder that is the current directory of the runs.
class LauncherRun : public testing::Test {
protected:
    // The launcher is copied because it looks for engine builds relative to its own place. No
    // build is installed yet, so a test that installs none sees a missing engine.
    void SetUp() override {
        root = child.folder / "install";
        fs::create_directories(root / "bin");
        fs::create_directories(root / "lib");
        fs::create_directories(root / "work");
        fs::copy_file(LAUNCHER_LEVELS, root / "bin" / "Tallowin64");
    }
    // Copies `source` into `folder` under the name `file`. The same stub serves for all five
    // builds and prints the name it was loaded under, which tells the tests which copy ran.
    // Overwriting lets a test replace a build between two runs.
    void Install(const char* file, const fs::path& folder, const char* source = LAUNCHER_STUB_ENGINE) {
        fs::copy_file(source, root / folder / file, fs::copy_options::overwrite_existing);
    }
    // With all five builds present, a wrong choice shows up as the wrong name in the output and
    // not as a failed load.
    void InstallAll() {
        for (const char* f : kBuildFiles) Install(f, "bin");
    }
    // Goes to the working folder because the launcher opens the override file in its current
    // directory, and Run starts it there.
    void WriteOverride(const std::string& text) { std::ofstream(root / "work" / "tallowin.debug") << text; }
    // Runs the launcher once at the given level and returns its exit code; the output is then read
    // from child. The first argument is the bare name "Tallowin64", not the path, and the stub
    // prints it back as arg[0].
    int Run(u32 level, const std::vector<std::string>& extraEnv = {}) {
        std::vector<std::string> env = {"BRENMOOR_TEST_CPU_LEVEL=" + std::to_string(level)};
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and so cannot
        // be used in a function that returns int.
        EXPECT_TRUE(child.Start((root / "bin" / "Tallowin64").string(), {"Tallowin64", "-project", "p.xml"},
                                (root / "work").string(), CChildProcess::kStdinNull, env));
        return child.Wait();
    }

    // Reused for several runs within one test. The tests compare Out() and Err() after each run,
    // so these must hold the text of the latest run alone.
    CChildProcess child;
    fs::path root;
};

TEST_F(LauncherRun, LoadsTheBuildOfTheLevelAndPassesItsArgumentsUnchanged) {
    const struct {
        u32 level;
        const char* override;  // null: no override file
        const char* expected;  // the whole standard output
    } cases[] = {
        {14, nullptr,
         "LoadLibrary(libBrenmoor64_AVX2.so)\nstub libBrenmoor64_AVX2.so argc=3\narg[0]=Tallowin64\narg[1]=-project\n"
         "arg[2]=p.xml\n"},
        {15, nullptr, "LoadLibrary(libBrenmoor64_AVX512.so)\nstub libBrenmoor64_AVX512.so argc=3\n"},
        {16, nullptr, "LoadLibrary(libBrenmoor64_AVX512.so)\nstub libBrenmoor64_AVX512.so argc=3\n"},
        {12, nullptr, "LoadLibrary(libBrenmoor64_AVX.so)\nstub libBrenmoor64_AVX.so argc=3\n"},
        {11, nullptr, "LoadLibrary(libBrenmoor64_SSE4.so)\nstub libBrenmoor64_SSE4.so argc=3\n"},
        {5, nullptr, "LoadLibrary(libBrenmoor64.so)\nstub libBrenmoor64.so argc=3\n"},
        {16, "4", "DEBUG: FORCING AVX2\nLoadLibrary(libBrenmoor64_AVX2.so)\nstub libBrenmoor64_AVX2.so argc=3\n"},
        {13, "1\n", "DEBUG: FORCING SSE3\nLoadLibrary(libBrenmoor64.so)\nstub libBrenmoor64.so argc=3\n"},
        {8, "4",
         "DEBUG: FORCING AVX2\nDEBUG: IGNORED - this processor cannot run the forced build; loading "
         "libBrenmoor64_SSE4.so\nLoadLibrary(libBrenmoor64_SSE4.so)\nstub libBrenmoor64_SSE4.so argc=3\n"},
        {8, "0", "LoadLibrary(libBrenmoor64_SSE4.so)\nstub libBrenmoor64_SSE4.so argc=3\n"},
        {8, "5", "LoadLibrary(libBrenmoor64_SSE4.so)\nstub libBrenmoor64_SSE4.so argc=3\n"},
        {8, "x", "LoadLibrary(libBrenmoor64_SSE4.so)\nstub libBrenmoor64_SSE4.so argc=3\n"},
    };
    InstallAll();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.level << " override " << (c.override ? c.override : "none"));
        // Drops the override of the previous case; removing a file that does not exist is no
        // error.
        fs::remove(root / "work" / "tallowin.debug");
        if (c.override) WriteOverride(c.override);
        EXPECT_EQ(Run(c.level), 0);
        // Compared as a prefix: the first case spells out the arguments, while the others stop
        // after the argc line.
        EXPECT_EQ(child.Out().substr(0, strlen(c.expected)), c.expected);
        EXPECT_EQ(child.Err(), "");
    }
}

TEST_F(LauncherRun, RefusesAProcessorBelowSse3) {
    InstallAll();
    // The launcher returns -1, and the system keeps the low eight bits of an exit status, hence
    // 255. The builds are all installed, so the refusal comes from the level; the empty standard
    // output shows that it came before the LoadLibrary line.
    EXPECT_EQ(Run(4), 255);
    EXPECT_EQ(child.Err(),
              "This version of Tallowin requires CPU with SSE3 instruction set (e.g. Intel(R) 'Core 2', Pentium 4, "
              "Pentium M)!");
    EXPECT_EQ(child.Out(), "");
}

// Takes one build through three failures in turn: no file, a file that cannot be loaded, and a
// library without the entry point. In the first two the message is split, with its beginning on
// standard error and the system's text on standard output.
TEST_F(LauncherRun, AMissingOrBrokenEngineFileIsReportedWithTheSystemsText) {
    const char* const stderrText =
        "Unable to load libBrenmoor64_AVX2.so - ensure that the file in the same directory as Tallowin.exe\n"
        "Windows Error: ";
    // Missing.
    EXPECT_EQ(Run(14), 255);
    std::string out = child.Out();
    EXPECT_EQ(child.Err(), stderrText);
    // rfind with position 0 can match at the start alone, so this is a "starts with" test.
    EXPECT_EQ(out.rfind("LoadLibrary(libBrenmoor64_AVX2.so)\nWin32 GetLastError() is 0x2: ", 0), 0u) << out;
    EXPECT_NE(out.find("libBrenmoor64_AVX2.so: cannot open shared object file"), std::string::npos) << out;
    // The "\r\n" ends the formatted error text, and the last "\n" is written separately after it.
    EXPECT_EQ(out.substr(out.size() - 3), "\r\n\n");

    // Broken: not a shared object at all.
    std::ofstream(root / "bin" / "libBrenmoor64_AVX2.so") << "this is not an engine";
    EXPECT_EQ(Run(14), 255);
    out = child.Out();
    EXPECT_EQ(child.Err(), stderrText);
    EXPECT_EQ(out.rfind("LoadLibrary(libBrenmoor64_AVX2.so)\nWin32 GetLastError() is 0x", 0), 0u) << out;
    // The number for a broken file is left open here; it just must not be zero, which would read
    // as no error.
    EXPECT_EQ(out.find("GetLastError() is 0x0:"), std::string::npos) << out;
    EXPECT_NE(out.find((root / "bin" / "libBrenmoor64_AVX2.so").string()), std::string::npos) << out;

    // Loaded, but without the entry.
    Install("libBrenmoor64_AVX2.so", "bin", LAUNCHER_STUB_NOENTRY);
    EXPECT_EQ(Run(14), 255);
    // Nothing follows the LoadLibrary line, because the load itself succeeded and just the lookup
    // of TalloExec failed.
    EXPECT_EQ(child.Out(), "LoadLibrary(libBrenmoor64_AVX2.so)\n");
    EXPECT_EQ(child.Err(), "DLL load error - it could be due to a corrupted file (libBrenmoor64_AVX2.so)!\n");
}

TEST_F(LauncherRun, LoadsOnlyFromItsOwnInstallation) {
    // A build in the current directory or on the library path is never taken.
    Install("libBrenmoor64_AVX2.so", "work");
    // The working folder is both the current directory and on LD_LIBRARY_PATH here, while bin and
    // lib are still empty. The run must therefore fail, and a "stub " in the output would mean
    // that the outside copy was loaded.
    EXPECT_EQ(Run(14, {"LD_LIBRARY_PATH=" + (root / "work").string()}), 255);
    EXPECT_EQ(child.Out().find("stub "), std::string::npos) << child.Out();

    // The lib folder beside the program's folder is part of the installation.
    Install("libBrenmoor64_AVX2.so", "lib");
    EXPECT_EQ(Run(14), 0);
    EXPECT_NE(child.Out().find("stub libBrenmoor64_AVX2.so argc=3"), std::string::npos) << child.Out();

    // Beside the program wins over the lib folder.
    fs::copy_file(LAUNCHER_STUB_NOENTRY, root / "lib" / "libBrenmoor64_AVX2.so", fs::copy_options::overwrite_existing);
    Install("libBrenmoor64_AVX2.so", "bin");
    // The copy in lib now has no entry point and would end with 255, so a result of 0 proves that
    // the copy in bin was loaded.
    EXPECT_EQ(Run(14), 0);
}

TEST_F(LauncherRun, TheEnginesResultIsTheExitCode) {
    InstallAll();
    // The stub returns the number from its environment, and the launcher passes it on: -1 arrives
    // as 255.
    EXPECT_EQ(Run(16, {"BRENMOOR_STUB_RESULT=-1"}), 255);
    EXPECT_EQ(Run(16, {"BRENMOOR_STUB_RESULT=0"}), 0);
}

// ---- The real program and engine -----------------------------------------------------------

// Runs the real launcher in a folder whose override file forces the plain build (built always).
int RunReal(CChildProcess& child, const std::vector<std::string>& args) {
    const fs::path work = child.folder / "work";
    fs::create_directories(work);
    // The value 1 forces the SSE3 build, libBrenmoor64.so, on a processor of any level that the
    // launcher accepts. The temporary stream closes with this statement, so the file is complete
    // before the child starts.
    std::ofstream(work / "tallowin.debug") << "1";
    std::vector<std::string> argv = {LAUNCHER_REAL};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_TRUE(child.Start(LAUNCHER_REAL, argv, work.string()));
    return child.Wait(120);
}

TEST(RealLauncher, HelpPrintsTheUsageAndEndsWithMinusOne) {
    CChildProcess child;
    EXPECT_EQ(RunReal(child, {"-h"}), 255);
    const std::string out = child.Out();
    EXPECT_EQ(out.rfind("DEBUG: FORCING SSE3\nLoadLibrary(libBrenmoor64.so)\n", 0), 0u) << out;
    EXPECT_NE(out.find("Tallowin64: help\n\nUsage: Tallowin64 -Switches\nSwitches: -h "), std::string::npos) << out;
    // One line per shown switch (those whose help has more lines have none here).
    int entries = 0;
    // Steps to the character after each newline and compares the next 11 characters there. Both
    // patterns have that length: ten spaces and a dash, or "Switches: -" for the first switch,
    // which shares its line with the heading.
    size_t at = 0;
    while ((at = out.find("\n", at)) != std::string::npos) {
        ++at;
        if (out.compare(at, 11, "          -") == 0 || out.compare(at, 11, "Switches: -") == 0) ++entries;
    }
    // The count has to change along with the switches that the help shows.
    EXPECT_EQ(entries, 58) << out;
    EXPECT_NE(out.find("          -project <x>"), std::string::npos);
    // These two switches must stay out of the help text.
    EXPECT_EQ(out.find("-smod"), std::string::npos);
    EXPECT_EQ(out.find("-topology"), std::string::npos);
    // The banner goes to standard error, apart from the usage text on standard output.
    EXPECT_NE(child.Err().find("    Brenmoor v1.32 - Cortical Neural Network Simulator\n"), std::string::npos);
}

TEST(RealLauncher, ABadArgumentIsACommandLineError) {
    CChildProcess child;
    // "abc" is no valid value for -tracts. The engine's own result travels back through the
    // launcher as the exit code, so the error is seen as 255.
    EXPECT_EQ(RunReal(child, {"-tracts", "abc", "-project", "p.xml"}), 255);
    const std::string out = child.Out();
    const size_t wrong = out.find("wrong argument format for switch -tracts\n");
    const size_t error = out.find("command line error (\"-h\" for help)\n");
    EXPECT_NE(wrong, std::string::npos) << out;
    EXPECT_NE(error, std::string::npos) << out;
    // The message about the switch has to come before the general one. The two checks above matter
    // here, since a text that is not found has the largest position and could satisfy the
    // comparison.
    EXPECT_LT(wrong, error);
}

}  // namespace
