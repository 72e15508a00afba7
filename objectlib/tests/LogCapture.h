#pragma once
// Test fixture that captures log lines and turns a fatal line into an exception, so that the
// readers' fatal paths can be checked without ending the test process.
#include "varnel/VarnelLog.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

/// Thrown by the fatal-exit hook in place of ending the process.
struct FatalExit {
    int status;
};

class LogCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetLogConsoleSink(&LogCaptureTest::Capture, &log);
        SetLogClock([] { return SLogTime{2020, 1, 2, 3, 4, 5, 600}; });
        installedFatalMessage = FatalMessageHandler();
        SetFatalMessageHandler([](const char*, const char*) {});
        SetFatalExitHook([](int status) { throw FatalExit{status}; });
        logThreshold = 1;
    }
    void TearDown() override {
        SetFatalExitHook(nullptr);
        SetFatalMessageHandler(installedFatalMessage);
        SetLogClock(nullptr);
        SetLogConsoleSink(nullptr, nullptr);
    }
    /// The program's own fatal message box, put back afterwards.
    FatalMessageFn installedFatalMessage = nullptr;
    /// Whether some captured line holds `text`.
    bool Logged(const std::string& text) const { return log.find(text) != std::string::npos; }
    /// Number of captured lines.
    size_t LineCount() const {
        size_t n = 0;
        for (char c : log) n += c == '\n';
        return n;
    }

    /// The level at which `run` logs `text`: the highest threshold that still lets it through;
    /// -1 when it never appears. A fatal exit inside `run` is caught.
    int LoggedLevel(const std::function<void()>& run, const std::string& text) {
        int level = -1;
        for (u32 threshold : {255u, 3u, 2u, 1u, 0u}) {
            log.clear();
            logThreshold = threshold;
            try {
                run();
            } catch (const FatalExit&) {
            }
            if (Logged(text)) {
                level = int(threshold);
                break;
            }
        }
        logThreshold = 1;
        return level;
    }

    std::string log;  ///< everything written to the console since SetUp

private:
    static void Capture(void* context, const char* text, size_t length) {
        static_cast<std::string*>(context)->append(text, length);
    }
};
