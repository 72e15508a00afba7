#pragma once
// For tests of code that logs: the console log is captured, and a fatal line records its exit
// status instead of ending the process (the hook returns, so the code under test carries on from
// its fatal path as it would after a message box the user closed).
#include "varnel/VarnelLog.h"

#include <cstddef>
#include <string>

/// While it lives, the console log goes into `console` and a fatal line's exit status into
/// `exitStatus`, with no message box; the destructor puts the defaults back.
class FatalRecorder {
public:
    FatalRecorder() {
        exitStatus = 0;
        SetLogConsoleSink(&FatalRecorder::Capture, &console);
        SetFatalExitHook([](int status) { exitStatus = status; });
        installedFatalMessage = FatalMessageHandler();
        SetFatalMessageHandler([](const char*, const char*) {});
    }
    ~FatalRecorder() {
        SetLogConsoleSink(nullptr, nullptr);
        SetFatalExitHook(nullptr);
        SetFatalMessageHandler(installedFatalMessage);
    }
    FatalRecorder(const FatalRecorder&) = delete;
    FatalRecorder& operator=(const FatalRecorder&) = delete;

    std::string console;              ///< every line logged since construction
    static inline int exitStatus = 0; ///< the status of the last fatal line, 0 when none came

private:
    FatalMessageFn installedFatalMessage;  ///< the program's own, put back by the destructor

    static void Capture(void* context, const char* text, size_t length) {
        static_cast<std::string*>(context)->append(text, length);
    }
};
