// The visual pathway as the user runs it: the real launcher and engine, headless, on the visual
// project (made small: 4,096 cells of the general pool beside the retina's geniculate pool) with
// a synthetic brain data set, its tract caches and the stimulus videos in a home directory of the
// test's own. The build's pathway, the retina in lock-step with a video, the drive of a grating
// against a grey field, and the camera server with a free-running retina, each ended by a stop
// that leaves no process and no shared-memory name behind.
#include "ChildProcess.h"
#include "ProgramTestFiles.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kStopped = "Simulation stopped. All resources are released.";
constexpr int kNeurons = 4096;

int Tool(const std::string& command) { return std::system((command + " > /dev/null").c_str()); }

/// The shared-memory names (in /dev/shm) and the processes (their command lines) that carry the
/// camera client's names of the process `pid`: the client makes them "<name>.<pid>.<n>".
std::vector<std::string> CameraLeftovers(pid_t pid) {
    const std::string mark = "." + std::to_string(pid) + ".";
    std::vector<std::string> found;
    std::error_code ignored;
    for (const auto& e : fs::directory_iterator("/dev/shm", ignored)) {
        const std::string name = e.path().filename().string();
        if (name.find("EyeCapture") != std::string::npos && name.find(mark) != std::string::npos) found.push_back(name);
    }
    for (const auto& e : fs::directory_iterator("/proc", ignored)) {
        const std::string cmdline = ReadText(e.path() / "cmdline");
        if (cmdline.find("EyeCapture") != std::string::npos && cmdline.find(mark) != std::string::npos)
            found.push_back("process " + e.path().filename().string());
    }
    return found;
}

/// The number of the newest frame the camera server wrote into the camera section of the
/// process `pid` (the larger of the two slots' sequence words at offsets 24 and 32), 0 without one.
uint64_t CameraFrames(pid_t pid) {
    const std::string mark = "TallowinEyeCaptureBuf." + std::to_string(pid) + ".";
    std::error_code ignored;
    for (const auto& e : fs::directory_iterator("/dev/shm", ignored)) {
        if (e.path().filename().string().rfind(mark, 0) != 0) continue;
        std::ifstream in(e.path(), std::ios::binary);
        uint64_t sequence[2] = {0, 0};
        in.seekg(24);
        if (in.read(reinterpret_cast<char*>(sequence), sizeof sequence)) return std::max(sequence[0], sequence[1]);
    }
    return 0;
}

/// The rates of one spiking-statistics printout, by type: each type's mean over all its cells (the
/// "[type] - N cells, M fired: average spike f=R Hz over all cells, ..." lines after "Spiking
/// Statistics at ts=S"), and its step S.
struct SSpikingStatistics {
    unsigned long step = 0;
    std::map<std::string, double> rates;
};

/// The printouts in `text`, in order.
std::vector<SSpikingStatistics> SpikingStatistics(const std::string& text) {
    std::vector<SSpikingStatistics> all;
    const std::regex header(R"(Spiking Statistics at ts=(\d+))");
    const std::regex line(R"(^\[([A-Za-z0-9]+)\] - \d+ cells, \d+ fired: average spike f=([0-9.]+) Hz over all cells)");
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (std::regex_search(l, m, header)) {
            all.push_back({std::stoul(m[1]), {}});
        } else if (!all.empty() && std::regex_search(l, m, line)) {
            all.back().rates[m[1]] = std::stod(m[2]);
        }
    }
    return all;
}

/// A pseudo-terminal for the launcher's standard input, so that the test can press its keys.
class CTerminal {
public:
    CTerminal() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        slave = open(ptsname(master), O_RDWR | O_NOCTTY);
        // Whatever the child echoes is read away, so that it never blocks on a full terminal.
        if (slave >= 0) drain = std::thread([this] {
            char buffer[256];
            while (read(master, buffer, sizeof buffer) > 0) {
            }
        });
    }
    ~CTerminal() {
        // With the child gone and the slave closed, the drain's read ends.
        if (slave >= 0) close(slave);
        if (drain.joinable()) drain.join();
        if (master >= 0) close(master);
    }
    CTerminal(const CTerminal&) = delete;
    CTerminal& operator=(const CTerminal&) = delete;
    bool Ready() const { return slave >= 0; }
    void Press(char key) const { (void)!write(master, &key, 1); }

    int master = -1;
    int slave = -1;

