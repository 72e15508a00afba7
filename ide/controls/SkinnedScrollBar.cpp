/*
 * Replaces the scroll bars of a QAbstractScrollArea with bars drawn from a skin image.
 * AttachSkinnedScrollBars puts a frame in the target's place and moves the target into a clip
 * widget inside it; the target's own bars are switched off but still hold the real range and
 * value. SyncBar copies that state into the skinned bars, which derive their layout, hit testing
 * and painting from it. Mouse and timer input travels the other way, as requests through Send to
 * OnScroll, which moves the target's bar and reads it back. The busy_ flag keeps the target's
 * reactions to such changes from re-entering the frame.
 */
#include "SkinnedScrollBar.h"

#include <QAbstractScrollArea>
#include <QLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>
#include <cstdint>

namespace {

/// Copies `cell` of `skin` over `dest` row by row and column by column, the last copies clipped.
void TileBlt(QPainter& p, const SRect& dest, const QImage& skin, const QRect& cell) {
    // An empty cell would make the loops below advance by 0 and never end.
    if (dest.IsEmpty() || cell.isEmpty()) return;
    p.save();
    // This replaces the painter's clip until the restore. A 40-pixel stretch tiled with a 16-pixel
    // cell gets copies at 0, 16 and 32, the last cut off at 40.
    p.setClipRect(dest.ToQRect());
    for (int y = dest.top; y < dest.bottom; y += cell.height())
        for (int x = dest.left; x < dest.right; x += cell.width()) p.drawImage(QPoint(x, y), skin, cell);
    p.restore();
}

}  // namespace

// ---- the bar -----------------------------------------------------------------------------------

CSkinnedScrollBar::CSkinnedScrollBar(Qt::Orientation orientation, QWidget* parent)
    : QWidget(parent), vertical_(orientation == Qt::Vertical), timers_(this) {
    // Without tracking, moves arrive only while a button is held, and the hot look would never
    // appear.
    setMouseTracking(true);
    // Qt no longer clears the background, so the arrows, thumb and tracks have to cover the whole
    // bar between them.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void CSkinnedScrollBar::SetSkinBitmap(const QImage& skin) {
    skin_ = skin.convertToFormat(QImage::Format_RGB32);
    // The skin has nine columns: four for the vertical bar, four for the horizontal one and one
    // for the corner that the frame paints. A skin 144 pixels wide gives cells of 16. Only the
    // bar's thickness is set from this; its length stays.
    cellWidth_ = skin_.width() / 9;
    QRect r = geometry();
    if (vertical_)
        r.setWidth(cellWidth_);
    else
        r.setHeight(cellWidth_);
    setGeometry(r);
    update();
}

void CSkinnedScrollBar::SetScrollInfo(const SScrollInfo& info, unsigned mask, bool redraw) {
    // The mask selects which values are taken over; trackPos is never among them, so a running
    // drag keeps its position.
    if (mask & kScrollInfoRange) {
        info_.min = info.min;
        info_.max = info.max;
    }
    if (mask & kScrollInfoPage) info_.page = info.page;
    if (mask & kScrollInfoPos) info_.pos = info.pos;
    if (redraw) {
        rowThumb_ = kRowNormal;
        update();
    }
}

int CSkinnedScrollBar::LastPosition() const {
    // With max 109 and page 10 the last position is 100. A page of 0 counts as 1, and the 64-bit
    // arithmetic avoids overflow and mixing signed with unsigned.
    return int(std::int64_t(info_.max) - std::int64_t(std::max(info_.page, 1u)) + 1);
}

