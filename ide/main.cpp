// BrenmoorIDE: the desktop program. The Qt application object comes first (message boxes need
// it); the application object then checks the processor and binds the engine, and the event loop
// runs until the main window closes.
#include "BrenmoorIDEApp.h"

#include "platform/ProgramUsage.h"
#include "varnel/VarnelTypes.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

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

int Run(int argc, char** argv) {
    QApplication qt(argc, argv);
    QApplication::setApplicationName(QString::fromUtf8(kProfileApplication));
    CBrenmoorIDEApp app;
    if (app.StartupExitCode() != 0) return app.StartupExitCode();
    QStringList arguments = QApplication::arguments();
    arguments.removeFirst();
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
    const int exitCode = platform::CheckProgramOptions(
        argc, argv, "usage: BrenmoorIDE [project.xml] [Qt options such as -platform NAME or -style NAME]\n",
        {{"-platform", 1}, {"-platformpluginpath", 1}, {"-platformtheme", 1}, {"-plugin", 1}, {"-qmljsdebugger=*"},
         {"-qwindowgeometry", 1}, {"-qwindowicon", 1}, {"-qwindowtitle", 1}, {"-reverse"}, {"-session", 1},
         {"-style", 1}, {"-style=*"}, {"-stylesheet", 1}, {"-stylesheet=*"}, {"-widgetcount"}, {"-display", 1},
         {"-geometry", 1}, {"-name", 1}, {"-title", 1}, {"-visual", 1}, {"-ncols", 1}, {"-cmap"}, {"-nograb"},
         {"-dograb"}, {"-sync"}});
    if (exitCode >= 0) return exitCode;
    EndProcess(Run(argc, argv));
}
