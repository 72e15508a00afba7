#include "FrontEndTestSupport.h"

#include "control/ControlWindow.h"
#include "control/EngineContext.h"
#include "frontend/QtFrontEnd.h"
#include "runtime/ProcessSetup.h"

#include <QAbstractEventDispatcher>
#include <QThread>

#include <cstdlib>
#include <cstring>

QApplication& TestApp() {
    static QApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qputenv("QT_SCALE_FACTOR", "1");
        qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
        InitializeEngineProcess();
        static int argc = 1;
        static char name[] = "frontend_tests";
        static char* argv[] = {name, nullptr};
        auto* a = new QApplication(argc, argv);
        a->setQuitOnLastWindowClosed(false);
        InstallQtFrontEnd();
        return a;
    }();
    return *app;
}

void SBlockDeleter::operator()(SSimulationBlock* block) const {
    // A start made its owners in the block's context; a block made later at the same address
    // must not find them.
    EndEngineContext(block);
    DeleteStateLock(block);
    delete block;
}

BlockPtr MakeBlock() {
    BlockPtr block(new SSimulationBlock{});
    InitializeStateLock(block.get());
    SetBlockDefaults(block.get(), true);
    return block;
}

void Pump(int milliseconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < until) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(1);
    }
}

bool PumpUntil(const std::function<bool()>& done, double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(1);
    }
    return true;
}

void FrontEndTest::SetUp() {
    LogCaptureTest::SetUp();
    TestApp();
}

void FrontEndTest::TearDown() {
    // Actions still running report to windows of this test: let them end first.
    PumpUntil([] { return ToolboxActionsRunning() == 0; });
    ResetControlWindowState();
    Pump(1);
    LogCaptureTest::TearDown();
}

// The font configuration library keeps its caches to the end of the process and frees them at no
// point; the leak checker is told so here rather than through the environment of every run.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
