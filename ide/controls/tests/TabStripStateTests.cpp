// Saving and restoring the tab order: the bytes, and reading bytes written by hand.
#include "ControlsTestSupport.h"

#include <gtest/gtest.h>

#include <QDataStream>
#include <QSettings>
#include <QTemporaryDir>

#include <cstdint>
#include <initializer_list>

namespace {

/// Little-endian 32-bit values, written byte by byte (independently of the control's writer).
QByteArray Words(std::initializer_list<std::int64_t> values) {
    QByteArray bytes;
    for (std::int64_t v : values) {
        // The conversion to unsigned wraps modulo 2^32, so -5 becomes 0xFFFFFFFB and comes out as
        // the bytes FB FF FF FF.
        const auto u = std::uint32_t(v);
        for (int i = 0; i < 4; ++i) bytes.append(char((u >> (8 * i)) & 0xFF));
    }
    return bytes;
}

// Returns what SaveState writes. The checks are EXPECT because ASSERT cannot stand in a function
// that returns a value. The second one holds the control to giving the caller's stream its byte
// order back.
QByteArray Saved(const TabStrip& ctrl) {
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setByteOrder(QDataStream::BigEndian);  // the control writes little-endian whatever the stream says
    EXPECT_TRUE(ctrl.SaveState(out));
    EXPECT_EQ(out.byteOrder(), QDataStream::BigEndian);
    return bytes;
}

bool Load(TabStrip& ctrl, const QByteArray& bytes) {
    QDataStream in(bytes);
    return ctrl.LoadState(in);
}

TEST(TabStripState, SavedBytes) {
    TabFixture none({});
    EXPECT_EQ(Saved(*none.ctrl), Words({0}));
    TabFixture one({"a"});
    EXPECT_EQ(Saved(*one.ctrl), Words({1, 100}));  // no selected position with one tab
    TabFixture three({"a", "b", "c"});
    three.ctrl->OnLButtonDown(QPoint(-100, -100));  // nothing there
    three.ctrl->Refresh(false);
    three.ctrl->OnLButtonDown(PointIn(three.Tab(2)->rect));
    // The first argument is the anchor and the second the tab that moves: b goes in front of a.
    // The selection stays with c at index 2.
    three.ctrl->MoveTabBefore(three.Tab(0), three.Tab(1));  // b a c, c selected
    // The count, the zero-based index of the selected tab, then the ids in their current order; a,
    // b and c have the ids 100, 101 and 102.
    EXPECT_EQ(Saved(*three.ctrl), Words({3, 2, 101, 100, 102}));
    // Nothing selected: position -1.
    for (int i = 0; i < 3; ++i) three.Tab(i)->disabled = true;
    three.ctrl->Refresh(false);
    EXPECT_EQ(Saved(*three.ctrl), Words({3, -1, 101, 100, 102}));
}

TEST(TabStripState, LoadingReordersAndSelects) {
    struct Case {
        const char* name;
        QByteArray bytes;
        bool result;
        const char* order;
        const char* selected;
    };
    // Tab a is selected before each load, so a row whose position cannot be used expects a. Ids
    // move tabs as they are read and nothing is rolled back: 3, 1, 102 fails for want of more ids,
    // yet c has already gone to the front. In the row with five ids the first three alone would
    // give c b a; the expected b a c shows that the surplus ids still count.
    const Case cases[] = {
        {"another order", Words({3, 1, 102, 100, 101}), true, "c a b", "a"},
        {"the last id is found but not moved", Words({3, 0, 101, 100, 102}), true, "b a c", "b"},
        {"an unknown id stops the reading, no selection", Words({3, 2, 102, 999, 100}), true, "c a b", "a"},
        {"one tab: no position, nothing selected anew", Words({1, 102}), true, "a b c", "a"},
        {"no tabs saved", Words({0}), true, "a b c", "a"},
        {"a negative count", Words({-5}), true, "a b c", "a"},
        {"a position past the end selects nothing", Words({3, 7, 102, 100, 101}), true, "c a b", "a"},
        {"a negative position selects nothing", Words({3, -2, 100, 101, 102}), true, "a b c", "a"},
        {"a disabled tab is not selected", Words({3, 1, 100, 102, 101}), true, "a c b", "a"},
        {"more ids than tabs", Words({5, 0, 102, 101, 100, 102, 101}), true, "b a c", "b"},
        {"truncated in the ids", Words({3, 1, 102}), false, "c a b", "a"},
        {"truncated in the count", QByteArray("\x03\x00", 2), false, "a b c", "a"},
        {"empty", QByteArray(), false, "a b c", "a"},
    };
    for (const Case& c : cases) {
        TabFixture f({"a", "b", "c"});
        f.ctrl->Refresh(false);
        // The loaded order is a c b, so position 1 is the disabled c and a stays selected. The row
        // is found by its name, so the two texts must change together.
        if (std::string(c.name) == "a disabled tab is not selected") f.Tab(2)->disabled = true;
        EXPECT_EQ(Load(*f.ctrl, c.bytes), c.result) << c.name;
        EXPECT_EQ(f.Order(), c.order) << c.name;
        ASSERT_NE(f.ctrl->GetSelectedTab(), nullptr) << c.name;
        EXPECT_EQ(f.ctrl->GetSelectedTab()->text.toStdString(), c.selected) << c.name;
        // The newly selected tab's window is shown in the pane and the old one hidden.
        TabItem* sel = f.ctrl->GetSelectedTab();
        EXPECT_FALSE(sel->window->isHidden()) << c.name;
        EXPECT_EQ(sel->window->geometry(), QRect(1, 23, 198, 76)) << c.name;
    }
}

TEST(TabStripState, ProfileRoundTrip) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QSettings profile(dir.filePath("profile.ini"), QSettings::IniFormat);
    TabFixture saved({"a", "b", "c"});
    saved.ctrl->Refresh(false);
    saved.ctrl->OnLButtonDown(PointIn(saved.Tab(1)->rect));
    saved.ctrl->MoveTabAfter(saved.Tab(2), saved.Tab(0));  // b c a, b selected
    ASSERT_TRUE(saved.ctrl->SaveState(profile, "Explorer", "Tabs"));
    TabFixture restored({"a", "b", "c"});
    restored.ctrl->Refresh(false);
    // A second QSettings object on the same file sees the saved values without an explicit sync,
    // as Qt shares them within a process.
    QSettings reread(dir.filePath("profile.ini"), QSettings::IniFormat);
    ASSERT_TRUE(restored.ctrl->LoadState(reread, "Explorer", "Tabs"));
    EXPECT_EQ(restored.Order(), "b c a");
    // Tab(0) is b after the reordering. Before the load a was selected, so this shows that the
    // position was restored as well as the order.
    EXPECT_EQ(restored.ctrl->GetSelectedTab(), restored.Tab(0));
    EXPECT_FALSE(restored.ctrl->LoadState(reread, "Explorer", "Missing"));
}

}  // namespace
