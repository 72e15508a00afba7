#pragma once
// Scroll bars drawn from a skin image, and the frame that puts a pair of them around a scrollable
// widget. AttachSkinnedScrollBars wraps the target in a frame ("SkinnedScrollBarFrame") holding a
// clip widget ("LIMIT") and two skinned bars; the target keeps its own scroll bars as the scrolling
// logic, switched off so that they never show, and the skinned bars mirror their state and hand
// the user's scroll actions back to them.
//
// The skin is a grid of 9 columns by 3 rows of square cells (cell width C = skin width / 9):
// columns 0-3 the vertical bar's up arrow, down arrow, thumb and track, 4-7 the horizontal bar's
// left arrow, right arrow, thumb and track, 8 the size-box corner; rows normal, hot (under the
// mouse) and pressed. Tracks always come from the normal row.
#include "ControlSupport.h"
#include "GdiTypes.h"

#include <QFrame>
#include <QImage>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>

class QAbstractScrollArea;
class QScrollBar;

/// The scroll state a bar shows: range, page and position, and the thumb's position while it is
/// dragged (-1 otherwise). The range includes the page: the last position is max - page + 1.
struct SScrollInfo {
    int min = 0;
    int max = 0;
    unsigned page = 0;
    int pos = 0;
    int trackPos = -1;
};

/// Which fields of an SScrollInfo a call sets or reads.
enum ScrollInfoMask : unsigned {
    kScrollInfoRange = 0x1,
    kScrollInfoPage = 0x2,
    kScrollInfoPos = 0x4,
    kScrollInfoTrackPos = 0x10,
    kScrollInfoAll = kScrollInfoRange | kScrollInfoPage | kScrollInfoPos | kScrollInfoTrackPos,
};

/// The requests a bar sends (also the codes of the parts that send them).
enum ScrollRequest : int {
    kScrollLineUp = 0,
    kScrollLineDown = 1,
    kScrollPageUp = 2,
    kScrollPageDown = 3,
    kScrollThumbPosition = 4,
    kScrollThumbTrack = 5,
};

class CSkinnedScrollBar : public QWidget {
public:
    /// Parts of a bar, by the code of the request each sends; kPartNone for none.
    enum Part : int {
        kPartNone = -1,
        kPartFirstArrow = 0,
        kPartSecondArrow = 1,
        kPartTrackBefore = 2,
        kPartTrackAfter = 3,
        kPartThumb = 5,
    };
    /// Skin rows.
    enum Row : int { kRowNormal = 0, kRowHot = 1, kRowPressed = 2 };
    /// Timers: the 500 ms first delay of a held part and the 100 ms repeat.
    static constexpr int kTimerRepeat = 100;
    static constexpr int kTimerFirstDelay = 200;

    /// Where the parts lie along the bar's axis.
    struct SGeometry {
        int length = 0;       ///< L: the bar's extent along its axis
        int cell = 0;         ///< C
        int track = 0;        ///< room between the arrows
        int arrow = 0;        ///< A: length of each arrow
        int thumbLength = 0;  ///< T (0: no thumb)
        int thumbStart = 0;   ///< S
        bool allVisible = false;
    };

    /// Receives a bar's requests: the code and, for the thumb requests, the position.
    using RequestSink = std::function<void(CSkinnedScrollBar* bar, int code, int position)>;

    CSkinnedScrollBar(Qt::Orientation orientation, QWidget* parent = nullptr);

    bool IsVertical() const { return vertical_; }
    /// Takes the skin (cells C = width / 9) and makes the bar C thick.
    void SetSkinBitmap(const QImage& skin);
    const QImage& Skin() const { return skin_; }
    int CellWidth() const { return cellWidth_; }
    void SetRequestSink(RequestSink sink) { sink_ = std::move(sink); }

    /// Copies the fields `mask` names (never the track position); with redraw, repaints.
    void SetScrollInfo(const SScrollInfo& info, unsigned mask, bool redraw);
    SScrollInfo GetScrollInfo() const { return info_; }

    SGeometry Geometry() const;
    /// A part's rectangle in the bar's coordinates (empty for a part without room).
    SRect GetPartRect(int part) const;
    /// The part at a point, by its coordinate along the axis.
    int HitTest(QPoint point) const;