private:
    std::thread drain;
};

class VisualPathway : public testing::Test {
protected:
    static void SetUpTestSuite() {
        std::random_device random;
        root = fs::temp_directory_path() / ("brenmoor-visual-" + std::to_string(random()) + std::to_string(random()));
        home = root / "home";
        fs::create_directories(home / "stimulus");
        const std::string video = std::string(STIMULUS_VIDEO) + " '" + (home / "stimulus").string();
        ready = Tool(std::string(BRAIN_SYNTH) + " '" + (home / "brain").string() + "' --level 4") == 0 &&
                Tool(std::string(FIB_SYNTH) + " '" + (home / "brain" / "dsi.fib.bin").string() + "' --frame engine") == 0 &&
                Tool(std::string(TRACT_CACHE) + " '" + (home / "brain").string() + "' '" + (home / "DuzoZuvev").string() + "'") == 0 &&
                Tool(video + "/grating-and-bar.mkv'") == 0 && Tool(video + "/grating.mkv' --pattern grating") == 0 &&
                Tool(video + "/grey.mkv' --pattern grey") == 0;
        // The visual project, small; run from its folder the launcher takes the plain engine build,
        // which every build tree has.
        project = root / "project";
        fs::copy(VISUAL_PROJECT, project, fs::copy_options::recursive);
        for (const char* file : {"Project.xml", "Camera.xml"}) {
            const fs::path path = project / file;
            WriteText(path, ReplaceOnce(ReadText(path), "<NumNeurons>32768</NumNeurons>",
                                        "<NumNeurons>" + std::to_string(kNeurons) + "</NumNeurons>"));
        }
        const std::string video0 = ReadText(project / "Project.xml");
        for (const char* clip : {"grating", "grey"})
            WriteText(project / (std::string(clip) + ".xml"),
                      ReplaceOnce(video0, "stimulus/grating-and-bar.mkv", std::string("stimulus/") + clip + ".mkv"));
        WriteText(project / "tallowin.debug", "1");
    }
    static void TearDownTestSuite() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    void SetUp() override { ASSERT_TRUE(ready); }

    /// Starts the launcher on `projectFile` with `switches`, in a copy of the project's folder of
    /// its own (the system configuration there gives its request/reply server a free port).
    static void Start(CChildProcess& run, const std::string& projectFile, const std::vector<std::string>& switches,
                      int stdinFd = CChildProcess::kStdinNull, const std::vector<std::string>& env = {}) {
        static int runs = 0;
        const fs::path folder = root / ("run" + std::to_string(++runs));
        fs::copy(project, folder, fs::copy_options::recursive);
        WriteText(folder / "BrenmoorConfig.xml",
                  ReplaceOnce(ReadText(fs::path(VISUAL_PROJECT) / "BrenmoorConfig.xml"), "<RpcPort>9107</RpcPort>",
                              "<RpcPort>" + std::to_string(FreeLoopbackPort()) + "</RpcPort>"));
        std::vector<std::string> args = {LAUNCHER_REAL, "-noopengl", "-demo", "-project", projectFile,
                                         "-homedir", home.string()};
        args.insert(args.end(), switches.begin(), switches.end());
        ASSERT_TRUE(run.Start(LAUNCHER_REAL, args, folder.string(), stdinFd, env));
    }
    static std::string Output(const CChildProcess& run) { return run.Out() + "\n--- stderr ---\n" + run.Err(); }