CSkinnedScrollBar::SGeometry CSkinnedScrollBar::Geometry() const {
    // Computed afresh on each call, so it always matches the current size and scroll values.
    // Example: cell 16, length 200, min 0, max 109, page 10, position 50 give track 168, span 110,
    // range 99, thumb length 10 * 168 / 110 = 15 and thumb start 16 + 50 * 153 / 100 = 92. At
    // position 100 the thumb starts at 169 and ends at 184, just where the second arrow begins.
    SGeometry g;
    g.cell = cellWidth_;
    g.length = vertical_ ? height() : width();
    const int C = g.cell, L = g.length;
    g.track = std::max(0, L - 2 * C);
    // On a bar too short for two full arrows each gets half the length: 10 pixels each at length
    // 20.
    g.arrow = L - 2 * C > 0 ? C : L / 2;
    const std::int64_t span = std::int64_t(info_.max) - info_.min + 1;
    const std::int64_t range = span - 1 - std::int64_t(info_.page);  // R
    // A page that covers the whole range (or more) shows everything: no thumb, and no division
    // by an empty range.
    g.allVisible = range <= -1;
    // A track of 5 pixels or less cannot hold the smallest thumb, which needs 6 pixels for its two
    // 3-pixel caps.
    if (g.allVisible || g.track <= 5) {
        g.thumbLength = 0;
    } else {
        const std::uint64_t t = std::uint64_t(info_.page) * std::uint64_t(g.track) / std::uint64_t(span);
        g.thumbLength = int(std::min<std::uint64_t>(std::max<std::uint64_t>(6, t), std::uint64_t(g.track)));
    }
    if (g.allVisible) {
        // With no thumb the track is split in the middle, so both track parts still have a place.
        g.thumbStart = g.arrow + g.track / 2;
    } else {
        // The value -1 means that no drag is running; during a drag the thumb follows the mouse
        // while pos keeps the last synchronised value.
        const int pos = info_.trackPos != -1 ? info_.trackPos : info_.pos;
        // Positions count from the range's minimum, so a range that does not start at 0 still
        // puts the thumb on the track.
        const std::int64_t offset = std::clamp<std::int64_t>(std::int64_t(pos) - info_.min, 0, range + 1);
        g.thumbStart = g.arrow + int(std::uint64_t(offset) * std::uint64_t(g.track - g.thumbLength) /
                                     std::uint64_t(range + 1));
    }
    return g;
}

SRect CSkinnedScrollBar::GetPartRect(int part) const {
    // Each part starts where the one before it ends, so the five leave no gap and do not overlap.
    // In the example of Geometry they are 0-16, 16-92, 92-107, 107-184 and 184-200.
    const SGeometry g = Geometry();
    int a = 0, b = 0;
    switch (part) {
    case kPartFirstArrow: a = 0, b = g.arrow; break;
    case kPartTrackBefore: a = g.arrow, b = g.thumbStart; break;
    case kPartThumb: a = g.thumbStart, b = g.thumbStart + g.thumbLength; break;
    case kPartTrackAfter: a = g.thumbStart + g.thumbLength, b = g.length - g.arrow; break;
    case kPartSecondArrow: a = g.length - g.arrow, b = g.length; break;
    default: return SRect{};
    }
    return vertical_ ? SRect{0, a, g.cell, b} : SRect{a, 0, b, g.cell};
}

int CSkinnedScrollBar::HitTest(QPoint point) const {
    const int v = Along(point);
    // Only the Along value counts here, and anything past the far end falls to the second arrow.
    // Callers that need the point to be really inside use GetPartRect and Contains.
    if (v < 0) return kPartNone;
    const SGeometry g = Geometry();
    if (v < g.arrow) return kPartFirstArrow;
    if (v < g.thumbStart) return kPartTrackBefore;
    if (v < g.thumbStart + g.thumbLength) return kPartThumb;
    if (v < g.length - g.arrow) return kPartTrackAfter;
    return kPartSecondArrow;
}

int CSkinnedScrollBar::ColumnOf(int part) const {
    // Columns 0-3 belong to the vertical bar and 4-7 to the horizontal one, so the horizontal
    // thumb is in column 6.
    const int base = vertical_ ? 0 : 4;
    switch (part) {
    case kPartFirstArrow: return base;
    case kPartSecondArrow: return base + 1;
    case kPartThumb: return base + 2;
    default: return base + 3;  // tracks
    }
}

QRect CSkinnedScrollBar::Cell(int column, int row) const {
    // The rows step by the cell width: the cells are square.
    return QRect(column * cellWidth_, row * cellWidth_, cellWidth_, cellWidth_);
}

int CSkinnedScrollBar::RowOf(int part) const {
    switch (part) {
    case kPartFirstArrow: return rowFirst_;
    case kPartSecondArrow: return rowSecond_;
    case kPartThumb: return rowThumb_;
    default: return kRowNormal;
    }
}