    // input (bar coordinates)
    void OnLButtonDown(QPoint point);
    void OnMouseMove(QPoint point);
    void OnLButtonUp(QPoint point);
    void OnMouseLeave();
    void OnTimer(int id);

    bool IsDragging() const { return dragging_; }
    int PressedPart() const { return pressedPart_; }
    int HotPart() const { return hotPart_; }
    bool IsPaused() const { return paused_; }
    bool IsRepeating() const { return repeating_; }
    const ControlTimers& Timers() const { return timers_; }
    /// The skin row each part is shown in (tracks always normal).
    int RowOf(int part) const;

    /// The bar as it paints.
    QImage RenderImage();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    void Paint(QPainter& painter);
    void Send(int code, int position = 0);
    int Along(QPoint point) const { return vertical_ ? point.y() : point.x(); }
    /// The column of a part in the skin.
    int ColumnOf(int part) const;
    QRect Cell(int column, int row) const;
    void MoveHot(QPoint point);
    /// The last position a page can reach.
    int LastPosition() const;

    bool vertical_;
    QImage skin_;
    int cellWidth_ = 0;
    SScrollInfo info_;
    bool dragging_ = false;
    QPoint press_;
    int dragStart_ = 0;
    int pressedPart_ = kPartNone;
    bool repeating_ = false;
    int hotPart_ = kPartNone;
    bool paused_ = false;
    QPoint lastMouse_{-1, -1};
    int rowFirst_ = kRowNormal;
    int rowSecond_ = kRowNormal;
    int rowThumb_ = kRowNormal;
    RequestSink sink_;
    ControlTimers timers_;
};

class CSkinnedScrollWnd : public QFrame {
public:
    /// The frame's poll of the target's scroll state, every 500 ms.
    static constexpr int kTimerPoll = 100;
    /// Control ids of the frame's children.
    static constexpr int kHorizontalBarId = 100;
    static constexpr int kVerticalBarId = 101;
    static constexpr int kClipId = 200;

    ~CSkinnedScrollWnd() override;

    int CellSize() const { return cell_; }
    CSkinnedScrollBar* HorizontalBar() const { return hbar_; }
    CSkinnedScrollBar* VerticalBar() const { return vbar_; }
    QWidget* ClipWindow() const { return clip_; }
    QAbstractScrollArea* Target() const;
    /// 0: no size box; 1: at the bottom left (bars on the left); 2: at the bottom right.
    int Corner() const { return corner_; }
    bool IsBusy() const { return busy_; }
    const ControlTimers& Timers() const { return timers_; }

    /// Places the bars, the clip widget and the target for the target's current scroll bars.
    void LayoutBars();
    /// Hands a bar's request to the target's own scroll bar and mirrors the result.
    void OnScroll(CSkinnedScrollBar* bar, int code, int position);
    void OnTimer(int id);
    /// Copies the target's scroll state into both bars where it differs.
    void SyncBars();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend CSkinnedScrollWnd* AttachSkinnedScrollBars(QAbstractScrollArea* target, const QImage& skin);
    CSkinnedScrollWnd(QAbstractScrollArea* target, const QImage& skin);
    /// Whether the target would show its own bar of that orientation.
    bool TargetHasBar(Qt::Orientation orientation) const;
    QScrollBar* TargetBar(Qt::Orientation orientation) const;
    void SyncBar(CSkinnedScrollBar* bar, bool redraw);

    int cell_ = 16;
    CSkinnedScrollBar* hbar_ = nullptr;
    CSkinnedScrollBar* vbar_ = nullptr;
    QWidget* clip_ = nullptr;
    QImage skin_;
    bool busy_ = false;
    int corner_ = 0;
    QPointer<QAbstractScrollArea> target_;
    Qt::ScrollBarPolicy oldPolicy_[2] = {Qt::ScrollBarAsNeeded, Qt::ScrollBarAsNeeded};
    QMetaObject::Connection onTargetGone_;
    ControlTimers timers_;
};

/// Wraps `target` in a frame with skinned bars (see the top of this file) and returns the frame,
/// which goes away with the target. Null for a null target or a skin narrower than 9 pixels.
CSkinnedScrollWnd* AttachSkinnedScrollBars(QAbstractScrollArea* target, const QImage& skin);