    /// Presses J and then H until the printouts come from step `step` on; the last pair.
    static bool StatisticsFrom(CChildProcess& run, const CTerminal& terminal, unsigned long step,
                               SSpikingStatistics* all, SSpikingStatistics* v1) {
        for (int round = 0; round < 600; ++round) {
            // J's printout, then H's (which may list nothing).
            std::vector<SSpikingStatistics> s = SpikingStatistics(run.Out());
            const size_t before = s.size();
            for (const char key : {'j', 'h'}) {
                terminal.Press(key);
                const size_t want = s.size() + 1;
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                while (s.size() < want && std::chrono::steady_clock::now() < until) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    s = SpikingStatistics(run.Out());
                }
                if (s.size() < want) return false;
            }
            if (s.size() != before + 2) return false;
            *all = s[s.size() - 2];
            *v1 = s.back();
            if (all->step >= step) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }

    static fs::path root, home, project;
    static bool ready;
};

fs::path VisualPathway::root, VisualPathway::home, VisualPathway::project;
bool VisualPathway::ready = false;

TEST_F(VisualPathway, TheProjectBuildsItsPathwayAndTheRetinaStepsInLockStep) {
    CChildProcess run;
    Start(run, "Project.xml", {"-stopbyframe", "300"});
    EXPECT_EQ(run.Wait(600), 0) << Output(run);
    const std::string out = run.Out();
    EXPECT_NE(out.find("Retina video source: " + (home / "stimulus" / "grating-and-bar.mkv").string()), std::string::npos)
        << Output(run);

    // The LGN pool: W x H map pixels a side, four relay cells, two reticular cells and the
    // interneurons of every pixel whose x y is a multiple of 4.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(Allocating (\d+)x(\d+) LGN map slots \(per eye\))"))) << Output(run);
    const unsigned long w = std::stoul(m[1]), h = std::stoul(m[2]);
    EXPECT_EQ(w, 80u);
    EXPECT_EQ(h, 120u);
    unsigned long pool = 6 * w * h;
    for (unsigned long y = 0; y < h; ++y)
        for (unsigned long x = 0; x < w; ++x) pool += (x * y) % 4 == 0 ? 2 : 0;
    EXPECT_NE(out.find("Number of neurons to be created: " + std::to_string(pool) + " (sensory pool)"), std::string::npos)
        << Output(run);
    EXPECT_NE(out.find("Created simulation with " + std::to_string(kNeurons + pool) + " neurons"), std::string::npos)
        << Output(run);
    EXPECT_NE(out.find("Visual pathway: " + std::to_string(4 * w * h) + " LGN relay cells with 4 to 4 retinal inputs each"),
              std::string::npos)
        << Output(run);
    // Each V1 input cell takes at most 16 ON and 16 OFF relay cells, and some of them take some.
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(Visual pathway: (\d+) V1 sensory neurons with (\d+) to (\d+) ON and (\d+) to (\d+) OFF LGN relay inputs)")))
        << Output(run);
    EXPECT_GT(std::stoul(m[1]), 0u) << m[0];
    EXPECT_GE(std::stoul(m[3]), 1u) << m[0];
    EXPECT_LE(std::stoul(m[3]), 16u) << m[0];
    EXPECT_GE(std::stoul(m[5]), 1u) << m[0];
    EXPECT_LE(std::stoul(m[5]), 16u) << m[0];

    // In lock-step the retina made exactly the simulation's steps.
    const size_t at = out.find("Stopping the simulation at step 300.");
    ASSERT_NE(at, std::string::npos) << Output(run);
    EXPECT_NE(out.find("Retina: stopped after 300 steps.", at), std::string::npos) << Output(run);
    EXPECT_GT(out.find(kStopped), at) << Output(run);
    EXPECT_EQ(out.find("unknown external sources"), std::string::npos) << Output(run);
}