void CSkinnedScrollBar::Paint(QPainter& p) {
    if (skin_.isNull() || cellWidth_ <= 0) return;
    p.setCompositionMode(QPainter::CompositionMode_Source);
    const int C = cellWidth_;
    for (int part : {int(kPartFirstArrow), int(kPartSecondArrow)}) {
        const SRect r = GetPartRect(part);
        if (r.IsEmpty()) continue;
        const QRect cell = Cell(ColumnOf(part), RowOf(part));
        // An arrow of full size is copied pixel for pixel; on a short bar the cell is squeezed
        // into the smaller rectangle.
        if (r.Width() == C && r.Height() == C)
            p.drawImage(QPoint(r.left, r.top), skin_, cell);
        else
            p.drawImage(r.ToQRect(), skin_, cell);
    }
    // The thumb: 3-pixel caps at both ends, the cell's middle tiled between them.
    const SRect thumb = GetPartRect(kPartThumb);
    // For a thumb from 92 to 107 the caps take 92-95 and 104-107, and the 9 pixels between come
    // from the cell's middle slice. At the minimum length of 6 the caps meet and TileBlt has
    // nothing to do.
    if (!thumb.IsEmpty()) {
        const QRect cell = Cell(ColumnOf(kPartThumb), rowThumb_);
        if (vertical_) {
            p.drawImage(QPoint(thumb.left, thumb.top), skin_, QRect(cell.left(), cell.top(), C, 3));
            p.drawImage(QPoint(thumb.left, thumb.bottom - 3), skin_, QRect(cell.left(), cell.top() + C - 3, C, 3));
            TileBlt(p, SRect{thumb.left, thumb.top + 3, thumb.right, thumb.bottom - 3}, skin_,
                    QRect(cell.left(), cell.top() + 3, C, C - 6));
        } else {
            p.drawImage(QPoint(thumb.left, thumb.top), skin_, QRect(cell.left(), cell.top(), 3, C));
            p.drawImage(QPoint(thumb.right - 3, thumb.top), skin_, QRect(cell.left() + C - 3, cell.top(), 3, C));
            TileBlt(p, SRect{thumb.left + 3, thumb.top, thumb.right - 3, thumb.bottom}, skin_,
                    QRect(cell.left() + 3, cell.top(), C - 6, C));
        }
    }
    const QRect track = Cell(ColumnOf(kPartTrackBefore), kRowNormal);
    TileBlt(p, GetPartRect(kPartTrackBefore), skin_, track);
    TileBlt(p, GetPartRect(kPartTrackAfter), skin_, track);
}

QImage CSkinnedScrollBar::RenderImage() {
    QImage image(size(), QImage::Format_RGB32);
    // Areas that Paint leaves alone, such as the whole image when no skin is set, stay black.
    image.fill(Qt::black);
    QPainter p(&image);
    Paint(p);
    return image;
}

void CSkinnedScrollBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    Paint(p);
}

void CSkinnedScrollBar::resizeEvent(QResizeEvent*) { update(); }

void CSkinnedScrollBar::Send(int code, int position) {
    // The sink runs before Send returns and may change info_ through SetScrollInfo, so callers
    // must not rely on scroll values read before the call.
    if (sink_) sink_(this, code, position);
}

void CSkinnedScrollBar::OnLButtonDown(QPoint point) {
    lastMouse_ = point;
    const int part = HitTest(point);
    if (part == kPartThumb) {
        // A press on the thumb sends nothing yet. The start point and start position are kept so
        // that each later move is measured from them.
        dragging_ = true;
        press_ = point;
        info_.trackPos = info_.pos;
        dragStart_ = info_.pos;
        return;
    }
    if (part == kPartNone) return;
    pressedPart_ = part;
    // The part number itself goes out as the scroll code, so the arrow and track constants must
    // keep the values of the line and page codes that OnScroll switches on.
    Send(part);
    // The press acts at once; holding it repeats after 500 ms and then every 100 ms, see OnTimer.
    timers_.Start(kTimerFirstDelay, 500);
    paused_ = false;
    if (part == kPartFirstArrow) rowFirst_ = kRowPressed;
    if (part == kPartSecondArrow) rowSecond_ = kRowPressed;
    update();
}

void CSkinnedScrollBar::MoveHot(QPoint point) {
    const int part = HitTest(point);
    // Leaving early avoids a repaint for every move within one part. It also means that code which
    // resets a row must reset hotPart_ too, or the hot look would not come back.
    if (part == hotPart_) return;
    const auto setRow = [this](int p, int row) {
        if (p == kPartFirstArrow) rowFirst_ = row;
        if (p == kPartSecondArrow) rowSecond_ = row;
        if (p == kPartThumb) rowThumb_ = row;
    };
    setRow(hotPart_, kRowNormal);
    setRow(part, kRowHot);  // tracks have no hot look
    hotPart_ = part;
    update();
}

