#include "ControlsTestSupport.h"

QApplication& TestApp() {
    static QApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qputenv("QT_SCALE_FACTOR", "1");
        qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
        static int argc = 1;
        static char name[] = "controls_tests";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *app;
}

// The font configuration library keeps its caches to the end of the process and frees them at no
// point; the leak checker is told so here rather than through the environment of every run.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
