// Skinned scroll bars: geometry, the cells each part is drawn from, repeats, dragging, and the
// frame that mirrors a scrollable widget.
#include "ControlsTestSupport.h"
#include "SkinnedScrollBar.h"

#include <gtest/gtest.h>

#include <QAbstractScrollArea>
#include <QPointer>
#include <QScrollBar>
#include <QVBoxLayout>

#include <string>
#include <vector>

namespace {

constexpr int C = 16;

/// Each cell of the generated skin has a colour of its own; the thumb cells also mark their
/// 3-pixel caps (band 1 at the top or left, band 2 at the bottom or right).
ColorRef SkinColour(int column, int row, int band = 0) {
    return RgbColor(20 + column * 25, 40 + row * 70, 30 + band * 90);
}

QImage MakeSkin() {
    QImage skin(9 * C, 3 * C, QImage::Format_RGB32);
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 9; ++column)
            for (int y = 0; y < C; ++y)
                for (int x = 0; x < C; ++x) {
                    int band = 0;
                    const int along = column == 2 ? y : column == 6 ? x : -1;
                    if (along >= 0) band = along < 3 ? 1 : along >= C - 3 ? 2 : 0;
                    skin.setPixel(column * C + x, row * C + y, ToQColor(SkinColour(column, row, band)).rgb());
                }
    return skin;
}

struct Bar : WithTestApp {
    CSkinnedScrollBar bar;
    std::vector<std::string> requests;
    explicit Bar(Qt::Orientation o, int length, SScrollInfo info) : bar(o) {
        bar.SetSkinBitmap(MakeSkin());
        if (o == Qt::Vertical)
            bar.resize(C, length);
        else
            bar.resize(length, C);
        bar.SetScrollInfo(info, kScrollInfoAll, false);
        // Stands for the target: line requests move one step, page requests one page.
        bar.SetRequestSink([this](CSkinnedScrollBar* b, int code, int pos) {
            requests.push_back(std::to_string(code) + (code >= kScrollThumbPosition ? ":" + std::to_string(pos) : ""));
            SScrollInfo now = b->GetScrollInfo();
            const int last = now.max - int(now.page) + 1;
            if (code == kScrollLineUp) now.pos = std::max(now.min, now.pos - 1);
            if (code == kScrollLineDown) now.pos = std::min(last, now.pos + 1);
            if (code == kScrollPageUp) now.pos = std::max(now.min, now.pos - int(now.page));
            if (code == kScrollPageDown) now.pos = std::min(last, now.pos + int(now.page));
            if (code <= kScrollPageDown) b->SetScrollInfo(now, kScrollInfoPos, true);
        });
    }
};

SScrollInfo Info(int min, int max, unsigned page, int pos) {
    SScrollInfo i;
    i.min = min, i.max = max, i.page = page, i.pos = pos;
    return i;
}