void CSkinnedScrollBar::OnMouseMove(QPoint point) {
    lastMouse_ = point;
    if (dragging_) {
        const SGeometry g = Geometry();
        int thumb = 0;
        if (g.track > 5) {
            const std::int64_t span = std::int64_t(info_.max) - info_.min + 1;
            // The same thumb length as in Geometry, needed to know how many pixels the thumb can
            // travel.
            thumb = int(std::max<std::int64_t>(6, span > 0 ? std::int64_t(info_.page) * g.track / span : 0));
        }
        const std::int64_t d = Along(point) - Along(press_);
        const std::int64_t steps = std::int64_t(info_.max) - info_.min - std::int64_t(info_.page) + 1;
        // Converts pixels to positions. With track 168, thumb 15 and 100 steps, a move of 30
        // pixels gives 30 * 100 / 153 = 19, so a drag begun at 50 arrives at 69. Measuring from
        // the press point keeps rounding errors from adding up. When the thumb fills the track
        // there is no travel, and the test prevents a division by zero.
        std::int64_t moved = g.track != thumb ? d * steps / (g.track - thumb) : 0;
        moved += dragStart_;
        // The last position a page can reach: max - page + 1 (counted from the range's minimum).
        const std::int64_t last = std::int64_t(info_.min) + steps;
        if (moved < info_.min)
            moved = info_.min;
        else if (moved > last)
            moved = last;
        // Several pixels can map to one position; a request goes out only when the position
        // changes.
        if (moved == info_.trackPos) return;
        info_.trackPos = int(moved);
        rowThumb_ = kRowPressed;
        update();
        Send(kScrollThumbTrack, info_.trackPos);
        return;
    }
    if (pressedPart_ == kPartNone) {
        MoveHot(point);
        return;
    }
    // Sliding off the pressed part pauses the repeat without stopping the timer, so sliding back
    // resumes it.
    paused_ = !GetPartRect(pressedPart_).Contains(point);
    const int row = paused_ ? kRowNormal : kRowPressed;
    if (pressedPart_ == kPartFirstArrow && rowFirst_ != row) rowFirst_ = row, update();
    if (pressedPart_ == kPartSecondArrow && rowSecond_ != row) rowSecond_ = row, update();
}

// The point (-1, -1) lies in no part: it clears the hot look, or pauses a held arrow or track.
void CSkinnedScrollBar::OnMouseLeave() { OnMouseMove(QPoint(-1, -1)); }

void CSkinnedScrollBar::OnLButtonUp(QPoint point) {
    lastMouse_ = point;
    if (dragging_) {
        dragging_ = false;
        // The position must be sent before trackPos is reset, or -1 would go out. By the time of
        // the reset the sink has had its chance to update pos, from which the thumb is placed
        // again and hit-tested below.
        Send(kScrollThumbPosition, info_.trackPos);
        info_.trackPos = -1;
        const bool over = HitTest(point) == kPartThumb;
        rowThumb_ = over ? kRowHot : kRowNormal;
        // What lies under the mouse is found again at its next move.
        hotPart_ = over ? int(kPartThumb) : int(kPartNone);
        update();
        return;
    }
    if (pressedPart_ == kPartNone) return;
    // Only one of the two timers is in use at a time, and repeating_ tells which.
    if (repeating_) {
        timers_.Stop(kTimerRepeat);
        repeating_ = false;
    } else {
        timers_.Stop(kTimerFirstDelay);
    }
    if (pressedPart_ == kPartFirstArrow) rowFirst_ = kRowNormal;
    if (pressedPart_ == kPartSecondArrow) rowSecond_ = kRowNormal;
    pressedPart_ = kPartNone;
    // Forgetting the hot part lets the next move highlight the part under the mouse even if it is
    // the same one as before.
    hotPart_ = kPartNone;
    update();
}

