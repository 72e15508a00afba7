// BrenmoorIDE: the desktop program. The Qt application object comes first (message boxes need
// it); the application object then checks the processor and binds the engine, and the event loop
// runs until the main window closes.
#include "BrenmoorIDEApp.h"

#include "platform/ProgramUsage.h"
#include "varnel/VarnelTypes.h"

#include <QApplication>
#include <QFile>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Asks hybrid-graphics drivers for the discrete adapter.
extern "C" {
__attribute__((visibility("default"), used)) u32 NvOptimusEnablement = 1;
}

namespace {

// The engine's window and compute threads run until the process ends: the program never stops or
// releases the engine's controllers. The process therefore ends without running the libraries'
// destructors under those threads (the graphics driver's among them), once the program's own
// state is saved and its output written.
[[noreturn]] void EndProcess(int code) {
    fflush(nullptr);
    std::quick_exit(code);
}

constexpr const char* kUsage =
    "usage: BrenmoorIDE [-homedir FOLDER] [project.xml] [Qt options such as -platform NAME or -style NAME]\n"
    "  -homedir FOLDER  the folder that holds the brain data (brain/) and the tract caches (DuzoZuvev/) for this\n"
    "                   run; without it the setting HomeDirectory of the [Settings] section in\n"
    "                   ~/.config/BrenmoorIDE_v0.8/BrenmoorIDE.ini, else the program's folder\n";

/// A -homedir with no folder after it (the option check skips the missing value).
bool HomeOptionWithoutValue(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (!strcmp(argv[i], kHomeDirectoryOption)) {
            if (i + 1 >= argc) return true;
            ++i;
        }
    return false;
}

int Run(int argc, char** argv) {
    QApplication qt(argc, argv);
    QApplication::setApplicationName(QString::fromUtf8(kProfileApplication));
    // The home folder's option is the program's own; the last one given counts.
    QStringList arguments = QApplication::arguments();
    arguments.removeFirst();
    SIdeStartup startup;
    for (qsizetype i = arguments.indexOf(QString::fromUtf8(kHomeDirectoryOption)); i >= 0 && i + 1 < arguments.size();
         i = arguments.indexOf(QString::fromUtf8(kHomeDirectoryOption))) {
        startup.homeDirectory = QFile::encodeName(arguments[i + 1]).toStdString();
        arguments.remove(i, 2);
    }
    CBrenmoorIDEApp app(startup);
    if (app.StartupExitCode() != 0) return app.StartupExitCode();
    if (!app.InitInstance(arguments)) {
        app.ExitInstance();
        return 1;  // no window: the engine or the command line failed, which the user was told
    }
    const int result = QApplication::exec();
    app.ExitInstance();
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    // Answered before the toolkit looks for a display; the toolkit's own options pass on to it.
    if (HomeOptionWithoutValue(argc, argv)) {
        fprintf(stderr, "%s: %s needs a folder after it\n", platform::ProgramName(argv[0]), kHomeDirectoryOption);
        fputs(kUsage, stderr);
        return platform::kUsageErrorExit;
    }
    const int exitCode = platform::CheckProgramOptions(
        argc, argv, kUsage,
        {{kHomeDirectoryOption, 1}, {"-platform", 1}, {"-platformpluginpath", 1}, {"-platformtheme", 1}, {"-plugin", 1}, {"-qmljsdebugger=*"},
         {"-qwindowgeometry", 1}, {"-qwindowicon", 1}, {"-qwindowtitle", 1}, {"-reverse"}, {"-session", 1},
         {"-style", 1}, {"-style=*"}, {"-stylesheet", 1}, {"-stylesheet=*"}, {"-widgetcount"}, {"-display", 1},
         {"-geometry", 1}, {"-name", 1}, {"-title", 1}, {"-visual", 1}, {"-ncols", 1}, {"-cmap"}, {"-nograb"},
         {"-dograb"}, {"-sync"}});
    if (exitCode >= 0) return exitCode;
    EndProcess(Run(argc, argv));
}