TEST(SkinnedScrollBar, GeometryTable) {
    struct Case {
        const char* name;
        int length;
        SScrollInfo info;
        int track, arrow, thumb, start;
    };
    const Case cases[] = {
        {"half a page", 100, Info(0, 99, 50, 0), 68, 16, 34, 16},
        {"at the end", 100, Info(0, 99, 50, 50), 68, 16, 34, 50},
        {"a short page keeps 6 pixels", 100, Info(0, 99, 1, 0), 68, 16, 6, 16},
        {"everything visible", 100, Info(0, 9, 10, 0), 68, 16, 0, 50},
        {"shorter than two cells", 20, Info(0, 99, 50, 0), 0, 10, 0, 10},
        {"a 5-pixel track has no thumb", 37, Info(0, 99, 50, 25), 5, 16, 0, 18},
        {"a 6-pixel track has a 6-pixel thumb", 38, Info(0, 99, 50, 25), 6, 16, 6, 16},
        // Mended cases: a range not starting at 0, and a page larger than an empty range.
        {"range from 10", 100, Info(10, 109, 50, 60), 68, 16, 34, 50},
        {"page beyond an empty range", 100, Info(0, -1, 5, 0), 68, 16, 0, 50},
    };
    for (Qt::Orientation o : {Qt::Vertical, Qt::Horizontal})
        for (const Case& c : cases) {
            Bar b(o, c.length, c.info);
            const auto g = b.bar.Geometry();
            const std::string name = std::string(c.name) + (o == Qt::Vertical ? " (vertical)" : " (horizontal)");
            EXPECT_EQ(g.track, c.track) << name;
            EXPECT_EQ(g.arrow, c.arrow) << name;
            EXPECT_EQ(g.thumbLength, c.thumb) << name;
            EXPECT_EQ(g.thumbStart, c.start) << name;
            // Every part lies inside the bar, in order, and the parts cover it.
            int at = 0;
            for (int part : {CSkinnedScrollBar::kPartFirstArrow, CSkinnedScrollBar::kPartTrackBefore,
                             CSkinnedScrollBar::kPartThumb, CSkinnedScrollBar::kPartTrackAfter,
                             CSkinnedScrollBar::kPartSecondArrow}) {
                const SRect r = b.bar.GetPartRect(part);
                const int a = o == Qt::Vertical ? r.top : r.left, e = o == Qt::Vertical ? r.bottom : r.right;
                EXPECT_EQ(a, at) << name << " part " << part;
                EXPECT_GE(e, a) << name << " part " << part;
                at = e;
                EXPECT_EQ(o == Qt::Vertical ? r.Width() : r.Height(), C) << name;
            }
            EXPECT_EQ(at, c.length) << name;
        }
}

TEST(SkinnedScrollBar, HitTestAlongTheAxis) {
    Bar b(Qt::Vertical, 100, Info(0, 99, 50, 0));
    const struct {
        int y, part;
    } cases[] = {{-1, -1}, {0, 0}, {15, 0}, {16, 5}, {49, 5}, {50, 3}, {83, 3}, {84, 1}, {99, 1}, {150, 1}};
    for (const auto& c : cases) EXPECT_EQ(b.bar.HitTest(QPoint(5, c.y)), c.part) << "y " << c.y;
    b.bar.SetScrollInfo(Info(0, 99, 50, 50), kScrollInfoPos, false);
    EXPECT_EQ(b.bar.HitTest(QPoint(5, 30)), CSkinnedScrollBar::kPartTrackBefore);
}

/// The skin colour drawn at a point of the bar.
ColorRef At(CSkinnedScrollBar& bar, int along, int across = C / 2) {
    const QImage image = bar.RenderImage();
    return bar.IsVertical() ? PixelAt(image, across, along) : PixelAt(image, along, across);
}