void CSkinnedScrollBar::OnTimer(int id) {
    if (id == kTimerFirstDelay) {
        // The first tick swaps the timers and then carries on below, so it already sends a request
        // itself.
        repeating_ = true;
        timers_.Stop(kTimerFirstDelay);
        timers_.Start(kTimerRepeat, 100);
    } else if (id != kTimerRepeat) {
        return;
    }
    if (paused_) return;
    switch (pressedPart_) {
    case kPartFirstArrow:
        if (info_.pos <= info_.min)
            timers_.Stop(kTimerRepeat);
        else
            Send(kScrollLineUp);
        break;
    case kPartSecondArrow:
        // The position never passes max - page + 1, so that is where the repeat ends.
        if (info_.pos >= LastPosition())
            timers_.Stop(kTimerRepeat);
        else
            Send(kScrollLineDown);
        break;
    // In the example of Geometry, holding the mouse at 150 pages from 50 to 60, 70 and 80, where
    // the thumb covers 138-153 and the repeat ends.
    case kPartTrackBefore:
    case kPartTrackAfter:
        // Paging stops once the thumb is under the mouse, and also once a page has carried it
        // past the mouse: the mouse no longer lies on the side it pages towards.
        if (HitTest(lastMouse_) != pressedPart_)
            timers_.Stop(kTimerRepeat);
        else
            Send(pressedPart_);
        break;
    default: break;
    }
}

void CSkinnedScrollBar::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) OnLButtonDown(event->position().toPoint());
}

void CSkinnedScrollBar::mouseMoveEvent(QMouseEvent* event) { OnMouseMove(event->position().toPoint()); }

void CSkinnedScrollBar::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) OnLButtonUp(event->position().toPoint());
}

// A double click does nothing beyond what its first click did.
void CSkinnedScrollBar::mouseDoubleClickEvent(QMouseEvent*) {}

void CSkinnedScrollBar::leaveEvent(QEvent*) { OnMouseLeave(); }

void CSkinnedScrollBar::timerEvent(QTimerEvent* event) {
    // Qt reports its own timer number; IdOf translates it to the id that OnTimer compares, and a
    // negative result is ignored.
    const int id = timers_.IdOf(event->timerId());
    if (id >= 0) OnTimer(id);
}

// ---- the frame ---------------------------------------------------------------------------------

CSkinnedScrollWnd::CSkinnedScrollWnd(QAbstractScrollArea* target, const QImage& skin)
    : QFrame(target->parentWidget()), cell_(skin.width() / 9), skin_(skin), target_(target), timers_(this) {
    setObjectName(QStringLiteral("SkinnedScrollBarFrame"));
}

// The target is a descendant of this frame and is destroyed with it. Without the disconnect its
// destroyed signal would call into a frame already half torn down.
CSkinnedScrollWnd::~CSkinnedScrollWnd() { QObject::disconnect(onTargetGone_); }

QAbstractScrollArea* CSkinnedScrollWnd::Target() const { return target_; }

QScrollBar* CSkinnedScrollWnd::TargetBar(Qt::Orientation orientation) const {
    if (!target_) return nullptr;
    return orientation == Qt::Vertical ? target_->verticalScrollBar() : target_->horizontalScrollBar();
}

bool CSkinnedScrollWnd::TargetHasBar(Qt::Orientation orientation) const {
    const QScrollBar* bar = TargetBar(orientation);
    if (!bar) return false;
    // The target's present policies are always off, set by AttachSkinnedScrollBars, so the ones
    // saved there decide. An as-needed bar counts as present when its range is not empty.
    switch (oldPolicy_[orientation == Qt::Vertical ? 1 : 0]) {
    case Qt::ScrollBarAlwaysOn: return true;
    case Qt::ScrollBarAlwaysOff: return false;
    default: return bar->maximum() > bar->minimum();
    }
}

void CSkinnedScrollWnd::LayoutBars() {
    // Resizing the target can change its ranges, and the rangeChanged handler would call this
    // method again if the flag were not set.
    busy_ = true;
    const QRect cr = contentsRect();
    const bool v = TargetHasBar(Qt::Vertical), h = TargetHasBar(Qt::Horizontal);
    const bool left = target_ && target_->layoutDirection() == Qt::RightToLeft;
    const int C = cell_;
    // For contents of 200x100 with both bars and a cell of 16 the client area is 184x84, the
    // vertical bar stands at x 184, the horizontal one at y 84, and the 16x16 corner is left over.
    // In a right-to-left layout the vertical bar moves to x 0 and the client area to x 16.
    const int clientW = std::max(0, cr.width() - (v ? C : 0));
    const int clientH = std::max(0, cr.height() - (h ? C : 0));
    const int clientX = cr.left() + (left && v ? C : 0);
    vbar_->setGeometry(left ? cr.left() : cr.left() + clientW, cr.top(), C, clientH);
    vbar_->setVisible(v);
    hbar_->setGeometry(clientX, cr.top() + clientH, clientW, C);
    hbar_->setVisible(h);
    corner_ = v && h ? (left ? 1 : 2) : 0;
    clip_->setGeometry(clientX, cr.top(), clientW, clientH);
    // Coordinates are relative to clip_, the target's parent, hence 0, 0.
    if (target_) target_->setGeometry(0, 0, clientW, clientH);
    busy_ = false;
    update();
}

