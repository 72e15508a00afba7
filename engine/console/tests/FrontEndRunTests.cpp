// The standalone front end run as a program (a driver that calls TalloExec with the small network
// of the tests as the network build) on a project of the test library: stop signals, console keys
// from a pseudo-terminal, standard input closed, and the window stand-in.
#include "ChildProcess.h"
#include "Eventually.h"
#include "NeuroProject/tests/ProjectScratch.h"
#include "TextCount.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// A pseudo-terminal whose far end is the front end's standard input.
struct SPseudoTerminal {
    SPseudoTerminal() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    }
    ~SPseudoTerminal() {
        if (terminal >= 0) close(terminal);
        if (master >= 0) close(master);
    }
    bool ok() const { return master >= 0 && terminal >= 0; }
    termios Modes() const {
        termios t = {};
        tcgetattr(terminal, &t);
        return t;
    }
    bool Raw() const { return (Modes().c_lflag & ICANON) == 0; }
    void Type(const std::string& keys) const { EXPECT_EQ(write(master, keys.data(), keys.size()), ssize_t(keys.size())); }

    int master = -1;
    int terminal = -1;
};

bool SameModes(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}


constexpr const char* kStopped = "Simulation stopped. All resources are released.";

class FrontEndRun : public testing::Test {
protected:
    void SetUp() override {
        scratch = std::make_unique<CProjectScratch>("frontend");
        ASSERT_TRUE(scratch->ok);
        scratch->WriteConfig(FreeLoopbackPort());
        ASSERT_TRUE(scratch->EditXml("Project.xml", [](tinyxml2::XMLDocument& d) {
            d.RootElement()->FirstChildElement("BaseSimulationParams")->FirstChildElement("NumNeurons")->SetText("2048");
        }));
    }
    // Starts the front end on the fixture project with `switches`.
    // Without a display (whatever the test's own environment has), as the main job runs.
    void Start(const std::vector<std::string>& switches, int stdinFd, std::vector<std::string> env = {}) {
        std::vector<std::string> args = {FRONTEND_DRIVER, "-project", (scratch->dir / "Project.xml").string(),
                                         "-homedir", scratch->dir.string()};
        args.insert(args.end(), switches.begin(), switches.end());
        env.insert(env.begin(), {"DISPLAY=", "QT_QPA_PLATFORM="});
        ASSERT_TRUE(run.Start(FRONTEND_DRIVER, args, scratch->dir.string(), stdinFd, env));
    }
    // The whole standard output and error, for failure messages.
    std::string Output() const { return run.Out() + "\n--- stderr ---\n" + run.Err(); }

    std::unique_ptr<CProjectScratch> scratch;
    CChildProcess run;
};

TEST_F(FrontEndRun, InterruptStopsReleasesReturnsZeroAndGivesTheTerminalBack) {
    SPseudoTerminal tty;
    ASSERT_TRUE(tty.ok());
    const termios before = tty.Modes();
    ASSERT_FALSE(tty.Raw());
    Start({"-noopengl", "-demo"}, tty.terminal);
    ASSERT_TRUE(run.WaitForOutput("Simulation started.")) << Output();
    ASSERT_TRUE(Eventually([&] { return tty.Raw(); }));  // the keys are read one by one meanwhile
    run.Signal(SIGINT);
    EXPECT_EQ(run.Wait(), 0) << Output();
    const std::string out = run.Out();
    const size_t stopping = out.find("Stopping current simulation... ");
    ASSERT_NE(stopping, std::string::npos) << Output();
    EXPECT_GT(out.find(kStopped), stopping) << Output();
    EXPECT_EQ(Occurrences(out, kStopped), 1u) << Output();
    EXPECT_TRUE(SameModes(tty.Modes(), before));
    // No display: one line says that the windows are off, and no dialog is tried.
    EXPECT_EQ(Occurrences(out, "No display ("), 1u) << Output();
    EXPECT_NE(out.find("the dialogs and the 3-D window are off"), std::string::npos) << Output();
    EXPECT_EQ(out.find("Failed to create"), std::string::npos) << Output();
    EXPECT_EQ(out.find("Win32"), std::string::npos) << Output();
    EXPECT_EQ(out.find("No visualization window is available"), std::string::npos);
}

