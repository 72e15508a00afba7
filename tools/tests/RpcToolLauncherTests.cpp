// Both tools as a user runs them against the real launcher and engine on the default project (made
// small: 4,096 cells) with a synthetic brain data set of the test's own: the secret the first start
// makes, neuronprobe on the cells the project has, neurontoggle, and an HTTP request and a peer
// without the secret turned away while the engine goes on serving. Then Ctrl+C ends the run.
#include "ChildProcess.h"
#include "ProgramTestFiles.h"
#include "ToolProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string kToggle = NEURONTOGGLE_PROGRAM;
const std::string kProbe = NEURONPROBE_PROGRAM;

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

/// Sends `text` to the port as a plain TCP client would and reads until the server closes (or
/// says nothing for 5 s); what came back.
std::string PlainTcpExchange(int port, const std::string& text, bool* closed) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const timeval wait{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string back;
    *closed = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        send(fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size())) {
        char buffer[256];
        for (;;) {
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                back.append(buffer, size_t(n));
                continue;
            }
            *closed = n == 0 || errno == ECONNRESET;
            break;
        }
    }
    close(fd);
    return back;
}

int Tool(const std::string& command) { return std::system((command + " > /dev/null").c_str()); }

class ToolsAgainstTheLauncher : public testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        root = fs::temp_directory_path() / ("brenmoor-tools-run-" + std::to_string(random()) + std::to_string(random()));
        home = root / "home";
        fs::create_directories(home);
        ASSERT_EQ(Tool(std::string(BRAIN_SYNTH) + " '" + (home / "brain").string() + "' --level 4"), 0);
        ASSERT_EQ(Tool(std::string(FIB_SYNTH) + " '" + (home / "brain" / "dsi.fib.bin").string() + "' --frame engine"), 0);
        ASSERT_EQ(Tool(std::string(TRACT_CACHE) + " '" + (home / "brain").string() + "' '" + (home / "DuzoZuvev").string() + "'"), 0);
        project = root / "project";
        fs::copy(DEFAULT_PROJECT, project, fs::copy_options::recursive);
        WriteText(project / "Project.xml",
                  Replace(ReadText(project / "Project.xml"), "<NumNeurons>32768</NumNeurons>", "<NumNeurons>4096</NumNeurons>"));
        port = FreeLoopbackPort();
        ASSERT_NE(port, 0);
        WriteText(project / "BrenmoorConfig.xml", Replace(ReadText(project / "BrenmoorConfig.xml"), "<RpcPort>9107</RpcPort>",
                                                           "<RpcPort>" + std::to_string(port) + "</RpcPort>"));
        WriteText(project / "tallowin.debug", "1");  // the plain engine build, which every build tree has
        // A secret of this run's own, which the first start makes.
        secret = root / "config" / "brenmoor" / "rpc.secret";
        environment = {"BRENMOOR_RPC_SECRET=" + secret.string(), "BRENMOOR_RPC_PORT=" + std::to_string(port)};
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    std::string Output() const { return run.Out() + "\n--- stderr ---\n" + run.Err(); }

    fs::path root, home, project, secret;
    int port = 0;
    std::vector<std::string> environment;
    CChildProcess run;
};

TEST_F(ToolsAgainstTheLauncher, TheToolsReachTheDefaultProjectWithTheSecretAndStrangersDoNot) {
    ASSERT_TRUE(run.Start(LAUNCHER_REAL,
                          {LAUNCHER_REAL, "-noopengl", "-demo", "-project", "Project.xml", "-homedir", home.string(),
                           "-stopbyframe", "0"},
                          project.string(), CChildProcess::kStdinNull, {"BRENMOOR_RPC_SECRET=" + secret.string()}));
    // Running once the first speed line comes (headless it goes to standard error).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (run.Err().find("Achieved performance") == std::string::npos &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_NE(run.Err().find("Achieved performance"), std::string::npos) << Output();
    EXPECT_NE(run.Out().find("RPC Server made its secret in " + secret.string()), std::string::npos) << Output();
    struct stat info {};
    ASSERT_EQ(stat(secret.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // neuronprobe: the project has none of the traditional type, so the cells of every type in
    // the two regions; their soma voltages, and the map given back.
    SToolRun probe = RunTool(kProbe, {}, environment, 150);
    EXPECT_EQ(probe.exitCode, 0) << probe.out;
    std::vector<std::string> lines = ToolLines(probe.out);
    ASSERT_GE(lines.size(), 5u) << probe.out;
    EXPECT_EQ(lines[0], "Number of neurons found in PERICALCARINE and CUNEUS regions: 0");
    EXPECT_EQ(lines[1].rfind("No neurons of type FFB01D37-2187-4ACA-BB71-73E407BA67CB there", 0), 0u);
    unsigned found = 0;
    ASSERT_EQ(sscanf(lines[2].c_str(), "Number of neurons found in PERICALCARINE and CUNEUS regions: %u", &found), 1);
    EXPECT_GT(found, 0u);
    EXPECT_LT(found, 4096u);
    EXPECT_EQ(lines[3], "Successfully mapped " + std::to_string(found) + " neurons");
    size_t voltages = 0;
    for (size_t i = 4; i < lines.size(); ++i) {
        unsigned position = 0, index = 0;
        double v = NAN;
        if (sscanf(lines[i].c_str(), "Neuron %u (real idx: %u): Vsoma=%lf mv", &position, &index, &v) != 3) continue;
        ++voltages;
        EXPECT_TRUE(v > -150.0 && v < 100.0) << lines[i];
    }
    EXPECT_EQ(voltages, std::min<size_t>(found, 10));
    // A named type the project has is probed as asked.
    probe = RunTool(kProbe, {"e25e3474-0798-5aeb-b5ac-d98236fe34be"}, environment, 150);  // L4 spiny stellate
    EXPECT_EQ(probe.exitCode, 0) << probe.out;
    lines = ToolLines(probe.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("Number of neurons found in PERICALCARINE and CUNEUS regions: ", 0), 0u) << probe.out;
    EXPECT_EQ(probe.out.find("No neurons of type"), std::string::npos) << probe.out;

    // neurontoggle switches a neuron on.
    const SToolRun toggle = RunTool(kToggle, {"0", "17"}, environment, 150);
    EXPECT_EQ(toggle.exitCode, 0) << toggle.out;
    EXPECT_EQ(toggle.out, "Connecting to server (press CTRL-C to abort)...\n");

    // What a web page or another local program without the secret may send is turned away at
    // once; the engine serves on.
    bool closed = false;
    const std::string answer =
        PlainTcpExchange(port, "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\nabcd", &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(answer.find("HTTP"), std::string::npos) << answer;
    EXPECT_TRUE(run.WaitForOutput("which sent no ZeroMQ 3 greeting", 30)) << Output();
    EXPECT_EQ(RunTool(kToggle, {"0", "18"}, environment, 150).exitCode, 0);

    run.Signal(SIGINT);
    EXPECT_EQ(run.Wait(120), 0) << Output();
}

}  // namespace
