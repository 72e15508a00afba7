// The command-line parser, its usage text and the front end's switch table.
#include "LogCapture.h"
#include "console/CommandLine.h"
#include "console/FrontEndSwitches.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// An argument vector that owns its strings.
struct SArgs {
    // The words are moved in first and the pointers taken afterwards, because a short string can
    // keep its characters inside the string object, so pointers taken before the move could go
    // stale. The closing null follows the form of main's argv. A copy of this struct would still
    // point into the strings of the original.
    explicit SArgs(std::vector<std::string> words) : text(std::move(words)) {
        for (std::string& w : text) pointers.push_back(w.data());
        pointers.push_back(nullptr);
    }
    // Counts the words without the closing null pointer, as main's argc does.
    int argc() const { return int(text.size()); }
    char** argv() { return pointers.data(); }
    std::vector<std::string> text;
    std::vector<char*> pointers;
};

// Parses command lines against the front end's real table and its global storage. A test calls
// Parse, then reads frontEndSwitches for the values and the captured log for the messages.
class CommandLineTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        // The storage is global and outlives a test. The parser's own defaults pass would not be
        // enough here, since a row without a default text, such as msaa, keeps its old value.
        frontEndSwitches = SFrontEndSwitches{};
    }
    // Parses with the front end's table, as the front end does.
    i32 Parse(std::vector<std::string> words) {
        // The program name takes index 0, so the words a test passes start at index 1 of argv.
        words.insert(words.begin(), "Tallowin64");
        // Kept in a member because text switches store a pointer to the argument itself. Those
        // pointers hold until the next Parse, which replaces the strings.
        args = std::make_unique<SArgs>(std::move(words));
        // Cleared so that line counts and searches see this parse's messages and none from an
        // earlier one.
        log.clear();
        // There is no positional table, so a stray word is an error. Passing the address of
        // programName tells the parser that argument 0 is the program and that switches carry a
        // dash.
        return CmdLineParse(args->argc(), args->argv(), nullptr, CommandLineSwitchTable, true, &programName);
    }
    std::unique_ptr<SArgs> args;
    const char* programName = "Tallowin";
};

// The folder part goes first, up to the last slash, backslash or colon, and then the rest is cut
// at its first dot. In "./run.sh" the leading dot goes with the folder, which leaves "run". In
// "dir/.hidden" the dot is the first character left, so the name is empty.
TEST_F(CommandLineTest, ProgramNameLosesFoldersAndExtension) {
    const struct {
        const char* argv0;
        const char* name;
    } cases[] = {
        {"Tallowin64", "Tallowin64"},
        {"/opt/brenmoor/bin/Tallowin64", "Tallowin64"},
        {"C:\\Sim\\Tallowin64.exe", "Tallowin64"},
        {"d:Tallowin.x.y", "Tallowin"},
        {"x:/a\\b/c.d", "c"},
        {"./run.sh", "run"},
        {"dir/.hidden", ""},
    };
    for (const auto& c : cases) {
        SArgs a({c.argv0});
        // Starts with a text that no case expects, so a parse that never writes the name fails the
        // comparison.
        const char* name = "unchanged";
        EXPECT_EQ(CmdLineParse(a.argc(), a.argv(), nullptr, CommandLineSwitchTable, true, &name), CmdLineOk);
        EXPECT_STREQ(name, c.name) << c.argv0;
    }
}

