// The main job as the user runs it: the real launcher and engine, headless, on the default project
// (made small: 4,096 cells) with a synthetic brain data set and its tract caches in a home
// directory of the test's own. The benchmark's CSV line and exit code, its text report, a stop
// at a set step, Ctrl+C while the network steps, and the fatal ends of a damaged project file and
// of a missing tract cache.
#include "ChildProcess.h"
#include "ProgramTestFiles.h"
#include "TextCount.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kStopped = "Simulation stopped. All resources are released.";
constexpr int kNeurons = 4096;

int Tool(const std::string& command) { return std::system((command + " > /dev/null").c_str()); }

/// Counts the occurrences of `part` in `text`.

class MainJob : public testing::Test {
protected:
    // The data set and its caches are made once for all runs: a coarse brain (level 4) with a
    // fibre volume in the frame the tract build expects.
    static void SetUpTestSuite() {
        std::random_device random;
        root = fs::temp_directory_path() / ("brenmoor-mainjob-" + std::to_string(random()) + std::to_string(random()));
        home = root / "home";
        fs::create_directories(home);
        ready = Tool(std::string(BRAIN_SYNTH) + " '" + (home / "brain").string() + "' --level 4") == 0 &&
                Tool(std::string(FIB_SYNTH) + " '" + (home / "brain" / "dsi.fib.bin").string() + "' --frame engine") == 0 &&
                Tool(std::string(TRACT_CACHE) + " '" + (home / "brain").string() + "' '" + (home / "DuzoZuvev").string() + "'") == 0;
        // The default project, small; a launcher run from its folder takes the plain engine build,
        // which every build tree has.
        project = root / "project";
        fs::copy(DEFAULT_PROJECT, project, fs::copy_options::recursive);
        const fs::path file = project / "Project.xml";
        WriteText(file, ReplaceOnce(ReadText(file), "<NumNeurons>32768</NumNeurons>",
                                    "<NumNeurons>" + std::to_string(kNeurons) + "</NumNeurons>"));
        WriteText(project / "tallowin.debug", "1");
    }
    static void TearDownTestSuite() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    void SetUp() override { ASSERT_TRUE(ready); }

    /// Starts the launcher in the project's folder with `switches` after the project and the home
    /// directory (`homeDir`, the test's data set unless given); the request/reply server takes a
    /// free port.
    /// `configExtra` goes into the system configuration after the port.
    void Start(const std::vector<std::string>& switches, const fs::path& homeDir = home,
               const std::string& projectFile = "Project.xml", const std::string& configExtra = "") {
        const fs::path config = project / "BrenmoorConfig.xml";
        WriteText(config, ReplaceOnce(ReadText(fs::path(DEFAULT_PROJECT) / "BrenmoorConfig.xml"), "<RpcPort>9107</RpcPort>",
                                      "<RpcPort>" + std::to_string(FreeLoopbackPort()) + "</RpcPort>" + configExtra));
        std::vector<std::string> args = {LAUNCHER_REAL, "-noopengl", "-demo", "-project", projectFile,
                                         "-homedir", homeDir.string()};
        args.insert(args.end(), switches.begin(), switches.end());
        ASSERT_TRUE(run.Start(LAUNCHER_REAL, args, project.string(), CChildProcess::kStdinNull));
    }
    std::string Output() const { return run.Out() + "\n--- stderr ---\n" + run.Err(); }

    static fs::path root, home, project;
    static bool ready;
    CChildProcess run;
};

fs::path MainJob::root, MainJob::home, MainJob::project;
bool MainJob::ready = false;

TEST_F(MainJob, TheBenchmarkWritesOneCsvLineAndEndsWithMinusOne) {
    fs::remove(home / "b.csv");
    Start({"-bench", "-benchwrite", "-benchcsv", "-benchexit", "-warmupsamples", "10", "-benchsamples", "1000",
           "-benchpath", "b.csv"});
    EXPECT_EQ(run.Wait(300), 255) << Output();
    const std::string out = run.Out();
    // The file named where it is: in the home directory.
    EXPECT_NE(out.find("Benchmark results will be written to " + (home / "b.csv").string() + " after 1010 simulation frames"),
              std::string::npos)
        << Output();
    EXPECT_NE(out.find("NOTE: Unable to get memory bandwidth reported by CPU/IMC"), std::string::npos) << Output();
    EXPECT_NE(out.find(kStopped), std::string::npos) << Output();
    // One line (the path is relative to the home directory), eleven fields.
    const std::string csv = ReadText(home / "b.csv");
    ASSERT_EQ(Occurrences(csv, "\n"), 1u) << csv;
    ASSERT_EQ(csv.back(), '\n') << csv;
    std::vector<std::string> fields;
    std::stringstream line(csv.substr(0, csv.size() - 1));
    for (std::string field; std::getline(line, field, ',');) fields.push_back(field);
    ASSERT_EQ(fields.size(), 11u) << csv;
    EXPECT_EQ(fields[0], "Brenmoor CPU Compute Engine") << csv;
    for (size_t i = 1; i < fields.size(); ++i) EXPECT_EQ(fields[i][0], ' ') << csv;  // ", " separates them
    EXPECT_GE(std::stoull(fields[6]), 1010u) << csv;  // the step count when it was written
    EXPECT_EQ(std::stoul(fields[7]), static_cast<unsigned long>(kNeurons)) << csv;
    EXPECT_GT(std::stoul(fields[8]), static_cast<unsigned long>(kNeurons)) << csv;  // compartments
    EXPECT_GT(std::stoull(fields[9]), 0u) << csv;            // synapses
    const size_t dot = fields[10].find('.');
    ASSERT_NE(dot, std::string::npos) << csv;
    EXPECT_EQ(fields[10].size() - dot, 4u) << csv;  // three decimals
    EXPECT_GE(std::stod(fields[10]), 0.0) << csv;
}