void CSkinnedScrollWnd::SyncBar(CSkinnedScrollBar* bar, bool redraw) {
    const QScrollBar* source = TargetBar(bar->IsVertical() ? Qt::Vertical : Qt::Horizontal);
    if (!source) return;
    SScrollInfo info;
    info.min = source->minimum();
    info.page = unsigned(std::max(0, source->pageStep()));
    // Qt's maximum is the last value, while the skinned bar's max also includes the final page:
    // maximum 100 with page 10 becomes 109, and LastPosition leads back to 100.
    info.max = int(std::int64_t(source->maximum()) + source->pageStep() - 1);
    info.pos = source->value();
    const SScrollInfo now = bar->GetScrollInfo();
    // An unneeded update would repaint the bar and reset its thumb to the normal row at every
    // poll.
    if (now.min != info.min || now.max != info.max || now.page != info.page || now.pos != info.pos)
        bar->SetScrollInfo(info, kScrollInfoRange | kScrollInfoPage | kScrollInfoPos, redraw);
    bar->setEnabled(unsigned(info.max) >= info.page);
}

void CSkinnedScrollWnd::SyncBars() {
    SyncBar(hbar_, true);
    SyncBar(vbar_, true);
}

void CSkinnedScrollWnd::OnScroll(CSkinnedScrollBar* bar, int code, int position) {
    QScrollBar* target = TargetBar(bar->IsVertical() ? Qt::Vertical : Qt::Horizontal);
    if (!target) return;
    busy_ = true;
    switch (code) {
    case kScrollLineUp: target->triggerAction(QAbstractSlider::SliderSingleStepSub); break;
    case kScrollLineDown: target->triggerAction(QAbstractSlider::SliderSingleStepAdd); break;
    case kScrollPageUp: target->triggerAction(QAbstractSlider::SliderPageStepSub); break;
    case kScrollPageDown: target->triggerAction(QAbstractSlider::SliderPageStepAdd); break;
    // With tracking switched off on the target's bar, setSliderPosition leaves its value alone;
    // the setValue at the end of the drag then brings it up to date.
    case kScrollThumbTrack: target->setSliderPosition(position); break;
    case kScrollThumbPosition: target->setValue(position); break;
    default: break;
    }
    busy_ = false;
    // While the thumb is dragged the bar shows its own track position; the target is read again
    // once the drag ends.
    if (code != kScrollThumbTrack) SyncBar(bar, true);
}

void CSkinnedScrollWnd::OnTimer(int id) {
    // Bars being dragged are passed over, since a synchronisation would take the pressed look off
    // the thumb.
    if (id != kTimerPoll) return;
    // Catches scrolling the target does on its own: keys, the wheel, new content.
    for (CSkinnedScrollBar* bar : {hbar_, vbar_})
        if (!bar->isHidden() && !bar->IsDragging()) SyncBar(bar, true);
}

void CSkinnedScrollWnd::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    // The corner cells are in the skin's ninth column: row 0 for a corner at the right, row 1 for
    // one at the left.
    if (corner_ == 0 || skin_.isNull()) return;
    const QRect cr = contentsRect();
    const int C = cell_;
    QPainter p(this);
    if (corner_ == 1)
        p.drawImage(QPoint(cr.left(), cr.top() + cr.height() - C), skin_, QRect(8 * C, C, C, C));
    else
        p.drawImage(QPoint(cr.left() + cr.width() - C, cr.top() + cr.height() - C), skin_, QRect(8 * C, 0, C, C));
}

void CSkinnedScrollWnd::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    // Null until AttachSkinnedScrollBars has created the children; before that there is nothing to
    // lay out.
    if (clip_) LayoutBars();
}

void CSkinnedScrollWnd::timerEvent(QTimerEvent* event) {
    const int id = timers_.IdOf(event->timerId());
    if (id >= 0) OnTimer(id);
}