// Covers a missing value, a malformed value, an unknown switch and a stray word. Names are
// case-sensitive, and a lone dash counts as a switch with an empty name. Blanks around a number
// are accepted, as in " 12 ", but other trailing characters are not. "1e99" is refused because it
// lies beyond the range of a 32-bit float, which ends near 3.4e38.
TEST_F(CommandLineTest, ErrorsAndTheirLines) {
    const struct {
        std::vector<std::string> words;
        i32 result;
        const char* line;    // logged at level 1; null for none
        const char* detail;  // the line after it that says what the switch takes; null for none
    } cases[] = {
        {{"-project"}, CmdLineError, "no argument for switch -project", nullptr},
        {{"-tracts", "abc"}, CmdLineError, "wrong argument format for switch -tracts",
         "-tracts takes a whole number: \"abc\" is not one"},
        {{"-lscale", "x"}, CmdLineError, "wrong argument format for switch -lscale",
         "-lscale takes a number: \"x\" is not one"},
        {{"-Project", "x"}, CmdLineError, "unrecognized switch: -Project", nullptr},
        {{"-", "x"}, CmdLineError, "unrecognized switch: -", nullptr},
        {{"stray"}, CmdLineError, "too many arguments", nullptr},
        {{"-project", "p", "stray"}, CmdLineError, "too many arguments", nullptr},
        {{"-tracts", ""}, CmdLineError, "wrong argument format for switch -tracts",
         "-tracts takes a whole number: \"\" is not one"},
        // A number with something after it is not taken for the number before it.
        {{"-tracts", "12x"}, CmdLineError, "wrong argument format for switch -tracts",
         "-tracts takes a whole number: \"12x\" is not one"},
        {{"-stopbyframe", "1e4"}, CmdLineError, "wrong argument format for switch -stopbyframe",
         "-stopbyframe takes a whole number: \"1e4\" is not one"},
        {{"-osfac", "2.5x"}, CmdLineError, "wrong argument format for switch -osfac",
         "-osfac takes a number: \"2.5x\" is not one"},
        {{"-tracts", "99999999999"}, CmdLineError, "wrong argument format for switch -tracts",
         "-tracts takes a whole number from -2147483648 to 2147483647: \"99999999999\" is out of that range"},
        {{"-dsix", "nan"}, CmdLineError, "wrong argument format for switch -dsix",
         "-dsix takes a finite number: \"nan\" is not one"},
        {{"-dsix", "1e99"}, CmdLineError, "wrong argument format for switch -dsix",
         "-dsix takes a finite number: \"1e99\" is not one"},
        {{"-tracts", " 12 "}, CmdLineOk, nullptr, nullptr},
        {{"-h"}, CmdLineHelp, nullptr, nullptr},
        {{}, CmdLineOk, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        std::string joined;
        // The joined words go into the trace, so a failing case can be told from the others in the
        // table.
        for (const auto& w : c.words) joined += w + " ";
        SCOPED_TRACE(joined);
        EXPECT_EQ(Parse(c.words), c.result);
        if (c.line) {
            // The exact count matters: a format error logs the parser's line and one line of
            // detail, other errors log a single line.
            EXPECT_EQ(LineCount(), c.detail ? 2u : 1u) << log;
            // The newline is part of the expected text, so the message has to end there. Without
            // it, "unrecognized switch: -" would also fit the line for "-Project".
            EXPECT_TRUE(Logged(std::string(c.line) + "\n")) << log;
            // The parser's own line comes first.
            if (c.detail) {
                EXPECT_LT(log.find(c.line), log.find(c.detail)) << log;
            }
        } else {
            // Success and help are both silent in the log.
            EXPECT_EQ(log, "");
        }
    }
    // Every error line is a level-1 line.
    EXPECT_EQ(LoggedLevel([&] { Parse({"-tracts", "abc"}); }, "wrong argument format"), 1);
}

TEST(FrontEndSwitchTable, HelpTextsAsTheSystemGivesThem) {
    const struct {
        const char* name;
        const char* help;
        i32 shown;
    } rows[] = {
        {"noretinagl", "disable Retinal Ganglion Cell activity view (requires OpenGL)", 1},
        {"noretinatwbar", "disable GUI controls (debug) in Retinal Ganglion Cell activity view", 0},
        {"dumpv1tuning", "Enable dumping of V1 orientation tuning (requires retinal simulation)", 1},
        {"dumpv1interval", "V1 orientation tuning dump interval in time steps (requires retinal simulation)", 1},
        {"syncretina",
         "Synchronize retinal simulation with the brain simulation.  On by default for file-based retinal simulations.  "
         "NOTE:  Will lock the brain simulation speed to camera capture FPS!",
         1},
    };
    // Rows are looked up by name, so this test does not depend on their order in the table. The
    // walk stops at the closing row, whose name is null.
    for (const auto& r : rows) {
        const SCmdLineSwitch* row = CommandLineSwitchTable;
        while (row->name && strcmp(row->name, r.name) != 0) ++row;
        // Has to be an ASSERT: for a name that is not found, the checks below would compare the
        // help text of the closing row.
        ASSERT_NE(row->name, nullptr) << r.name;
        EXPECT_STREQ(row->help, r.help) << r.name;
        EXPECT_EQ(row->shown, r.shown) << r.name;
    }
}

// A number may have leading blanks, an exponent or a trailing "f": " 1.5e1" gives 15 and "-0.25f"
// gives -0.25. The word after a switch that takes a value is consumed as that value even when it
// begins with a dash.
TEST_F(CommandLineTest, ConversionsTakeTheWholeArgument) {
    ASSERT_EQ(Parse({"-tracts", "12", "-lscale", "2", "-osfac", " 1.5e1", "-dsix", "-0.25f", "-project", "a b.xml"}),
              CmdLineOk);
    // A reference to the global storage, so after the second Parse below the same name shows the
    // new values.
    const SFrontEndSwitches& s = frontEndSwitches;
    EXPECT_EQ(s.tracts, 12);
    // Exact comparison works for these floats because 2, 15 and -0.25 have exact binary forms.
    EXPECT_EQ(s.lscale, 2.0f);
    EXPECT_EQ(s.osfac, 15.0f);
    EXPECT_EQ(s.dsix, -0.25f);
    EXPECT_STREQ(s.project, "a b.xml");
    // Index 10 because the program name is 0 and the five pairs of switch and value fill 1 to 10.
    EXPECT_EQ(s.project, args->argv()[10]);  // the argument text itself, not a copy
    EXPECT_EQ(s.osfacGiven, 1);
    EXPECT_EQ(s.dsixGiven, 1);

    // The ends of the i32 range are numbers still.
    ASSERT_EQ(Parse({"-tracts", "2147483647", "-width", "-2147483648"}), CmdLineOk);
    EXPECT_EQ(s.tracts, INT_MAX);
    EXPECT_EQ(s.width, INT_MIN);
}

// Each parse first writes the default texts into the storage and clears flags and given marks,
// then applies the arguments. Results therefore do not pile up from one parse to the next, except
// in rows that have no default text.
TEST_F(CommandLineTest, DefaultsGivenFlagsAndRepeats) {
    // A parse leaves values behind; the next parse's defaults pass puts every one back.
    ASSERT_EQ(Parse({"-tracts", "7", "-demo", "-project", "p", "-msaa", "8", "-dsimaplevel", "1"}), CmdLineOk);
    const SFrontEndSwitches& s = frontEndSwitches;
    EXPECT_TRUE(s.demo);
    EXPECT_EQ(s.msaaGiven, 1);
    // An empty command line runs the defaults pass alone, so the values checked below come from
    // the table and not from arguments.
    ASSERT_EQ(Parse({}), CmdLineOk);
    EXPECT_EQ(s.tracts, 150000);
    EXPECT_FALSE(s.demo);
    EXPECT_EQ(s.projectGiven, 0);
    EXPECT_STREQ(s.project, "");
    EXPECT_EQ(s.dsimaplevel, 2);
    // The value is 2 from the default text, yet the given mark stays 0. That is how a caller can
    // tell a default from the same value typed by the user.
    EXPECT_EQ(s.dsimaplevelGiven, 0);
    EXPECT_EQ(s.msaaGiven, 0);
    EXPECT_EQ(s.msaa, 8);  // no default text: the storage keeps its value
    EXPECT_EQ(s.lscale, 0.0f);  // "0.0f" converts
    EXPECT_EQ(s.warmupsamples, 100);
    EXPECT_EQ(s.benchsamples, 5000);
    EXPECT_EQ(s.dumpv1interval, 20000);
    EXPECT_EQ(s.dsix, 1.0f);
    EXPECT_EQ(s.capnthframe, 2);

    // Flags in any order each end up set; a flag given twice stays set; a value given twice keeps
    // the last one; only rows with a given flag record it.
    ASSERT_EQ(Parse({"-pmu", "-demo", "-vv", "-demo", "-tracts", "5", "-tracts", "6", "-oculus"}), CmdLineOk);
    EXPECT_TRUE(s.pmu && s.demo && s.vv && s.oculus);
    EXPECT_FALSE(s.bench);
    EXPECT_EQ(s.tracts, 6);
    // The oculus row has both a flag and a given mark, and a single switch sets the two together.
    EXPECT_EQ(s.oculusGiven, 1);
    EXPECT_EQ(s.fullscreenGiven, 0);
}

TEST_F(CommandLineTest, HelpStopsWhereItIs) {
    // The unknown "-bogus" stands after "-h" and raises no error, which shows that parsing ends at
    // the help switch. Values read before it stay in the storage.
    EXPECT_EQ(Parse({"-tracts", "9", "-h", "-demo", "-bogus"}), CmdLineHelp);
    EXPECT_EQ(frontEndSwitches.tracts, 9);
    EXPECT_FALSE(frontEndSwitches.demo);
    EXPECT_EQ(log, "");
    // An error stops the same way, keeping what came before.
    EXPECT_EQ(Parse({"-tracts", "3", "-capfile", "a", "-width", "w", "-demo"}), CmdLineError);
    // The failing "-width w" comes after two good switches, whose values remain, and before
    // "-demo", which is never reached. There is no rollback on an error.
    EXPECT_EQ(frontEndSwitches.tracts, 3);
    EXPECT_STREQ(frontEndSwitches.capfile, "a");
    EXPECT_FALSE(frontEndSwitches.demo);
}

// Uses small tables of its own to reach what the front end's table does not: typed positional
// rows, a row that collects the remaining words, and parsing without a program name.
TEST_F(CommandLineTest, PositionalRowsAndTablesWithoutPrefix) {
    i32 count = 0;
    f32 scale = 0;
    // The collecting row, marked by its null format, receives an allocated array of argv indices
    // ended by -1. The caller owns it and releases it with free.
    int* rest = nullptr;
    const SCmdLinePositional rows[] = {{&count, "%d", "count"}, {&scale, "%f", "scale"}, {&rest, nullptr, "files"},
                                       {nullptr, nullptr, nullptr}};
    bool verbose = false;
    const SCmdLineSwitch switches[] = {{"v", &verbose, nullptr, nullptr, nullptr, "talk", 1},
                                       {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0}};
    const char* name = nullptr;
    // The argument strings die when this lambda returns. That is fine for what is checked
    // afterwards, since numbers, a flag and argv indices do not point into them.
    auto parse = [&](std::vector<std::string> words) {
        words.insert(words.begin(), "tool");
        SArgs a(words);
        log.clear();
        // Releases the array of the previous parse, and the null after it keeps a stale pointer
        // from being read or freed twice if the next parse fails. Freeing null on the first call
        // does nothing.
        free(rest);
        rest = nullptr;
        return CmdLineParse(a.argc(), a.argv(), rows, switches, true, &name);
    };
    // Switches may stand between positional words. With "tool" at 0, the words are 3 at 1, -v at
    // 2, 0.5 at 3, a at 4 and b at 5, so count and scale take 1 and 3 and the collected indices
    // are 4 and 5.
    EXPECT_EQ(parse({"3", "-v", "0.5", "a", "b"}), CmdLineOk);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(scale, 0.5f);
    EXPECT_TRUE(verbose);
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(rest[0], 4);
    EXPECT_EQ(rest[1], 5);
    EXPECT_EQ(rest[2], -1);

    EXPECT_EQ(parse({"3", "0.5"}), CmdLineOk);  // the collecting row may stay empty
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(rest[0], -1);

    // Only the collecting row may go without a word. Here count is filled and scale is not, and
    // the message names the row that is missing.
    EXPECT_EQ(parse({"3"}), CmdLineError);
    EXPECT_TRUE(Logged("missing argument scale\n")) << log;
    EXPECT_EQ(parse({"x"}), CmdLineError);
    EXPECT_TRUE(Logged("argument format error for count\n")) << log;

    std::vector<std::string> many = {"1", "2"};
    // "1" and "2" go to count and scale, so these words fill the collecting row exactly to its
    // limit. One more word then tips it over, which tests both sides of the boundary.
    for (int i = 0; i < kMaxCollectedArguments; ++i) many.push_back("f");
    EXPECT_EQ(parse(many), CmdLineOk);
    many.push_back("one too many");
    EXPECT_EQ(parse(many), CmdLineError);
    EXPECT_TRUE(Logged("argument list is too long (files)\n")) << log;
    // Frees whatever the last parse left, which may be null, because the lambda does so only at
    // its next call.
    free(rest);
    rest = nullptr;

    // Without a positional table every positional argument is one too many.
    SArgs a({"tool", "-v", "x"});
    EXPECT_EQ(CmdLineParse(a.argc(), a.argv(), nullptr, switches, true, &name), CmdLineError);
    EXPECT_TRUE(Logged("too many arguments\n"));

    // Without a program name there is no prefix: every argument is a switch name.
    SArgs b({"v"});
    // Set back so that the true checked below has to come from this parse and not from the earlier
    // ones.
    verbose = false;
    EXPECT_EQ(CmdLineParse(b.argc(), b.argv(), nullptr, switches, true, nullptr), CmdLineOk);
    EXPECT_TRUE(verbose);
    SArgs c({"-v"});
    log.clear();
    // With neither a name pointer nor a positional table the dash belongs to the name, so "-v"
    // does not match the row "v".
    EXPECT_EQ(CmdLineParse(c.argc(), c.argv(), nullptr, switches, true, nullptr), CmdLineError);
    EXPECT_TRUE(Logged("unrecognized switch: -v\n")) << log;
}

TEST_F(CommandLineTest, InitSaysItsDebugLevelOnlyAboveZero) {
    // The message goes to standard output and not to the log, so it is captured there.
    testing::internal::CaptureStdout();
    CmdLineInit(0);
    CmdLineInit(2);
    // Both calls are inside one capture, so this single line also proves that level 0 printed
    // nothing.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "CmdLineInit: debugLevel=2\n");
    // Leaves level 0 behind for the tests that run later in the same process.
    CmdLineInit(0);
}

// Returns the usage text as a string by letting it be written to a temporary file and reading that
// back. The file disappears when it is closed.
std::string UsageOf(const char* program, const SCmdLinePositional* positional, const SCmdLineSwitch* switches) {
    FILE* f = tmpfile();
    CmdLineUsage(program, positional, switches, f);
    std::string text;
    // Besides going back to the start, a repositioning call is what C requires between writing to
    // a stream and reading from it.
    rewind(f);
    // The character is held in an int so that EOF stays distinct from each possible byte.
    for (int ch; (ch = fgetc(f)) != EOF;) text += char(ch);
    fclose(f);
    return text;
}

TEST(CommandLineUsage, LayoutOfEntriesHelpLinesAndDefaults) {
    i32 n = 0;
    bool flag = false;
    const char* text = nullptr;
    // The rows pick out the layout's special cases: a switch without a value, help text of several
    // lines, a line holding just "\b" that prints as blank, a hidden row, and an empty help text
    // with an empty default.
    const SCmdLineSwitch switches[] = {
        {"h", nullptr, nullptr, nullptr, nullptr, "help", 1},
        {"number", &n, "%d", "5", nullptr, "a number\nsecond line\n\b\nlast", 1},
        {"longhiddenname", &flag, nullptr, nullptr, nullptr, "not listed", 0},
        {"t", &text, "%s", "", nullptr, "", 1},
        {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0},
    };
    // The widest name is the hidden one (14); "number <x>" is 10.
    EXPECT_EQ(UsageOf("prog", nullptr, switches),
              "\nUsage: prog -Switches\n"
              "Switches: -h                help\n"
              "          -number <x>       a number\n"
              "                            second line\n"
              "                            \n"
              "                            last (default: 5)\n"
              "          -t <x>             (default: )\n"
              "\n");
    i32 count = 0;
    const SCmdLinePositional positional[] = {{&count, "%d", "count"}, {nullptr, nullptr, nullptr}};
    const SCmdLineSwitch one[] = {{"x", &flag, nullptr, nullptr, nullptr, "ex", 1},
                                  {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0}};
    // A missing program name leaves its place empty, hence the two blanks after "Usage:". The dash
    // is still shown because a positional table is present.
    EXPECT_EQ(UsageOf(nullptr, positional, one), "\nUsage:  -Switches count\nSwitches: -x   ex\n\n");
    // With neither a name nor a positional table the dash disappears from the usage text, matching
    // how the parser then reads switch names.
    EXPECT_EQ(UsageOf(nullptr, nullptr, one), "\nUsage:  Switches\nSwitches: x   ex\n\n");
}

// Pins the whole table row by row, so adding, moving or changing a switch needs the same change
// here. The array has the table's own count as its size: an extra row does not compile, and a
// forgotten one leaves a null name that fails the comparison.
TEST(FrontEndSwitchTable, RowsInOrderWithTheirKindsAndDefaults) {
    // name, format (null: flag), default text (null: none), given flag, shown.
    const struct {
        const char* name;
        const char* format;
        const char* defaultText;
        bool given;
        bool shown;
    } rows[kFrontEndSwitchCount] = {
        {"h", nullptr, nullptr, false, true},
        {"project", "%s", "", true, true},
        {"tracts", "%d", "150000", false, true},
        {"dsimaplevel", "%d", "2", true, true},
        {"bmod", "%f", "0.0", false, true},
        {"smod", "%f", "0.0", false, false},
        {"maxsyns", "%d", "0", false, true},
        {"lscale", "%f", "0.0f", false, true},
        {"homedir", "%s", nullptr, true, true},
        {"ministhalamus", nullptr, nullptr, false, true},
        {"miniscortex", nullptr, nullptr, false, true},
        {"syncretina", nullptr, nullptr, true, true},
        {"cortexdemo", "%d", "0", false, true},
        {"paused", nullptr, nullptr, false, true},
        {"oculus", nullptr, nullptr, true, true},
        {"osfac", "%f", "0.0", true, true},
        {"fullscreen", nullptr, nullptr, true, true},
        {"norender", nullptr, nullptr, false, true},
        {"noopengl", nullptr, nullptr, true, true},
        {"noretinagl", nullptr, nullptr, false, true},
        {"noretinatwbar", nullptr, nullptr, false, false},
        {"idleprio", nullptr, nullptr, false, true},
        {"hpgui", nullptr, nullptr, false, true},
        {"highprec", nullptr, nullptr, false, true},
        {"cappath", "%s", "", true, true},
        {"vv", nullptr, nullptr, false, true},
        {"bench", nullptr, nullptr, false, true},
        {"benchwrite", nullptr, nullptr, false, true},
        {"benchcsv", nullptr, nullptr, false, true},
        {"benchpreset", "%d", "0", false, true},
        {"benchpath", "%s", "", true, true},
        {"benchexit", nullptr, nullptr, false, true},
        {"pmu", nullptr, nullptr, false, true},
        {"fixrand", nullptr, nullptr, false, true},
        {"msaa", "%d", nullptr, true, true},
        {"wireframe", nullptr, nullptr, false, true},
        {"trdrawlimit", "%d", "0", true, false},
        {"disablevbo", nullptr, nullptr, false, true},
        {"demo", nullptr, nullptr, false, true},
        {"fullhd", nullptr, nullptr, false, true},
        {"uhd4k", nullptr, nullptr, false, true},
        {"jpeg", nullptr, nullptr, false, true},
        {"capbitrate", "%d", "0", false, true},
        {"capnthframe", "%d", "2", true, true},
        {"capbitmode", "%d", "0", false, true},
        {"capminq", "%d", "0", true, true},
        {"capmaxq", "%d", "0", true, true},
        {"capqlevel", "%d", "0", true, true},
        {"capfile", "%s", "", true, true},
        {"stopbyframe", "%d", "0", false, true},
        {"startcapture", nullptr, nullptr, false, true},
        {"width", "%d", "0", false, true},
        {"height", "%d", "0", false, true},
        {"lowprio", nullptr, nullptr, false, true},
        {"noresize", nullptr, nullptr, false, true},
        {"dsibench", nullptr, nullptr, false, false},
        {"earlyexit", nullptr, nullptr, false, false},
        {"earlyexit2", nullptr, nullptr, false, false},
        {"nowarmup", nullptr, nullptr, false, true},
        {"warmupsamples", "%d", "100", true, true},
        {"benchsamples", "%d", "5000", false, true},
        {"noavx", nullptr, nullptr, false, false},
        {"spawned", nullptr, nullptr, false, false},
        {"dsix", "%f", "1.0", true, false},
        {"dsiy", "%f", "1.0", true, false},
        {"dsiz", "%f", "1.0", true, false},
        {"dsixt", "%f", "0.0", true, false},
        {"dsiyt", "%f", "0.0", true, false},
        {"dsizt", "%f", "0.0", true, false},
        {"dumpbrain", nullptr, nullptr, false, false},
        {"dumpv1tuning", nullptr, nullptr, true, true},
        {"dumpv1interval", "%d", "20000", true, true},
        {"setquantum", "%d", "0", true, false},
        {"ornoresize", nullptr, nullptr, false, false},
        {"cudevice", "%d", "0", true, true},
        {"topology", nullptr, nullptr, false, false},
    };
    // Collects the address each row writes to, in order to find two switches that share one
    // variable and would overwrite each other.
    std::set<const void*> storages;
    int shown = 0;
    for (int i = 0; i < kFrontEndSwitchCount; ++i) {
        const SCmdLineSwitch& t = CommandLineSwitchTable[i];
        SCOPED_TRACE(rows[i].name);
        // Stops at the first name out of place, because the remaining columns would then be
        // compared with the wrong row.
        ASSERT_STREQ(t.name, rows[i].name);
        EXPECT_STREQ(t.format, rows[i].format);
        // This comparison treats null and "" as different, and the parser does too: "" resets the
        // storage to an empty text, while null leaves the old value in it.
        EXPECT_STREQ(t.defaultText, rows[i].defaultText);
        EXPECT_EQ(t.givenFlag != nullptr, rows[i].given);
        EXPECT_EQ(t.shown != 0, rows[i].shown);
        EXPECT_NE(t.help, nullptr);
        // Row 0, the help switch, is the one without storage, since it ends the parse instead of
        // recording anything.
        EXPECT_EQ(t.storage == nullptr, i == 0);
        if (t.storage) {
            // The insert reports false when the address is already in the set, which means an
            // earlier row uses the same variable.
            EXPECT_TRUE(storages.insert(t.storage).second) << "storage shared";
        }
        // Adding the field up counts the listed rows, provided that it holds 0 or 1.
        shown += t.shown;
    }
    // The closing row stands just past the counted ones. Loops that walk the table by name rely on
    // its null name to stop.
    EXPECT_EQ(CommandLineSwitchTable[kFrontEndSwitchCount].name, nullptr);
    // 76 rows less the 18 marked as not shown above. Hiding or revealing a switch changes this
    // number too.
    EXPECT_EQ(shown, 58);
    // Help texts given word for word.
    const struct {
        // An index into the switch table, counted from 0 for "h". Inserting a row shifts the
        // numbers of those after it, here and in the list of empty help texts below.
        int row;
        const char* help;
    } texts[] = {
        {3, "DSI->surface mapping accuracy level (0: fastest, 1: medium, 2: slowest, default: 2)"},
        {11, "Synchronize retinal simulation with the brain simulation.  On by default for file-based retinal "
             "simulations.  NOTE:  Will lock the brain simulation speed to camera capture FPS!"},
        {13, "start paused"},
        {29, "select one of benchmark presets (1=small, 2=small+maxbw, 3=large, 4=large+maxbw"},
        {44, "sets the webm target bitrate (0=leave default, 1=constant bitrate, 2=constant quality, 3=varable "
             "bitrate)"},
        {36, "Controls number of tracts to be drawn (0-5)"},
        {59, "Number of frames to use for warmup (default 100, disabled with -nowarmup switch)"},
        {74, "For CUDA-accelerated simulations: force the compute plug-in to run on specific CUDA device ID"},
        {73, "debug"},
        {1, "load project"},
        {2, "number of DSI tracts to track"},
        {38, "start simulation in demo mode"},
        {39, "enforce full hd resolution (1920x1080) for demo mode"},
        {40, "enforce UHD 4K resolution (4096x2304) for demo mode"},
        {45, "sets the webm minimum quantizer (0-63)"},
        {43, "Capture every N-th frame (default: 2)"},
    };
    for (const auto& t : texts) EXPECT_STREQ(CommandLineSwitchTable[t.row].help, t.help) << t.row;
    for (int row : {55, 56, 57, 61, 62, 63, 64, 65, 66, 67, 68, 69, 75})
        EXPECT_STREQ(CommandLineSwitchTable[row].help, "") << row;
}

}  // namespace
