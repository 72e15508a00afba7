#pragma once
// The view: a black native window into which the engine's visualisation thread puts its OpenGL
// window. The engine announces that window with the host handshake; from then on the view keeps
// it filling its client area and hands it the keys and wheel turns the view receives.
#include "EngineApi.h"

#include <QAbstractNativeEventFilter>
#include <QPointer>
#include <QWidget>

class QWindow;

/// Control id of the view (the first pane).
inline constexpr int kFirstPaneId = 0xE900;

class CBrenmoorIDEView : public QWidget {
public:
    explicit CBrenmoorIDEView(QWidget* parent = nullptr);
    ~CBrenmoorIDEView() override;

    /// The view's native window id (made on first use): the host window the engine is given.
    u64 HostWindowId();

    /// The handshake: `magic` must be HostHandshakeMagic, else nothing changes. Takes
    /// `engineWindow` as the engine's window, fits it to the view and brings the main window to
    /// the front. Returns 0.
    long OnHostHandshake(u64 magic, u64 engineWindow);

    /// The engine's window (0 before the handshake).
    u64 EngineWindow() const { return engineWindow_; }
    /// Fits the engine's window to the client area when it still exists.
    void FitEngineWindow();
    /// Lets the engine's window go before the view's window is destroyed: the engine draws into
    /// it until the process ends, and a window destroyed with its parent under the engine's render
    /// thread leaves the graphics driver writing over freed memory. The window is hidden and
    /// moved under the root window; the view forgets it.
    void ReleaseEngineWindow();

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    /// Whether the engine's window is known and still exists on the display.
    bool EngineWindowAlive() const;

    u64 engineWindow_ = 0;
    QPointer<QWindow> embedded_;  ///< the engine's window as a foreign window of the toolkit
};

/// Delivers the handshake messages the display sends to a view's window.
class CHostHandshakeFilter : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;
};
