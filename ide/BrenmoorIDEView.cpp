/*
 * Hosts the engine's X11 window inside a Qt widget. A native event filter reads the handshake
 * message, finds the addressed view in a shared set and passes it the engine's window id; the view
 * then wraps that window as a foreign QWindow and parents it to its own. After that, resizes refit
 * the wrapper, and key and wheel events are forwarded through the platform layer. The set has no
 * lock, so views must be created and destroyed on the user-interface thread.
 */
#include "BrenmoorIDEView.h"

#include "ControlSupport.h"

#include "platform/X11Host.h"

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QWheelEvent>
#include <QWindow>

#include <set>

namespace {

// The views that exist (user-interface thread): the handshake filter finds its view here.
std::set<CBrenmoorIDEView*>& Views() {
    static std::set<CBrenmoorIDEView*> views;
    return views;
}

bool OnDisplay() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

// The display's modifier bits (shift 0x1, control 0x4) for the toolkit's.
u32 DisplayModifiers(Qt::KeyboardModifiers modifiers) {
    return (modifiers & Qt::ShiftModifier ? 0x1u : 0u) | (modifiers & Qt::ControlModifier ? 0x4u : 0u);
}

}  // namespace

CBrenmoorIDEView::CBrenmoorIDEView(QWidget* parent) : QWidget(parent) {
    setObjectName(QString::number(kFirstPaneId));
    SetControlId(this, kFirstPaneId);
    // A window of its own on the display, so that the engine can make its window a child of it.
    setAttribute(Qt::WA_NativeWindow);
    // Without this attribute Qt would turn the view's parent widgets into native windows as well.
    setAttribute(Qt::WA_DontCreateNativeAncestors);
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, Qt::black);
    setPalette(p);
    setFocusPolicy(Qt::StrongFocus);
    // The first view installs the filter and later views reuse it, so the application object must
    // already exist. The filter is never deleted and may outlive the views; the set tells it which
    // ones remain.
    static CHostHandshakeFilter* filter = [] {
        auto* f = new CHostHandshakeFilter();
        qApp->installNativeEventFilter(f);
        return f;
    }();
    (void)filter;
    Views().insert(this);
}

CBrenmoorIDEView::~CBrenmoorIDEView() {
    Views().erase(this);
    ReleaseEngineWindow();
}

void CBrenmoorIDEView::ReleaseEngineWindow() {
    // The engine's window is let go while its id is still known. Clearing the id afterwards makes
    // a second call, such as the destructor's after an explicit release, do nothing.
    if (engineWindow_ && OnDisplay()) platform::ReleaseNativeWindow(engineWindow_);
    // The toolkit forgets the foreign window without destroying the engine's window.
    delete embedded_.data();
    engineWindow_ = 0;
}

u64 CBrenmoorIDEView::HostWindowId() { return u64(winId()); }

long CBrenmoorIDEView::OnHostHandshake(u64 magic, u64 engineWindow) {
    if (magic != HostHandshakeMagic) return 0;
    // Deleting the wrapper nulls the QPointer, so the block below wraps the new window. A repeated
    // handshake with the same id keeps the existing wrapper.
    if (embedded_ && engineWindow != engineWindow_) delete embedded_.data();
    engineWindow_ = engineWindow;
    if (OnDisplay() && !embedded_ && platform::NativeWindowExists(engineWindow)) {
        embedded_ = QWindow::fromWinId(WId(engineWindow));
        if (embedded_ && windowHandle()) embedded_->setParent(windowHandle());
    }
    FitEngineWindow();
    if (QWidget* top = window()) {
        top->raise();
        top->activateWindow();
    }
    return 0;
}

bool CBrenmoorIDEView::EngineWindowAlive() const {
    return engineWindow_ && OnDisplay() && platform::NativeWindowExists(engineWindow_);
}

void CBrenmoorIDEView::FitEngineWindow() {
    if (!engineWindow_ || !embedded_ || !EngineWindowAlive()) return;
    embedded_->setGeometry(0, 0, width(), height());
}

bool CBrenmoorIDEView::event(QEvent* e) {
    // The base class handles the event first and its result is returned; forwarding to the
    // engine's window is an addition and doesn't depend on whether the widget accepted the event.
    const QEvent::Type type = e->type();
    const bool result = QWidget::event(e);
    if ((type == QEvent::KeyPress || type == QEvent::KeyRelease || type == QEvent::Wheel) && EngineWindowAlive()) {
        if (type == QEvent::Wheel) {
            auto* wheel = static_cast<QWheelEvent*>(e);
            const QPoint at = wheel->position().toPoint();
            platform::SendNativeWheel(engineWindow_, wheel->angleDelta().y(), at.x(), at.y(),
                                      DisplayModifiers(wheel->modifiers()));
        } else {
            auto* key = static_cast<QKeyEvent*>(e);
            platform::PostNativeKey(engineWindow_, type == QEvent::KeyPress, key->nativeScanCode(),
                                    key->nativeModifiers());
        }
    }
    return result;
}

void CBrenmoorIDEView::paintEvent(QPaintEvent*) {
    // The background is the window's black; the engine's window draws the rest.
}

void CBrenmoorIDEView::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    FitEngineWindow();
}

bool CHostHandshakeFilter::nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) {
    if (eventType != "xcb_generic_event_t") return false;
    platform::SHostHandshake handshake;
    if (!platform::ReadHostHandshake(message, &handshake)) return false;
    for (CBrenmoorIDEView* view : Views()) {
        // The created test must come first: winId() would otherwise make a native window for a
        // view that has none yet, in the middle of event filtering.
        if (view->testAttribute(Qt::WA_WState_Created) && u64(view->winId()) == handshake.host) {
            const long answer = view->OnHostHandshake(handshake.magic, handshake.engineWindow);
            if (result) *result = answer;
            // Returning true ends the processing of this message; one that matches no view is left
            // to Qt.
            return true;
        }
    }
    return false;
}