TEST(SkinnedScrollBar, EachPartDrawsItsCellInItsRow) {
    for (Qt::Orientation o : {Qt::Vertical, Qt::Horizontal}) {
        const int base = o == Qt::Vertical ? 0 : 4;
        Bar b(o, 100, Info(0, 99, 50, 0));
        const auto pt = [&](int along) { return o == Qt::Vertical ? QPoint(8, along) : QPoint(along, 8); };
        // Normal: arrows, thumb with its caps, tracks.
        EXPECT_EQ(At(b.bar, 8), SkinColour(base, 0));
        EXPECT_EQ(At(b.bar, 92), SkinColour(base + 1, 0));
        EXPECT_EQ(At(b.bar, 16), SkinColour(base + 2, 0, 1));
        EXPECT_EQ(At(b.bar, 18), SkinColour(base + 2, 0, 1));
        EXPECT_EQ(At(b.bar, 19), SkinColour(base + 2, 0, 0));
        EXPECT_EQ(At(b.bar, 46), SkinColour(base + 2, 0, 0));
        EXPECT_EQ(At(b.bar, 47), SkinColour(base + 2, 0, 2));
        EXPECT_EQ(At(b.bar, 49), SkinColour(base + 2, 0, 2));
        EXPECT_EQ(At(b.bar, 60), SkinColour(base + 3, 0));
        // Hot: the part under the mouse; tracks have no hot look.
        b.bar.OnMouseMove(pt(5));
        EXPECT_EQ(At(b.bar, 8), SkinColour(base, 1));
        b.bar.OnMouseMove(pt(30));
        EXPECT_EQ(At(b.bar, 8), SkinColour(base, 0));
        EXPECT_EQ(At(b.bar, 30), SkinColour(base + 2, 1));
        b.bar.OnMouseMove(pt(60));
        EXPECT_EQ(At(b.bar, 30), SkinColour(base + 2, 0));
        EXPECT_EQ(At(b.bar, 60), SkinColour(base + 3, 0));
        // Pressed: an arrow held down, normal again while the mouse is off it.
        b.bar.OnLButtonDown(pt(95));
        EXPECT_EQ(At(b.bar, 92), SkinColour(base + 1, 2));
        b.bar.OnMouseMove(pt(60));
        EXPECT_TRUE(b.bar.IsPaused());
        EXPECT_EQ(At(b.bar, 92), SkinColour(base + 1, 0));
        b.bar.OnMouseMove(pt(95));
        EXPECT_EQ(At(b.bar, 92), SkinColour(base + 1, 2));
        b.bar.OnLButtonUp(pt(95));
        EXPECT_EQ(At(b.bar, 92), SkinColour(base + 1, 0));
        // A dragged thumb shows the pressed row.
        b.bar.OnLButtonDown(pt(20));
        b.bar.OnMouseMove(pt(30));
        EXPECT_EQ(At(b.bar, 40), SkinColour(base + 2, 2));
        b.bar.OnLButtonUp(pt(300));
    }
    // Arrows shorter than a cell are stretched from it.
    Bar s(Qt::Vertical, 20, Info(0, 99, 50, 0));
    EXPECT_EQ(At(s.bar, 0), SkinColour(0, 0));
    EXPECT_EQ(At(s.bar, 19), SkinColour(1, 0));
}

TEST(SkinnedScrollBar, ArrowRepeatsThroughTheTickSeam) {
    ControlTimers::SetManualTicks(true);
    Bar b(Qt::Vertical, 100, Info(0, 13, 10, 0));  // positions 0..4
    const ControlTimers& t = b.bar.Timers();
    b.bar.OnLButtonDown(QPoint(8, 95));
    EXPECT_EQ(b.requests, (std::vector<std::string>{"1"}));  // one request at once
    EXPECT_EQ(t.Interval(CSkinnedScrollBar::kTimerFirstDelay), 500);
    b.bar.OnTimer(CSkinnedScrollBar::kTimerFirstDelay);  // after 500 ms: the next one, then every 100 ms
    EXPECT_FALSE(t.IsRunning(CSkinnedScrollBar::kTimerFirstDelay));
    EXPECT_EQ(t.Interval(CSkinnedScrollBar::kTimerRepeat), 100);
    EXPECT_EQ(b.requests.size(), 2u);
    b.bar.OnMouseMove(QPoint(8, 50));  // off the arrow: paused
    b.bar.OnTimer(CSkinnedScrollBar::kTimerRepeat);
    EXPECT_EQ(b.requests.size(), 2u);
    EXPECT_TRUE(t.IsRunning(CSkinnedScrollBar::kTimerRepeat));
    b.bar.OnMouseMove(QPoint(8, 95));
    for (int i = 0; i < 5; ++i) b.bar.OnTimer(CSkinnedScrollBar::kTimerRepeat);
    // Position 4 is the last a page of 10 can reach in 0..13: the repeat ends there.
    EXPECT_EQ(b.bar.GetScrollInfo().pos, 4);
    EXPECT_EQ(b.requests.size(), 4u);
    EXPECT_FALSE(t.IsRunning(CSkinnedScrollBar::kTimerRepeat));
    b.bar.OnLButtonUp(QPoint(8, 95));
    // The first arrow stops at the minimum; a release stops the repeat.
    b.requests.clear();
    b.bar.OnLButtonDown(QPoint(8, 3));
    b.bar.OnTimer(CSkinnedScrollBar::kTimerFirstDelay);
    b.bar.OnLButtonUp(QPoint(8, 3));
    EXPECT_FALSE(t.IsRunning(CSkinnedScrollBar::kTimerRepeat));
    EXPECT_FALSE(t.IsRunning(CSkinnedScrollBar::kTimerFirstDelay));
    EXPECT_EQ(b.requests, (std::vector<std::string>{"0", "0"}));
    EXPECT_EQ(b.bar.GetScrollInfo().pos, 2);
    ControlTimers::SetManualTicks(false);
}

