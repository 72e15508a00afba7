#pragma once
// Runs a program of the build as a child process for tests of whole programs: its standard output
// and error go to files of a folder of its own, its standard input is a given descriptor, closed,
// or /dev/null, and the test can wait for its output, signal it and collect its exit.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

class CChildProcess {
public:
    /// What standard input is: a descriptor of the test's (for example a terminal), closed, or
    /// the null device.
    static constexpr int kStdinClosed = -1;
    static constexpr int kStdinNull = -2;

    CChildProcess() {
        std::random_device random;
        folder = std::filesystem::temp_directory_path() /
                 ("brenmoor-child-" + std::to_string(random()) + "-" + std::to_string(getpid()));
        std::filesystem::create_directories(folder);
    }
    ~CChildProcess() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    /// Starts `program` with `args` (argv[0] included) in `cwd` (empty: the test's own), with
    /// `extraEnv` ("NAME=value") added to the test's environment or replacing its entries of the
    /// same names. False when it cannot start.
    bool Start(const std::string& program, const std::vector<std::string>& args, const std::string& cwd = "",
               int stdinFd = kStdinNull, const std::vector<std::string>& extraEnv = {}) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (stdinFd == kStdinClosed) {
            posix_spawn_file_actions_addclose(&actions, 0);
        } else if (stdinFd == kStdinNull) {
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        } else {
            posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
        }
        const std::string out = (folder / "stdout").string();
        const std::string err = (folder / "stderr").string();
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // An entry of `extraEnv` takes the place of the test's own of that name.
        std::vector<std::string> envText;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            bool replaced = false;
            for (const std::string& x : extraEnv)
                replaced = replaced || entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
            if (!replaced) envText.push_back(entry);
        }
        for (const std::string& e : extraEnv) envText.push_back(e);
        std::vector<char*> env;
        for (std::string& e : envText) env.push_back(e.data());
        env.push_back(nullptr);
        const int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env.data());
        posix_spawn_file_actions_destroy(&actions);
        if (failed) pid = -1;
        return !failed;
    }

    /// Everything the child wrote so far.
    std::string Out() const { return ReadFile(folder / "stdout"); }
    std::string Err() const { return ReadFile(folder / "stderr"); }

    /// Waits until the standard output holds `text` (false after `seconds`, or when the child
    /// ended without writing it).
    bool WaitForOutput(const std::string& text, int seconds = 60) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (Out().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > until || Ended()) return Out().find(text) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    /// The child's process id while it runs (-1 before the start and after its end).
    pid_t Pid() const { return pid; }

    void Signal(int signal) const {
        if (pid > 0) kill(pid, signal);
    }

    /// Waits for the child's end (killing it after `seconds`): its exit code 0-255, or 1000 plus
    /// the signal that ended it, or -1 when it had to be killed.
    int Wait(int seconds = 60) {
        if (pid <= 0) return exitCode;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!Ended()) {
            if (std::chrono::steady_clock::now() > until) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
                pid = -1;
                exitCode = -1;
                return exitCode;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return exitCode;
    }

    std::filesystem::path folder;  ///< the child's own folder (its output files live here)

private:
    bool Ended() {
        if (pid <= 0) return true;
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) != pid) return false;
        exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
        pid = -1;
        return true;
    }
    static std::string ReadFile(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    pid_t pid = -1;
    int exitCode = -1;
};