TEST_F(MainJob, TheTextReportThenCtrlCStopsReleasesAndEndsWithZero) {
    fs::remove(home / "report.txt");
    Start({"-bench", "-benchwrite", "-warmupsamples", "10", "-benchsamples", "1000", "-benchpath", "report.txt"});
    ASSERT_TRUE(run.WaitForOutput("Benchmark results written to " + (home / "report.txt").string(), 300)) << Output();
    // The run goes on after the report: stepping when Ctrl+C comes.
    const std::string running = run.Out();
    EXPECT_EQ(running.find("Stopping current simulation"), std::string::npos) << Output();
    run.Signal(SIGINT);
    EXPECT_EQ(run.Wait(120), 0) << Output();
    const std::string out = run.Out();
    const size_t stopping = out.find("Stopping current simulation... ");
    ASSERT_NE(stopping, std::string::npos) << Output();
    EXPECT_GT(out.find(kStopped), stopping) << Output();
    EXPECT_EQ(Occurrences(out, kStopped), 1u) << Output();

    const std::string report = ReadText(home / "report.txt");
    const std::string first = "Harrowmark v1.32 (64-bit) Benchmark Results\r\n";
    ASSERT_EQ(report.substr(0, first.size()), first) << report;
    EXPECT_NE(report.find("\r\nBenchmark with: " + std::to_string(kNeurons) + " neurons and "), std::string::npos)
        << report;
    EXPECT_NE(report.find(" UTC, Simulation time step: "), std::string::npos) << report;
    EXPECT_EQ(report.find("Benchmark type:"), std::string::npos) << report;  // no preset
    // Every line ends with CR LF.
    EXPECT_EQ(Occurrences(report, "\n"), Occurrences(report, "\r\n")) << report;
    // Headless, the figures go to standard error every 2.4 s, without the header.
    EXPECT_EQ(run.Err().find("Benchmark Results"), std::string::npos);
}

TEST_F(MainJob, ItStopsByItselfAtTheSetStepAndSaysWhatTheCountersCanDo) {
    Start({"-stopbyframe", "500", "-pmu"});
    EXPECT_EQ(run.Wait(300), 0) << Output();
    const std::string out = run.Out();
    EXPECT_NE(out.find("Created simulation with " + std::to_string(kNeurons) + " neurons and "), std::string::npos)
        << Output();
    EXPECT_NE(out.find("Created neuron statistics:"), std::string::npos) << Output();
    const size_t at = out.find("Stopping the simulation at step 500.");
    ASSERT_NE(at, std::string::npos) << Output();
    EXPECT_GT(out.find(kStopped), at) << Output();
    EXPECT_EQ(Occurrences(out, kStopped), 1u) << Output();
    // The hardware counters: either the kernel's events are used, or that they cannot be is said
    // once, plainly.
    const size_t refused = Occurrences(out, "PMU: Hardware performance measurement will NOT be available.");
    const size_t used = Occurrences(out, "PMU: Using the kernel's performance events");
    EXPECT_EQ(refused + used, 1u) << Output();
}

// Without a display the worker count comes from the system configuration: the thread layout is
// made for it (three workers and the filler that rounds them to four) and the run steps on them.
TEST_F(MainJob, TheConfigurationsWorkerCountIsTheOneLaidOut) {
    Start({"-stopbyframe", "200", "-topology"}, home, "Project.xml", "<WorkerThreads>3</WorkerThreads>");
    EXPECT_EQ(run.Wait(300), 0) << Output();
    const std::string out = run.Out();
    EXPECT_NE(out.find("The system configuration asks for 3 worker threads."), std::string::npos) << Output();
    for (int w = 0; w < 3; ++w)
        EXPECT_NE(out.find("Thread " + std::to_string(w) + ", node: 0"), std::string::npos) << Output();
    EXPECT_EQ(Occurrences(out, "filler: 0\n"), 3u) << Output();
    EXPECT_EQ(Occurrences(out, "filler: 1\n"), 1u) << Output();
    EXPECT_EQ(out.find("Thread 4, node"), std::string::npos) << Output();
    EXPECT_NE(out.find("Stopping the simulation at step 200."), std::string::npos) << Output();
}

TEST_F(MainJob, ADamagedProjectFileEndsTheRun) {
    const std::string text = ReadText(project / "Project.xml");
    WriteText(project / "Damaged.xml", text.substr(0, text.size() / 2));
    Start({}, home, "Damaged.xml");
    const int code = run.Wait(120);
    EXPECT_NE(code, 0) << Output();
    EXPECT_LT(code, 1000) << Output();  // it ends itself, no signal ends it
    EXPECT_NE(run.Out().find("Unable to load simulation project!"), std::string::npos) << Output();
    EXPECT_EQ(run.Out().find("Simulation started."), std::string::npos) << Output();
}

TEST_F(MainJob, AMissingTractCacheEndsTheRun) {
    const fs::path other = root / "home-without-cache";
    fs::create_directories(other / "DuzoZuvev");
    fs::create_directory_symlink(home / "brain", other / "brain");
    fs::copy_file(home / "DuzoZuvev" / "v1.tracts", other / "DuzoZuvev" / "v1.tracts");
    Start({}, other);
    const int code = run.Wait(120);
    EXPECT_NE(code, 0) << Output();
    EXPECT_LT(code, 1000) << Output();
    EXPECT_NE(run.Out().find("Unable to load cached tracts file ./DuzoZuvev/bst.tracts"), std::string::npos)
        << Output();
    EXPECT_EQ(run.Out().find("Simulation started."), std::string::npos) << Output();
}

}  // namespace