TEST(SkinnedScrollBar, PagingStopsWhenTheThumbArrivesUnderTheMouse) {
    ControlTimers::SetManualTicks(true);
    // A 6-pixel thumb on a 68-pixel track, 62 pixels for 90 positions, 10 a page.
    for (const auto& [mouse, stop] : {std::pair{66, 70}, std::pair{70, 80}}) {
        Bar b(Qt::Vertical, 100, Info(0, 99, 10, 0));
        b.bar.OnLButtonDown(QPoint(8, mouse));
        EXPECT_EQ(b.requests, (std::vector<std::string>{"3"}));
        b.bar.OnTimer(CSkinnedScrollBar::kTimerFirstDelay);
        for (int i = 0; i < 20; ++i) b.bar.OnTimer(CSkinnedScrollBar::kTimerRepeat);
        EXPECT_FALSE(b.bar.Timers().IsRunning(CSkinnedScrollBar::kTimerRepeat)) << mouse;
        // At 66 the thumb [64,70) arrives under the mouse; at 70 the page to 80 carries it past
        // ([71,77)), and paging stops there rather than running on to the end.
        EXPECT_EQ(b.bar.GetScrollInfo().pos, stop) << mouse;
        b.bar.OnLButtonUp(QPoint(8, mouse));
    }
    ControlTimers::SetManualTicks(false);
}

TEST(SkinnedScrollBar, DraggingTheThumb) {
    Bar b(Qt::Vertical, 100, Info(0, 99, 50, 0));  // thumb [16,50), 34 pixels per 50 positions
    b.bar.OnLButtonDown(QPoint(8, 20));
    EXPECT_TRUE(b.bar.IsDragging());
    b.bar.OnMouseMove(QPoint(8, 30));   // 10 pixels: 10 x 50 / 34 = 14
    b.bar.OnMouseMove(QPoint(8, 30));   // no change: nothing sent
    b.bar.OnMouseMove(QPoint(8, 200));  // past the end: the last position
    b.bar.OnMouseMove(QPoint(8, -50));  // before the start: the first
    b.bar.OnLButtonUp(QPoint(8, -50));
    EXPECT_EQ(b.requests, (std::vector<std::string>{"5:14", "5:50", "5:0", "4:0"}));
    EXPECT_EQ(b.bar.GetScrollInfo().trackPos, -1);
    EXPECT_FALSE(b.bar.IsDragging());
    // Positions above 65,535 travel whole.
    Bar big(Qt::Vertical, 100, Info(0, 199999, 100000, 0));
    big.bar.OnLButtonDown(QPoint(8, 20));
    big.bar.OnMouseMove(QPoint(8, 50));  // 30 pixels x 100,000 positions / 34 pixels
    EXPECT_EQ(big.requests, (std::vector<std::string>{"5:88235"}));
    // A double click does no more than its first click.
    SendMouse(&b.bar, QEvent::MouseButtonDblClick, QPoint(8, 95), Qt::LeftButton, Qt::LeftButton);
    EXPECT_EQ(b.requests.size(), 4u);
    EXPECT_EQ(b.bar.PressedPart(), CSkinnedScrollBar::kPartNone);
}

