// On a virtual display: the stand-in engine makes its window inside the view and announces it with
// the handshake; the view keeps it at its size and hands it keys and wheel turns; the picture of
// the main window is kept for a person to look at and checked for the dark theme's colours.
#include "BrenmoorIDEView.h"
#include "FakeEngine.h"
#include "IdeTestSupport.h"
#include "MainFrame.h"
#include "ProjectTreeCtrl.h"
#include "SimCtrlDlg.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenuBar>
#include <QScreen>
#include <QWheelEvent>

namespace {

class Display : public testing::Test {
protected:
    void SetUp() override {
        FreshTestApp();
        // The platform is known only once the Qt application exists, hence the check after
        // FreshTestApp. TearDown still runs after a skip, with app empty.
        if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs an X display";
        fake_engine::Reset();
        // Both settings must be in place before InitInstance, as the engine's window and handshake
        // follow from it.
        fake_engine::Config().makeWindow = true;
        fake_engine::Config().magic = magic;
        app = std::make_unique<CBrenmoorIDEApp>(FakeStartup(engine));
        ASSERT_TRUE(app->InitInstance());
        frame = app->MainFrame();
        frame->setGeometry(0, 0, 1024, 768);
        view = frame->View();
        // This waits for the window only. The handshake may still be under way, so tests wait for
        // view->EngineWindow() themselves.
        ASSERT_TRUE(WaitFor([] { return fake_engine::Window() != 0; }, 20));
    }
    void TearDown() override {
        // The engine's window sits inside the view, so it goes first, while its parent still
        // exists.
        fake_engine::DestroyWindow();
        app.reset();
    }
    bool EngineWindowMatchesView() {
        return WaitFor(
            [&] {
                int w = 0, h = 0;
                return fake_engine::WindowSize(&w, &h) && w == view->width() && h == view->height();
            },
            10);
    }
    // The code goes in as the native scan code while the Qt key stays Key_A, so a test that sees
    // 38 and 65 arrive knows the native code was forwarded. Sending to the view directly makes
    // keyboard focus irrelevant.
    void Key(QEvent::Type type, quint32 code) {
        QKeyEvent event(type, Qt::Key_A, Qt::NoModifier, code, 0x61, 0);
        QCoreApplication::sendEvent(view, &event);
    }
    // The delta is in Qt's wheel units, where 120 is one notch and a positive value turns away
    // from the user.
    void Wheel(int delta) {
        const QPointF at(view->width() / 2.0, view->height() / 2.0);
        QWheelEvent event(at, view->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(view, &event);
    }

    u32 magic = HostHandshakeMagic;
    SEngineFolder engine{IDE_FAKE_ENGINE};
    std::unique_ptr<CBrenmoorIDEApp> app;
    CMainFrame* frame = nullptr;
    CBrenmoorIDEView* view = nullptr;
};

TEST_F(Display, EngineWindowIsTakenAndFollowsTheView) {
    ASSERT_TRUE(WaitFor([&] { return view->EngineWindow() == fake_engine::Window(); }, 20));
    EXPECT_EQ(fake_engine::HostWindow(), u64(view->winId()));
    EXPECT_TRUE(EngineWindowMatchesView());
    frame->resize(900, 700);
    // Waits for the layout to shrink the view below 784 first. Otherwise the size check could pass
    // at once with both windows still at their old size.
    ASSERT_TRUE(WaitFor([&] { return view->width() < 1024 - 240; }));
    EXPECT_TRUE(EngineWindowMatchesView());
    frame->resize(1200, 900);
    EXPECT_TRUE(EngineWindowMatchesView());
}

TEST_F(Display, KeysAndWheelReachTheEngineWindow) {
    ASSERT_TRUE(WaitFor([&] { return view->EngineWindow() != 0; }, 20));
    Key(QEvent::KeyPress, 38);
    Key(QEvent::KeyRelease, 38);
    Key(QEvent::KeyPress, 65);
    // Three key events were sent but two are expected: the list holds the presses, not the
    // release.
    ASSERT_TRUE(WaitFor([] { return fake_engine::KeysReceived().size() == 2; }, 10));
    EXPECT_EQ(fake_engine::KeysReceived(), (std::vector<uint32_t>{38, 65}));
    Wheel(120);
    Wheel(-240);
    ASSERT_TRUE(WaitFor([] { return fake_engine::ButtonsReceived().size() == 3; }, 10));
    // X11 reports wheel turns as buttons, 4 for up and 5 for down. So 120 becomes one 4, and -240
    // becomes two 5s.
    EXPECT_EQ(fake_engine::ButtonsReceived(), (std::vector<int>{4, 5, 5}));
}

TEST_F(Display, NothingIsForwardedOnceTheEngineWindowIsGone) {
    ASSERT_TRUE(WaitFor([&] { return view->EngineWindow() != 0; }, 20));
    // The view had accepted this window, so the key, the wheel turn and the resize below all meet
    // a handle whose window no longer exists.
    fake_engine::DestroyWindow();
    Key(QEvent::KeyPress, 38);
    Wheel(120);
    frame->resize(800, 600);
    Settle(200);
    EXPECT_TRUE(fake_engine::KeysReceived().empty());
    EXPECT_TRUE(fake_engine::ButtonsReceived().empty());
}

class DisplayWrongMagic : public Display {
protected:
    // The constructor runs before SetUp, which copies magic into the engine's configuration.
    // Flipping one bit guarantees a different value.
    DisplayWrongMagic() { magic = HostHandshakeMagic ^ 0x1u; }
};

TEST_F(DisplayWrongMagic, HandshakeWithAnotherValueIsIgnored) {
    Settle(500);
    // The window does exist, so the 0 below means that the handshake was refused, not that none
    // could be sent.
    EXPECT_NE(fake_engine::Window(), 0u);
    EXPECT_EQ(view->EngineWindow(), 0u);
    Key(QEvent::KeyPress, 38);
    Settle(100);
    EXPECT_TRUE(fake_engine::KeysReceived().empty());
}

// The colour of the screen at a widget's point (widget coordinates).
QColor ScreenColour(const QImage& screen, QWidget* widget, QPoint at) {
    const QPoint p = widget->mapToGlobal(at);
    return screen.pixelColor(p);
}

TEST_F(Display, ScreenshotShowsTheDarkThemeAroundTheEnginesWindow) {
    ASSERT_TRUE(WaitFor([&] { return view->EngineWindow() != 0; }, 20));
    ASSERT_TRUE(EngineWindowMatchesView());
    Settle(500);
    const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    ASSERT_FALSE(screen.isNull());
    // Saved before the colours are compared, so a failing run leaves its picture too.
    screen.save(QString::fromStdString(ArtifactPath("ide_main_window.png")));

    QWidget* log = frame->LogWindow()->viewport();
    QWidget* tree = frame->ProjectTree()->viewport();
    QWidget* control = frame->ControlDialog();
    QWidget* menu = frame->menuBar();
    struct Probe {
        const char* what;
        QWidget* widget;
        QPoint at;
        QColor colour;
    };
    // The tree, control bar and menu points lie 4 pixels inside an edge, to land on background
    // rather than on items, buttons or menu titles. The engine window's colour differs from the
    // theme's greys, so that probe fails if something covers the window.
    const Probe probes[] = {
        {"log window", log, QPoint(log->width() / 2, log->height() / 2), QColor(0x1E, 0x1E, 0x1E)},
        {"project tree", tree, QPoint(tree->width() / 2, tree->height() - 4), QColor(0x33, 0x33, 0x33)},
        {"control bar", control, QPoint(control->width() / 2, control->height() - 4), QColor(0x59, 0x59, 0x59)},
        {"menu bar", menu, QPoint(menu->width() - 4, menu->height() / 2), QColor(0x59, 0x59, 0x59)},
        {"engine window", view, QPoint(view->width() / 2, view->height() / 2), QColor(0x2E, 0x7D, 0x32)},
    };
    for (const Probe& p : probes)
        EXPECT_EQ(ScreenColour(screen, p.widget, p.at), p.colour)
            << p.what << " at " << p.at.x() << "," << p.at.y() << ": "
            << ScreenColour(screen, p.widget, p.at).name().toStdString();
}

}  // namespace
