#pragma once
// What the desktop program's tests share: the Qt application (its settings in a folder of the
// test's own), a folder that holds the stand-in engine under the engine builds' names, a recorder
// of message boxes, and waits that keep the event loop running.
#include "BrenmoorIDEApp.h"

#include <QApplication>
#include <QImage>
#include <QString>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

/// The application of the test process.
QApplication& TestApp();
/// The application of the test process with the program's settings emptied: what an earlier case
/// of the process saved (bar layout, window placement, recent files) must not reach this one.
QApplication& FreshTestApp();

/// A temporary folder, removed with the object.
struct STempFolder {
    explicit STempFolder(const std::string& name);
    ~STempFolder();
    STempFolder(const STempFolder&) = delete;
    STempFolder& operator=(const STempFolder&) = delete;
    std::string Path(const std::string& file) const { return (dir / file).string(); }
    std::filesystem::path dir;
};

/// A folder with `library` under the three desktop build names (or empty without one).
struct SEngineFolder : STempFolder {
    explicit SEngineFolder(const std::string& library = std::string());
};

/// Records message boxes instead of showing them (on the thread that shows them).
struct SMessageRecorder {
    SMessageRecorder();
    ~SMessageRecorder();
    struct SEntry {
        SIdeMessage message;
        bool onUiThread;
    };
    std::vector<SEntry> Entries() const;
};

/// Start-up options for the stand-in engine in `folder` on a processor of `level`, with the
/// override file `overrideFile` (none by default).
SIdeStartup FakeStartup(const SEngineFolder& folder, u32 level = 12, const std::string& overrideFile = std::string());

/// Runs the event loop until `done` holds (false after a generous deadline).
template <class Done>
bool WaitFor(Done done, int seconds = 30) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

/// Lets queued work run for a moment (for checks that something does not happen).
void Settle(int milliseconds = 100);

/// Where the tests keep pictures for a person to look at (build/tests/artefacts).
std::string ArtifactPath(const std::string& file);
