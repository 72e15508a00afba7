// Both tools as a user runs them against the real launcher and engine on the default project (made
// small: 4,096 cells) with a synthetic brain data set of the test's own: the secret the first start
// makes, neuronprobe on the cells the project has, neurontoggle, and an HTTP request and a peer
// without the secret turned away while the engine goes on serving. Then Ctrl+C ends the run. A
// secret (or list of clients) others may read, another user's, a damaged one, or none that can be
// made keeps the server off while the simulation runs, and says how to mend it; serving without a
// secret is refused for every network and done on this machine's own address when the settings
// say so; a tool whose line brenmoor-rpc-keys takes off the list is shut out, and let in again
// when the line is back; a copy of the secret, as earlier versions handed out, still lets a
// program in.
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
const std::string kKeys = RPCKEYS_PROGRAM;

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

/// Whether anything takes TCP connections on the loopback port.
bool Listens(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return connected;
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
    /// Starts the launcher on the project, headless, until it is told to end; true once it runs
    /// (its first speed line).
    bool Launch() { return Launch(run, secret); }
    /// The same for `child`, with the secret at `secretPath`.
    bool Launch(CChildProcess& child, const fs::path& secretPath) {
        if (!child.Start(LAUNCHER_REAL,
                         {LAUNCHER_REAL, "-noopengl", "-demo", "-project", "Project.xml", "-homedir", home.string(),
                          "-stopbyframe", "0"},
                         project.string(), CChildProcess::kStdinNull, {"BRENMOOR_RPC_SECRET=" + secretPath.string()}))
            return false;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(300);
        while (child.Err().find("Achieved performance") == std::string::npos && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return child.Err().find("Achieved performance") != std::string::npos;
    }
    static std::string Output(const CChildProcess& child) { return child.Out() + "\n--- stderr ---\n" + child.Err(); }
    /// Puts `text` into the project's BrenmoorConfig.xml just after its port.
    void AddSettings(const std::string& text) {
        const std::string portLine = "<RpcPort>" + std::to_string(port) + "</RpcPort>";
        WriteText(project / "BrenmoorConfig.xml",
                  Replace(ReadText(project / "BrenmoorConfig.xml"), portLine, portLine + text));
    }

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

TEST_F(ToolsAgainstTheLauncher, ASecretThatCannotBeUsedKeepsTheServerOffWhileTheSimulationRuns) {
    // The user's secret, made by the key tool, whose copies are left wrong in turn.
    const SToolRun made = RunTool(kKeys, {"renew"}, environment, 60);
    ASSERT_EQ(made.exitCode, 0) << made.out;
    const std::string good = ReadText(secret);
    struct SCase {
        const char* what;
        fs::path path;
        std::vector<std::string> said;  ///< what the log says, besides the warning
    };
    const auto place = [&](const std::string& name, const std::string& text, mode_t mode) {
        const fs::path path = root / name / "rpc.secret";
        fs::create_directories(path.parent_path());
        chmod(path.parent_path().c_str(), 0700);
        WriteText(path, text);
        chmod(path.c_str(), mode);
        return path;
    };
    std::vector<SCase> cases;
    cases.push_back({"others may read it", place("open", good, 0644),
                     {"RPC Server is off: its secret cannot be used: " + (root / "open" / "rpc.secret").string() +
                          " may be read or written by others (mode 644, not 600)",
                      "chmod 600 " + (root / "open" / "rpc.secret").string()}});
    cases.push_back({"damaged", place("damaged", "# a key too short\nabc\n", 0600),
                     {"RPC Server is off: its secret cannot be used: " + (root / "damaged" / "rpc.secret").string(),
                      "holds no key", "mode 600"}});
    if (geteuid() == 0) {
        const fs::path foreign = place("foreign", good, 0600);
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
        cases.push_back({"another user's", foreign,
                         {"RPC Server is off: its secret cannot be used: " + foreign.string(), "belongs to another user",
                          "mode 600"}});
    }
    cases.push_back({"no place to make it (no writable home)", "/proc/brenmoor-no-such-folder/rpc.secret",
                     {"RPC Server is off: its secret cannot be made", "mode 600",
                      "<RpcServeWithoutSecret>1</RpcServeWithoutSecret>"}});
    const fs::path listed = place("list", good, 0600);
    WriteText(listed.parent_path() / "rpc.clients", "");
    chmod((listed.parent_path() / "rpc.clients").c_str(), 0666);
    cases.push_back({"a list of clients others may change", listed,
                     {"RPC Server is off: its list of allowed clients cannot be used",
                      "chmod 600 " + (listed.parent_path() / "rpc.clients").string()}});

    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        CChildProcess child;
        // The simulation runs; the log says the server is off, which file is wrong, and how to
        // mend it.
        ASSERT_TRUE(Launch(child, c.path)) << Output(child);
        for (const std::string& part : c.said) EXPECT_TRUE(child.WaitForOutput(part, 30)) << part << "\n" << Output(child);
        EXPECT_NE(child.Out().find("WARNING: The RPC server is off"), std::string::npos) << Output(child);
        EXPECT_EQ(child.Out().find("RPC Server Started and Listening"), std::string::npos) << Output(child);
        // Nobody gets in, with the secret or without: nothing listens.
        EXPECT_FALSE(Listens(port));
        child.Signal(SIGINT);
        EXPECT_EQ(child.Wait(120), 0) << Output(child);
    }
    // What was there is left for its owner to mend.
    struct stat info {};
    ASSERT_EQ(stat(cases[0].path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    EXPECT_EQ(ReadText(cases[0].path), good);
}

TEST_F(ToolsAgainstTheLauncher, OnlyWhenToldItServesWithoutASecretAndThenThisMachineAlone) {
    const std::string settings = ReadText(project / "BrenmoorConfig.xml");
    {
        // Told to serve without a secret on every network: refused, whatever the secret.
        AddSettings("<RpcServeWithoutSecret>1</RpcServeWithoutSecret><RpcAddress>0.0.0.0</RpcAddress>");
        CChildProcess child;
        ASSERT_TRUE(Launch(child, secret)) << Output(child);
        EXPECT_TRUE(child.WaitForOutput("RPC Server is off: it was told to serve without a secret (RpcServeWithoutSecret), "
                                        "which it does on this machine's own address only, not on tcp://0.0.0.0:" +
                                            std::to_string(port),
                                        30))
            << Output(child);
        EXPECT_NE(child.Out().find("WARNING: The RPC server is off"), std::string::npos) << Output(child);
        EXPECT_FALSE(Listens(port));
        child.Signal(SIGINT);
        EXPECT_EQ(child.Wait(120), 0) << Output(child);
    }
    {
        // On this machine's own address, without a usable secret: served unchecked, and said so;
        // a program that holds no key is answered.
        WriteText(project / "BrenmoorConfig.xml", settings);
        AddSettings("<RpcServeWithoutSecret>1</RpcServeWithoutSecret>");
        const std::string none = "/proc/brenmoor-no-such-folder/rpc.secret";
        CChildProcess child;
        ASSERT_TRUE(Launch(child, none)) << Output(child);
        EXPECT_TRUE(child.WaitForOutput("RPC Server serves without a secret, as RpcServeWithoutSecret says", 30))
            << Output(child);
        const SToolRun toggle = RunTool(kToggle, {"0", "17"}, {"BRENMOOR_RPC_SECRET=" + none, environment[1]}, 150);
        EXPECT_EQ(toggle.exitCode, 0) << toggle.out;
        child.Signal(SIGINT);
        EXPECT_EQ(child.Wait(120), 0) << Output(child);
    }
}

TEST_F(ToolsAgainstTheLauncher, AToolWhoseLineIsTakenOffIsShutOutAndLetInAgainWhenItIsBack) {
    ASSERT_TRUE(Launch()) << Output();
    // Each tool makes its own key the first time and puts it on the list beside the secret.
    EXPECT_EQ(RunTool(kToggle, {"0", "17"}, environment, 150).exitCode, 0);
    SToolRun probe = RunTool(kProbe, {}, environment, 150);
    EXPECT_EQ(probe.exitCode, 0) << probe.out;
    SToolRun list = RunTool(kKeys, {"list"}, environment, 60);
    EXPECT_EQ(list.exitCode, 0);
    EXPECT_NE(list.out.find(" neurontoggle@"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find(" neuronprobe@"), std::string::npos) << list.out;
    const fs::path key = secret.parent_path() / "clients" / "neurontoggle.key";
    struct stat info {};
    ASSERT_EQ(stat(key.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Its line off: the running engine shuts it out at once; the other tool goes on.
    const SToolRun removed = RunTool(kKeys, {"remove", "neurontoggle"}, environment, 60);
    EXPECT_EQ(removed.exitCode, 0) << removed.out;
    EXPECT_NE(removed.out.find("Took 1 key of neurontoggle off"), std::string::npos) << removed.out;
    EXPECT_TRUE(run.WaitForOutput("is no longer on " + (secret.parent_path() / "rpc.clients").string() + ": it is shut out", 30))
        << Output();
    const SToolRun refused = RunTool(kToggle, {"0", "18"}, environment, 150);
    EXPECT_EQ(refused.exitCode, 3) << refused.out;
    EXPECT_NE(refused.out.find("refused this program's key (" + key.string() + ")"), std::string::npos) << refused.out;
    EXPECT_NE(refused.out.find("brenmoor-rpc-keys show neurontoggle"), std::string::npos) << refused.out;
    probe = RunTool(kProbe, {}, environment, 150);
    EXPECT_EQ(probe.exitCode, 0) << probe.out;
    // The line back, as the refusal says: let in again.
    const SToolRun shown = RunTool(kKeys, {"show", "neurontoggle"}, environment, 60);
    ASSERT_EQ(shown.exitCode, 0) << shown.out;
    const std::vector<std::string> lines = ToolLines(shown.out);
    ASSERT_GE(lines.size(), 2u) << shown.out;
    const std::string line = lines[1];
    const size_t gap = line.find(' ');
    ASSERT_NE(gap, std::string::npos) << line;
    const SToolRun allowed = RunTool(kKeys, {"allow", line.substr(0, gap), line.substr(gap + 1)}, environment, 60);
    EXPECT_EQ(allowed.exitCode, 0) << allowed.out << allowed.err;
    const SToolRun again = RunTool(kToggle, {"0", "19"}, environment, 150);
    EXPECT_EQ(again.exitCode, 0) << again.out;
    EXPECT_EQ(again.out, "Connecting to server (press CTRL-C to abort)...\n");

    // A copy of the secret, as earlier versions handed out, still lets a program in: with the
    // key its holders share, as no list lies beside the copy.
    const fs::path copy = root / "elsewhere" / "rpc.secret";
    fs::create_directories(copy.parent_path());
    chmod(copy.parent_path().c_str(), 0700);
    fs::copy_file(secret, copy);
    chmod(copy.c_str(), 0600);
    const SToolRun holder = RunTool(kToggle, {"0", "20"}, {"BRENMOOR_RPC_SECRET=" + copy.string(), environment[1]}, 150);
    EXPECT_EQ(holder.exitCode, 0) << holder.out;
    EXPECT_EQ(holder.out, "Connecting to server (press CTRL-C to abort)...\n");
    EXPECT_FALSE(fs::exists(copy.parent_path() / "clients"));

    // Renewing the secret says what its holders must do.
    const SToolRun renewed = RunTool(kKeys, {"renew"}, environment, 60);
    EXPECT_EQ(renewed.exitCode, 0) << renewed.out;
    EXPECT_NE(renewed.out.find("every copy of the old secret is shut out"), std::string::npos) << renewed.out;
    run.Signal(SIGINT);
    EXPECT_EQ(run.Wait(120), 0) << Output();
}

}  // namespace