/// A scroll area whose ranges the test sets by hand.
class ManualArea : public QAbstractScrollArea {
public:
    using QAbstractScrollArea::QAbstractScrollArea;
};

struct Framed : WithTestApp {
    QWidget host;
    QVBoxLayout* layout;
    ManualArea* target;
    CSkinnedScrollWnd* frame = nullptr;
    Framed(int vmax, int hmax) {
        ControlTimers::SetManualTicks(true);
        layout = new QVBoxLayout(&host);
        layout->setContentsMargins(0, 0, 0, 0);
        target = new ManualArea(&host);
        target->setFrameStyle(QFrame::Box | QFrame::Plain);
        target->setLineWidth(1);
        SetControlId(target, 42);
        layout->addWidget(target);
        host.resize(200, 150);
        target->verticalScrollBar()->setRange(0, vmax);
        target->verticalScrollBar()->setPageStep(10);
        target->horizontalScrollBar()->setRange(0, hmax);
        target->horizontalScrollBar()->setPageStep(20);
        frame = AttachSkinnedScrollBars(target, MakeSkin());
        host.show();
    }
    ~Framed() { ControlTimers::SetManualTicks(false); }
};

TEST(SkinnedScrollFrame, AttachingWrapsTheTarget) {
    Framed f(90, 0);
    ASSERT_NE(f.frame, nullptr);
    EXPECT_EQ(f.frame->objectName(), "SkinnedScrollBarFrame");
    EXPECT_EQ(ControlId(f.frame), 42);
    EXPECT_EQ(f.layout->indexOf(f.frame), 0);
    EXPECT_EQ(f.layout->indexOf(f.target), -1);
    EXPECT_EQ(f.frame->geometry(), QRect(0, 0, 200, 150));
    EXPECT_EQ(f.target->parentWidget(), f.frame->ClipWindow());
    EXPECT_EQ(f.frame->ClipWindow()->objectName(), "LIMIT");
    EXPECT_EQ(ControlId(f.frame->ClipWindow()), 200);
    EXPECT_EQ(ControlId(f.frame->HorizontalBar()), 100);
    EXPECT_EQ(ControlId(f.frame->VerticalBar()), 101);
    // The border moved to the frame; the target's own bars never show.
    EXPECT_EQ(f.target->frameStyle(), int(QFrame::NoFrame));
    EXPECT_EQ(f.frame->frameStyle(), int(QFrame::Box | QFrame::Plain));
    EXPECT_EQ(f.target->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    // Only a vertical bar: no corner, the clip gives the whole height to the target.
    EXPECT_TRUE(f.frame->VerticalBar()->isVisible());
    EXPECT_FALSE(f.frame->HorizontalBar()->isVisible());
    EXPECT_EQ(f.frame->Corner(), 0);
    EXPECT_EQ(f.frame->VerticalBar()->geometry(), QRect(183, 1, 16, 148));
    EXPECT_EQ(f.frame->ClipWindow()->geometry(), QRect(1, 1, 182, 148));
    EXPECT_EQ(f.target->geometry(), QRect(0, 0, 182, 148));
    // The bar mirrors the target: the range includes the page.
    const SScrollInfo info = f.frame->VerticalBar()->GetScrollInfo();
    EXPECT_EQ(info.max, 99);
    EXPECT_EQ(info.page, 10u);
    EXPECT_TRUE(f.frame->VerticalBar()->isEnabled());
    // New content that needs a horizontal bar: both bars and the size box.
    f.target->horizontalScrollBar()->setRange(0, 50);
    EXPECT_TRUE(f.frame->HorizontalBar()->isVisible());
    EXPECT_EQ(f.frame->Corner(), 2);
    EXPECT_EQ(f.frame->VerticalBar()->geometry(), QRect(183, 1, 16, 132));
    EXPECT_EQ(f.frame->HorizontalBar()->geometry(), QRect(1, 133, 182, 16));
    EXPECT_EQ(f.target->geometry(), QRect(0, 0, 182, 132));
    const QImage picture = f.frame->grab().toImage();
    EXPECT_EQ(PixelAt(picture, 190, 140), SkinColour(8, 0));
    // The size box sits at the bottom left when the bars are on the left.
    f.target->setLayoutDirection(Qt::RightToLeft);
    EXPECT_EQ(f.frame->Corner(), 1);
    EXPECT_EQ(f.frame->VerticalBar()->geometry(), QRect(1, 1, 16, 132));
    EXPECT_EQ(f.frame->HorizontalBar()->geometry(), QRect(17, 133, 182, 16));
    EXPECT_EQ(PixelAt(f.frame->grab().toImage(), 8, 140), SkinColour(8, 1));
}

TEST(SkinnedScrollFrame, RequestsReachTheTargetAndTheBarsFollowIt) {
    Framed f(90, 0);
    CSkinnedScrollBar* bar = f.frame->VerticalBar();
    QScrollBar* own = f.target->verticalScrollBar();
    const int bottom = bar->height() - 5;
    bar->OnLButtonDown(QPoint(8, bottom));
    EXPECT_EQ(own->value(), 1);
    EXPECT_EQ(bar->GetScrollInfo().pos, 1);
    bar->OnLButtonUp(QPoint(8, bottom));
    bar->OnLButtonDown(QPoint(8, bottom - 20));  // the track after the thumb: a page
    EXPECT_EQ(own->value(), 11);
    EXPECT_EQ(bar->GetScrollInfo().pos, 11);
    bar->OnLButtonUp(QPoint(8, bottom - 20));
    // Dragging: the target follows each track position, the bar is not re-read until the end.
    const SRect thumb = bar->GetPartRect(CSkinnedScrollBar::kPartThumb);
    bar->OnLButtonDown(PointIn(thumb, 8));
    bar->OnMouseMove(QPoint(8, thumb.top + 3 + 40));
    EXPECT_GT(own->value(), 11);
    EXPECT_EQ(bar->GetScrollInfo().pos, 11);
    f.frame->OnTimer(CSkinnedScrollWnd::kTimerPoll);  // the poll leaves a dragging bar alone
    EXPECT_EQ(bar->GetScrollInfo().pos, 11);
    bar->OnLButtonUp(QPoint(8, thumb.top + 3 + 40));
    EXPECT_EQ(bar->GetScrollInfo().pos, own->value());
    // Scrolling the target does on its own reaches the bar at the next poll.
    own->setValue(3);
    f.frame->OnTimer(CSkinnedScrollWnd::kTimerPoll);
    EXPECT_EQ(bar->GetScrollInfo().pos, 3);
    // Nothing to scroll: the page covers everything and the bar is disabled.
    own->setRange(0, 0);
    f.frame->SyncBars();
    EXPECT_FALSE(bar->isEnabled());
}

TEST(SkinnedScrollFrame, DeletingTheTargetRemovesTheFrame) {
    Framed f(90, 50);
    QPointer<CSkinnedScrollWnd> frame = f.frame;
    QPointer<CSkinnedScrollBar> bar = f.frame->VerticalBar();
    delete f.target;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(frame.isNull());
    EXPECT_TRUE(bar.isNull());
    EXPECT_EQ(f.layout->count(), 0);
    // A target without a skin to draw from is left alone.
    ManualArea plain;
    EXPECT_EQ(AttachSkinnedScrollBars(&plain, QImage()), nullptr);
    EXPECT_EQ(AttachSkinnedScrollBars(nullptr, MakeSkin()), nullptr);
}

}  // namespace