bool CSkinnedScrollWnd::eventFilter(QObject* watched, QEvent* event) {
    // The target sends events while it is being destroyed too (hiding its children): the type is
    // looked at first, so that the half-destroyed target is never touched.
    const QEvent::Type type = event->type();
    if (type != QEvent::Paint && type != QEvent::LayoutDirectionChange) return false;
    // Events caused by the frame's own work are left out, as OnScroll and LayoutBars handle their
    // results themselves.
    if (busy_ || !target_) return false;
    if (type == QEvent::Paint)
        SyncBars();  // the target repaints after it scrolled: its bars' state is read then
    else if (watched == target_)
        LayoutBars();
    return false;
}

CSkinnedScrollWnd* AttachSkinnedScrollBars(QAbstractScrollArea* target, const QImage& skin) {
    // A skin narrower than nine pixels would give a cell width of 0. On a null result the target
    // has not been touched.
    if (!target || skin.width() < 9 || skin.height() < 3) return nullptr;
    QWidget* parent = target->parentWidget();
    const QRect placed = target->geometry();
    // Asks whether the target was hidden explicitly, so one whose parent window is not shown yet
    // still counts as visible.
    const bool visible = !target->isHidden();
    auto* frame = new CSkinnedScrollWnd(target, skin);
    SetControlId(frame, ControlId(target));
    // The target's border moves to the frame, around the bars.
    frame->setFrameStyle(target->frameStyle());
    frame->setLineWidth(target->lineWidth());
    frame->setMidLineWidth(target->midLineWidth());
    target->setFrameStyle(QFrame::NoFrame);
    frame->setGeometry(placed);
    // replaceWidget hands back the layout item of the replaced widget, which the caller must
    // delete; the widget itself is unaffected. The result is null if the target was not in the
    // layout.
    if (parent && parent->layout()) delete parent->layout()->replaceWidget(target, frame);

    frame->clip_ = new QWidget(frame);
    frame->clip_->setObjectName(QStringLiteral("LIMIT"));
    SetControlId(frame->clip_, CSkinnedScrollWnd::kClipId);
    frame->hbar_ = new CSkinnedScrollBar(Qt::Horizontal, frame);
    frame->vbar_ = new CSkinnedScrollBar(Qt::Vertical, frame);
    SetControlId(frame->hbar_, CSkinnedScrollWnd::kHorizontalBarId);
    SetControlId(frame->vbar_, CSkinnedScrollWnd::kVerticalBarId);
    for (CSkinnedScrollBar* bar : {frame->hbar_, frame->vbar_}) {
        bar->hide();
        bar->SetSkinBitmap(skin);
        // The raw frame pointer is usable here because the bars are the frame's children and do
        // not outlive it.
        bar->SetRequestSink([frame](CSkinnedScrollBar* b, int code, int pos) { frame->OnScroll(b, code, pos); });
    }

    // Must be read before the policies are overwritten just below, as TargetHasBar depends on
    // them.
    frame->oldPolicy_[0] = target->horizontalScrollBarPolicy();
    frame->oldPolicy_[1] = target->verticalScrollBarPolicy();
    target->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    target->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    target->setParent(frame->clip_);
    // setParent hides a widget, so it has to be shown again; whether it can be seen now depends on
    // the frame.
    target->show();
    // Layout direction changes are taken from the target itself, while repaints of the scrolled
    // content arrive at its viewport.
    target->installEventFilter(frame);
    target->viewport()->installEventFilter(frame);
    for (QScrollBar* bar : {target->horizontalScrollBar(), target->verticalScrollBar()})
        QObject::connect(bar, &QScrollBar::rangeChanged, frame, [frame] {
            if (frame->busy_) return;
            frame->LayoutBars();
            frame->SyncBars();
        });
    // The frame goes with its target; it is deleted once the target's own deletion is over.
    frame->onTargetGone_ = QObject::connect(target, &QObject::destroyed, frame, [frame] {
        frame->hide();
        frame->deleteLater();
    });
    frame->setVisible(visible);
    // The layout comes before the synchronisation because it resizes the target, which can change
    // the ranges and page sizes that SyncBars reads.
    frame->LayoutBars();
    frame->SyncBars();
    frame->timers_.Start(CSkinnedScrollWnd::kTimerPoll, 500);
    return frame;
}