TEST_F(FrontEndRun, TheStopByFrameStepStopsTheSimulationAndTheFrontEndReturnsZero) {
    // The stop runs on its own thread while the front end's loop waits: the loop ends once the
    // stop is complete, and the process ends from its main thread, once.
    Start({"-noopengl", "-demo", "-stopbyframe", "50"}, CChildProcess::kStdinClosed);
    EXPECT_EQ(run.Wait(), 0) << Output();
    const std::string out = run.Out();
    const size_t at = out.find("Stopping the simulation at step 50.");
    ASSERT_NE(at, std::string::npos) << Output();
    EXPECT_GT(out.find(kStopped), at) << Output();
    EXPECT_EQ(Occurrences(out, kStopped), 1u) << Output();
    EXPECT_EQ(run.Err().find("terminate"), std::string::npos) << Output();
}

TEST_F(FrontEndRun, TerminationWithStandardInputClosedNeverWaitsForAKey) {
    // Without -noopengl and without a window the run is headless too; -pmu takes the path that
    // asks for administrator rights.
    Start({"-demo", "-pmu"}, CChildProcess::kStdinClosed);
    ASSERT_TRUE(run.WaitForOutput("Simulation started.")) << Output();
    run.Signal(SIGTERM);
    EXPECT_EQ(run.Wait(), 0) << Output();
    const std::string out = run.Out();
    EXPECT_NE(out.find(kStopped), std::string::npos) << Output();
    // Without a display the 3-D window is off too, said in the same one line.
    EXPECT_EQ(Occurrences(out, "No display ("), 1u) << Output();
    EXPECT_EQ(out.find("No display for the visualization window"), std::string::npos) << Output();
    EXPECT_EQ(out.find("Win32"), std::string::npos) << Output();
}

TEST_F(FrontEndRun, ConsoleKeysPauseResumePrintAndQuitAfterAYes) {
    SPseudoTerminal tty;
    ASSERT_TRUE(tty.ok());
    const termios before = tty.Modes();
    Start({"-noopengl", "-demo"}, tty.terminal);
    ASSERT_TRUE(run.WaitForOutput("Simulation started.")) << Output();
    ASSERT_TRUE(Eventually([&] { return tty.Raw(); }));
    tty.Type("p");
    ASSERT_TRUE(run.WaitForOutput("Simulation paused (press 'P' to resume).")) << Output();
    tty.Type(" ");
    ASSERT_TRUE(run.WaitForOutput("Simulation resumed.")) << Output();
    // J prints the spiking statistics of every neuron type, and under them the mean over all
    // cells of each type beside the mean over those that fired.
    tty.Type("j");
    ASSERT_TRUE(run.WaitForOutput("\n\nSpiking Statistics at ts=")) << Output();
    ASSERT_TRUE(run.WaitForOutput("\nOver all cells of each type:\n")) << Output();
    ASSERT_TRUE(run.WaitForOutput(" Hz over all cells, ")) << Output();
    const std::string question = "An active simulation was detected. Are you sure you want to quit? [y/n/c] ";
    tty.Type("\x1b");
    ASSERT_TRUE(run.WaitForOutput(question)) << Output();
    tty.Type("n");
    ASSERT_TRUE(run.WaitForOutput(question + "n\n")) << Output();
    tty.Type("\x1b");
    ASSERT_TRUE(Eventually([&] { return Occurrences(run.Out(), question) == 2; })) << Output();
    EXPECT_EQ(run.Out().find(kStopped), std::string::npos);
    tty.Type("y");
    EXPECT_EQ(run.Wait(), 0) << Output();
    EXPECT_EQ(Occurrences(run.Out(), kStopped), 1u) << Output();
    EXPECT_TRUE(SameModes(tty.Modes(), before));
}