TEST_F(VisualPathway, AGratingDrivesTheLgnRelayAndV1CellsMoreThanAGreyField) {
    // One run on each video, keyed through a terminal: J prints every type, H the V1 input cells,
    // each type's rate averaged over all its cells; then Ctrl+C ends the run. Both runs start from
    // the same fixed random state (-fixrand), so that the two networks and their noise are the
    // same and only the video differs.
    SSpikingStatistics all[2], v1[2];
    const char* const projects[2] = {"grating.xml", "grey.xml"};
    std::string outputs[2];
    for (int k = 0; k < 2; ++k) {
        CTerminal keys;
        ASSERT_TRUE(keys.Ready());
        CChildProcess run;
        Start(run, projects[k], {"-stopbyframe", "0", "-fixrand"}, keys.slave);
        ASSERT_TRUE(run.WaitForOutput("Simulation started.", 600)) << Output(run);
        ASSERT_TRUE(StatisticsFrom(run, keys, 400, &all[k], &v1[k])) << Output(run);
        run.Signal(SIGINT);
        EXPECT_EQ(run.Wait(120), 0) << Output(run);
        outputs[k] = Output(run);
        const std::string out = run.Out();
        const size_t stopping = out.find("Stopping current simulation... ");
        ASSERT_NE(stopping, std::string::npos) << outputs[k];
        EXPECT_NE(out.find("Retina: stopped after ", stopping), std::string::npos) << outputs[k];
        EXPECT_GT(out.find(kStopped), stopping) << outputs[k];
    }
    // The relay cells follow the ganglion cells, which fire about twice as much on the grating
    // (the relay cells about one and a half times as much).
    ASSERT_TRUE(all[0].rates.count("LGNRelay") && all[1].rates.count("LGNRelay")) << outputs[0] << outputs[1];
    EXPECT_GT(all[0].rates["LGNRelay"], 1.2 * all[1].rates["LGNRelay"]) << outputs[0] << outputs[1];
    // The V1 input cells follow the relay cells: every type of them fires more on the grating.
    ASSERT_FALSE(v1[0].rates.empty()) << outputs[0];
    for (const auto& [type, rate] : v1[0].rates) {
        ASSERT_TRUE(v1[1].rates.count(type)) << type << "\n" << outputs[1];
        EXPECT_GT(rate, v1[1].rates[type]) << type << "\n" << outputs[0] << outputs[1];
    }
}

TEST_F(VisualPathway, TheCameraServerFeedsAFreeRunningRetinaAndAStopEndsBoth) {
    CChildProcess run;
    Start(run, "Camera.xml", {"-stopbyframe", "0"}, CChildProcess::kStdinNull, {"GLIMMERD_CAMERA=synthetic"});
    ASSERT_TRUE(run.WaitForOutput("Simulation started.", 600)) << Output(run);
    // The retina starts the server once the simulation has made its first step, and runs on its
    // own pace from then on.
    const pid_t pid = run.Pid();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    const auto serverRuns = [&] {
        for (const std::string& item : CameraLeftovers(pid))
            if (item.rfind("process ", 0) == 0) return true;
        return false;
    };
    while (!serverRuns() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(serverRuns()) << Output(run);
    // The frames flow: the server numbers each frame it writes into the section (100 a second).
    while (CameraFrames(pid) < 100 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GE(CameraFrames(pid), 100u) << Output(run);

    run.Signal(SIGINT);
    EXPECT_EQ(run.Wait(120), 0) << Output(run);
    const std::string out = run.Out();
    const size_t stopping = out.find("Stopping current simulation... ");
    ASSERT_NE(stopping, std::string::npos) << Output(run);
    // The server's message goes to standard error (its time prefix to standard output).
    EXPECT_NE(run.Err().find("Glimmerd: Capture stopped, Glimmerd will now terminate."), std::string::npos)
        << Output(run);
    std::smatch m;
    const std::string tail = out.substr(stopping);
    ASSERT_TRUE(std::regex_search(tail, m, std::regex(R"(Retina: stopped after (\d+) steps\.)"))) << Output(run);
    EXPECT_GT(std::stoul(m[1]), 0u) << m[0];
    EXPECT_GT(out.find(kStopped), stopping) << Output(run);
    // Nothing of the camera is left: no server, no shared section, mutex or event.
    const std::vector<std::string> left = CameraLeftovers(pid);
    EXPECT_TRUE(left.empty()) << left.size() << " left, the first: " << (left.empty() ? "" : left[0]);
}

}  // namespace
