/*
 * Sets up the surroundings in which the desktop program's tests run. The Qt application is built
 * on first use, after the environment variables that steer its settings folder, platform and
 * scaling are in place, and lives until the process ends. An engine folder is a temporary folder
 * filled with links, and the start-up options made from it point the program there. Recorded
 * message boxes go to one locked list shared by the process, so a new recorder drops what an
 * earlier one collected.
 */
#include "IdeTestSupport.h"

#include <QSettings>

#include <mutex>
#include <random>

QApplication& TestApp() {
    static QApplication* app = [] {
        // Settings go to a folder of this process, read once by the toolkit.
        static STempFolder config("ide-config");
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(config.dir.string()));
        // A platform or display that is already set wins: with DISPLAY=:0 the tests open real
        // windows, with neither they draw off screen.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        qputenv("QT_SCALE_FACTOR", "1");
        qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
        // QApplication keeps referring to argc and argv for its whole life, so they must be
        // static.
        static int argc = 1;
        static char name[] = "ide_tests";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *app;
}

QApplication& FreshTestApp() {
    QApplication& app = TestApp();
    QSettings profile(QSettings::IniFormat, QSettings::UserScope, QString::fromUtf8(kProfileKey),
                      QString::fromUtf8(kProfileApplication));
    // Needs the application first, since creating it redirects the settings folder; sync writes
    // the emptied profile out before the program under test opens it.
    profile.clear();
    profile.sync();
    return app;
}

STempFolder::STempFolder(const std::string& name) {
    std::random_device random;
    dir = std::filesystem::temp_directory_path() /
          ("brenmoor-" + name + "-" + std::to_string(random()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(dir);
}

STempFolder::~STempFolder() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

SEngineFolder::SEngineFolder(const std::string& library) : STempFolder("engine") {
    if (library.empty()) return;
    for (const char* name : {"libBrenmoor64.so", "libBrenmoor64_SSE4.so", "libBrenmoor64_AVX.so"})
        std::filesystem::create_symlink(library, dir / name);
}

namespace {
std::mutex g_recordLock;
std::vector<SMessageRecorder::SEntry> g_records;
}  // namespace

SMessageRecorder::SMessageRecorder() {
    {
        std::lock_guard<std::mutex> guard(g_recordLock);
        g_records.clear();
    }
    CBrenmoorIDEApp::SetMessageBoxHandler([](const SIdeMessage& m) {
        std::lock_guard<std::mutex> guard(g_recordLock);
        // The thread is noted here, at the moment of the call, because it cannot be found out
        // later from the message.
        g_records.push_back(SEntry{m, CBrenmoorIDEApp::OnUiThread()});
    });
}

SMessageRecorder::~SMessageRecorder() { CBrenmoorIDEApp::SetMessageBoxHandler(nullptr); }

std::vector<SMessageRecorder::SEntry> SMessageRecorder::Entries() const {
    std::lock_guard<std::mutex> guard(g_recordLock);
    return g_records;
}

SIdeStartup FakeStartup(const SEngineFolder& folder, u32 level, const std::string& overrideFile) {
    SIdeStartup s;
    s.cpuLevel = [level] { return level; };
    s.moduleFolder = folder.dir.string();
    s.programFolder = folder.dir.string();
    s.overrideFile = overrideFile.empty() ? folder.Path("no-override") : overrideFile;
    return s;
}

void Settle(int milliseconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < until) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::string ArtifactPath(const std::string& file) {
    const std::filesystem::path dir = std::filesystem::path(BRENMOOR_BINARY_DIR) / "tests" / "artefacts";
    std::filesystem::create_directories(dir);
    return (dir / file).string();
}

// The font configuration library and the desktop bus library (which the toolkit's display plug-in
// opens) keep their caches to the end of the process and free them at no point; the leak checker
// is told so here rather than through the environment of every run.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libdbus-1.so\n"; }