TEST_F(FrontEndRun, WithoutWindowsARunThatWouldWaitForEverRefusesAtOnce) {
    // Nothing but -demo or a preset starts a simulation that has no window: the run says so and
    // ends with the command line's error, before any project is read, terminal or not.
    for (const bool terminal : {true, false}) {
        SPseudoTerminal tty;
        ASSERT_TRUE(tty.ok());
        const termios before = tty.Modes();
        Start({"-noopengl"}, terminal ? tty.terminal : CChildProcess::kStdinNull);
        EXPECT_EQ(run.Wait(), 255) << Output();
        const std::string out = run.Out();
        EXPECT_NE(out.find("Without windows nothing can start the simulation: give -demo"), std::string::npos)
            << Output();
        EXPECT_EQ(out.find("Loading brain geometry"), std::string::npos) << Output();
        EXPECT_TRUE(SameModes(tty.Modes(), before));
    }
}

TEST_F(FrontEndRun, AWindowReleasesTheSimulationAndTheFrontEndWaitsForIt) {
    Start({"-demo"}, CChildProcess::kStdinNull, {"BRENMOOR_FAKE_WINDOW=1"});
    ASSERT_TRUE(run.WaitForOutput("Fake window open.")) << Output();
    ASSERT_TRUE(run.WaitForOutput("Simulation started.")) << Output();
    run.Signal(SIGINT);
    EXPECT_EQ(run.Wait(), 0) << Output();
    const std::string out = run.Out();
    EXPECT_NE(out.find("Fake window closed."), std::string::npos) << Output();
    EXPECT_NE(out.find(kStopped), std::string::npos) << Output();
    EXPECT_EQ(out.find("No visualization window is available"), std::string::npos) << Output();
}

TEST_F(FrontEndRun, AStopSignalDuringTheBuildSaysSoAndEndsTheProcessAsTheSignalDoes) {
    // The build cannot be left half-way: the process ends at once, as it would without a handler,
    // after one line that says why.
    Start({"-noopengl", "-demo"}, CChildProcess::kStdinNull, {"BRENMOOR_SLOW_BUILD=1"});
    ASSERT_TRUE(run.WaitForOutput("Slow build running.")) << Output();
    run.Signal(SIGINT);
    EXPECT_EQ(run.Wait(), 1000 + SIGINT) << Output();
    EXPECT_EQ(run.Out().find("Stopping current simulation"), std::string::npos) << Output();
    EXPECT_EQ(Occurrences(run.Out(), "Ctrl+C while the simulation was being made: it will not start, and Tallowin ends now"), 1u)
        << Output();
}

TEST(FrontEndProgram, WithoutAProjectTheProcessEnds) {
    CChildProcess run;
    ASSERT_TRUE(run.Start(FRONTEND_DRIVER, {FRONTEND_DRIVER, "-noopengl"}, "", CChildProcess::kStdinClosed));
    EXPECT_EQ(run.Wait(), 1);
    EXPECT_NE(run.Out().find("Project file must be specified!\n"), std::string::npos) << run.Out();
    // After the banner and the machine's lines.
    EXPECT_NE(run.Err().find("Press F1 in the visualization window for help.\n\n"), std::string::npos);
    EXPECT_LT(run.Out().find("Number of detected CPU cores"), run.Out().find("Project file must be specified!"));
}

TEST(FrontEndProgram, CommandLineErrorReturnsMinusOne) {
    CChildProcess run;
    ASSERT_TRUE(run.Start(FRONTEND_DRIVER, {FRONTEND_DRIVER, "-noopengl", "-bogus"}, "", CChildProcess::kStdinClosed));
    EXPECT_EQ(run.Wait(), 255);
    const std::string out = run.Out();
    EXPECT_NE(out.find("unrecognized switch: -bogus\n"), std::string::npos) << out;
    EXPECT_NE(out.find("command line error (\"-h\" for help)\n"), std::string::npos) << out;
}

}  // namespace
