#pragma once
// What the controls' tests share: one application object for the whole test program, a tab
// control whose texts measure by a fixed rule (so layout tables do not depend on font files),
// and small helpers for events and pixels.
#include "TabStrip.h"

#include <QApplication>
#include <QImage>
#include <QMouseEvent>

#include <memory>
#include <string>
#include <vector>

/// The test program's application object, made on first use and kept to the end: offscreen,
/// one device pixel per pixel.
QApplication& TestApp();

/// A first base (or member) that makes the application object before any widget member.
struct WithTestApp {
    WithTestApp() { TestApp(); }
};

/// Texts are 7 pixels a character in a normal font and 8 in a bold one; every line is 13 high.
class MeasuredTabStrip : public TabStrip {
public:
    using TabStrip::TabStrip;
    QSize TextExtent(const QFont& font, const QString& text) const override {
        return QSize(int(text.size()) * (font.bold() ? 8 : 7), 13);
    }
};

/// A control with fixed metrics, created offscreen at `rect` with `texts` as tabs whose panes are
/// children of the control with control ids 100, 101, ...
struct TabFixture {
    std::unique_ptr<QWidget> host;
    MeasuredTabStrip* ctrl = nullptr;
    std::vector<QWidget*> panes;

    explicit TabFixture(const std::vector<QString>& texts, QSize size = QSize(200, 100)) {
        TestApp();
        host = std::make_unique<QWidget>();
        host->resize(size.width() + 20, size.height() + 20);
        ctrl = new MeasuredTabStrip(host.get());
        ctrl->Create(host.get(), QRect(0, 0, size.width(), size.height()), 3001);
        for (size_t i = 0; i < texts.size(); ++i) AddTab(texts[i], 100 + int(i));
    }
    TabItem* AddTab(const QString& text, int id) {
        auto* pane = new QWidget(ctrl);
        SetControlId(pane, id);
        panes.push_back(pane);
        return ctrl->AddTab(pane, text, -1);
    }
    TabItem* Tab(int i) const { return ctrl->GetTab(i); }
    /// The tab texts in display order, joined by spaces.
    std::string Order() const {
        std::string s;
        for (int i = 0; i < ctrl->GetTabCount(); ++i) s += (i ? " " : "") + ctrl->GetTab(i)->text.toStdString();
        return s;
    }
};

/// A point inside a rectangle, `dx` pixels from its left edge, vertically centred.
inline QPoint PointIn(const SRect& r, int dx = 2) { return QPoint(r.left + dx, (r.top + r.bottom) / 2); }

/// Sends a mouse event with client point `p` through the application, as a live session would.
inline void SendMouse(QWidget* w, QEvent::Type type, QPoint p, Qt::MouseButton button = Qt::NoButton,
                      Qt::MouseButtons buttons = Qt::NoButton) {
    QMouseEvent e(type, QPointF(p), QPointF(w->mapToGlobal(p)), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

/// The packed colour of one pixel of an image.
inline ColorRef PixelAt(const QImage& image, int x, int y) { return FromPixel(image.pixel(x, y)); }

/// A readable colour for failure messages.
inline std::string ColourText(ColorRef c) {
    return "(" + std::to_string(RedOf(c)) + ", " + std::to_string(GreenOf(c)) + ", " + std::to_string(BlueOf(c)) + ")";
}

/// Hidden by a call (a new child widget also counts as hidden until its parent shows).
inline bool ExplicitlyHidden(const QWidget* w) {
    return w->isHidden() && w->testAttribute(Qt::WA_WState_ExplicitShowHide);
}
