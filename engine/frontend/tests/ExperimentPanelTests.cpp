// The experiment panel on template 108: its rows, the bytes they switch, and what the kernels
// make of them.
#include "FrontEndTestSupport.h"

#include "compute/EngineWords.h"
#include "console/StandaloneFrontEnd.h"
#include "control/ExperimentSwitches.h"
#include "frontend/ControlDialogs.h"
#include "frontend/HostDialogs.h"
#include "frontend/PropertyGrid.h"
#include "neuronData.h"

#include <QTest>
#include <QTreeView>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Drives the experiment panel as a user and the window system would, and compares the grid's rows,
// the switch bytes of the simulation block and the kernels' own test of a neuron. Each case makes
// its own block, creates the panel on it and shows the panel before keys are sent. A toggle in the
// grid reaches the dialog procedure as a notification, which writes the byte belonging to the row.
// The key table and the panel's window pointer live in shared state outside the block, so cases
// that use them set them up themselves.
class ExperimentPanelTest : public FrontEndTest {
protected:
    // The base class goes first because it creates the application, and no widget may be made
    // without one.
    void SetUp() override {
        FrontEndTest::SetUp();
        block = MakeBlock();
        panel = static_cast<QWidget*>(frontEndHost.createDialog(IDD_EXPERIMENT_PANEL, block.get()));
        ASSERT_NE(panel, nullptr);
        grid = DialogControl<CPropertyGrid>(panel, IDC_EXPERIMENT_GRID);
        ASSERT_NE(grid, nullptr);
        frontEndHost.showDialog(panel, true);
        QApplication::setActiveWindow(panel);
    }
    void TearDown() override {
        // TearDown also runs after SetUp has stopped at a failed assertion, so panel may still be
        // null. The panel is destroyed while its block is alive, since the block is a member and
        // goes with the fixture.
        if (panel) frontEndHost.destroyDialog(panel);
        FrontEndTest::TearDown();
    }
    // Toggles a row as the user does: select (highlights), then Space.
    void Toggle(int index) {
        // A failed ASSERT leaves this helper alone: no key is sent, and the calling test goes on.
        ASSERT_GE(grid->SetCurSel(index), 0);
        QTest::keyClick(grid->List(), Qt::Key_Space);
    }

    // Owned here, while the panel is handed the raw pointer, so the block must outlive the panel.
    BlockPtr block;
    QWidget* panel = nullptr;
    CPropertyGrid* grid = nullptr;
};

// Row numbers are store indices and do not count the category rows: 29 items and 5 categories make
// 34 shown rows.
TEST_F(ExperimentPanelTest, RowsUnderTheirCategoriesAllShownFirstSelected) {
    EXPECT_EQ(panel->windowTitle(), "Experiment Panel");
    ASSERT_EQ(grid->GetCount(), 29);
    EXPECT_EQ(grid->ShownRowCount(), 29 + 5);  // every category expanded
    const struct {
        int row;
        const wchar_t* category;
        const wchar_t* name;
    } rows[] = {
        {0, L"Experiments", L"Enable Experiments"},
        {1, L"Functional Groups Control", L"Enable Cortex (Left Hemisphere): "},
        {4, L"Functional Groups Control", L"Enable Thalamus (Right Hemisphere): "},
        {6, L"Individual Brain Regions Control:", L"Enable Cortical Layers II/III: "},
        {10, L"Individual Brain Regions Control:", L"Enable Corpus Callosum: "},
        {11, L"Global Synaptic Receptor Control:", L"Enable AMPA Synaptic Receptors: "},
        {14, L"Global Synaptic Receptor Control:", L"Enable GABAb Synaptic Receptors: "},
        {15, L"Individual Neuronal Types Control:", L"Enable Non-Basket Interneurons of L1: "},
        {28, L"Individual Neuronal Types Control:", L"Enable Non-Basket Interneurons of L6: "},
    };
    for (const auto& r : rows) {
        const SGridItemSpec* item = grid->ItemData(r.row);
        ASSERT_NE(item, nullptr);
        // The std::wstring makes this a comparison of characters and not of pointers.
        EXPECT_EQ(std::wstring(item->category), r.category) << r.row;
        EXPECT_EQ(std::wstring(item->name), r.name) << r.row;
        EXPECT_EQ(std::wstring(item->description), L"This field is editable");
        EXPECT_EQ(item->kind, GridKindCheck);
    }
    // The rows start from the block: experiments off, every switch on.
    EXPECT_EQ(grid->ItemData(0)->value, 0);
    // Rows 15 to 28 have no byte behind them and still start at 1.
    for (int i = 1; i < 29; ++i) EXPECT_EQ(grid->ItemData(i)->value, 1) << i;
    EXPECT_EQ(grid->GetCurSel(), 0);
    // The "T" tells that the row is highlighted and has nothing to do with its value, which is 0
    // here.
    EXPECT_EQ(grid->HighlightText(0), "T");
    // Row number and table index are the same, so row 11 leads to the first receptor byte.
    // Comparing addresses shows that the table points into this case's block.
    EXPECT_EQ(ExperimentSwitchTable[11].target, &block->experimentReceptor[0]);
    EXPECT_EQ(std::wstring(ExperimentSwitchTable[11].text), L"Enable AMPA Synaptic Receptors: ");
}

TEST_F(ExperimentPanelTest, EachRowSwitchesItsByte) {
    const struct {
        int row;
        u8* byte;
    } rows[] = {
        {0, &block->experimentsEnabled},      {1, &block->experimentHemisphere[0]},
        {2, &block->experimentHemisphere[1]}, {3, &block->experimentHemisphere[2]},
        {4, &block->experimentHemisphere[3]}, {5, &block->experimentLayer[0]},
        {6, &block->experimentLayer[1]},      {7, &block->experimentLayer[2]},
        {8, &block->experimentLayer[3]},      {9, &block->experimentLayer[4]},
        {10, &block->corpusCallosumEnabled},  {11, &block->experimentReceptor[0]},
        {12, &block->experimentReceptor[1]},  {13, &block->experimentReceptor[2]},
        {14, &block->experimentReceptor[3]},
    };
    for (const auto& r : rows) {
        // The expected value follows from the start value: row 0 goes 0, 1, 0 and the other rows
        // go 1, 0, 1.
        const u8 before = *r.byte;
        Toggle(r.row);
        EXPECT_EQ(*r.byte, before ? 0 : 1) << r.row;
        // The row stays highlighted after a toggle, so a second Space needs no new selection. It
        // also puts the default back before the next row.
        QTest::keyClick(grid->List(), Qt::Key_Space);
        EXPECT_EQ(*r.byte, before) << r.row;
    }
    // The type rows have no switch of their own: they change no byte of the block.
    const SSimulationBlock before = *block;
    // Row 20 is one of the type rows. Its shown value goes from 1 to 0, and the whole block is
    // compared so that a write outside the switch bytes would show too.
    Toggle(20);
    EXPECT_EQ(grid->ItemData(20)->value, 0);
    EXPECT_EQ(memcmp(&before, block.get(), sizeof before), 0);
}

// Row 0 is not touched, so experimentsEnabled stays 0 throughout: the kernels' test refuses a
// neuron by its layer or hemisphere switch even then.
TEST_F(ExperimentPanelTest, TheKernelsSeeALayerSwitchedOff) {
    SCompartment soma{};
    soma.layer = LayerSlotIV;
    // One unit above the volume's centre on the first axis, which is the side that hemisphere byte
    // 1 (row 2) governs.
    soma.position[0] = block->volumeCentre[0] + 1.0f;
    EXPECT_TRUE(NeuronPassesExperimentSwitches(block.get(), 0, soma));
    Toggle(7);  // "Enable Cortical Layer IV: "
    EXPECT_EQ(block->experimentLayer[2], 0);
    EXPECT_FALSE(NeuronPassesExperimentSwitches(block.get(), 0, soma));
    soma.layer = LayerSlotV;
    EXPECT_TRUE(NeuronPassesExperimentSwitches(block.get(), 0, soma));
    // Layer V is still on, so this refusal comes from the hemisphere switch alone: one switch that
    // is off is enough.
    Toggle(2);  // the right cortex
    EXPECT_FALSE(NeuronPassesExperimentSwitches(block.get(), 0, soma));
    Toggle(2);
    Toggle(7);
    soma.layer = LayerSlotIV;
    EXPECT_TRUE(NeuronPassesExperimentSwitches(block.get(), 0, soma));
}

TEST_F(ExperimentPanelTest, ANotificationOfAnotherControlChangesNothing) {
    SGridNotify notify{grid, 1034, GridValueChanged, 11};
    Toggle(11);
    ASSERT_EQ(block->experimentReceptor[0], 0);
    // The grid says row 11 is off; a message from another control is not the grid's.
    grid->SetCurSel(11);
    QTest::keyClick(grid->List(), Qt::Key_Space);  // the grid now holds on
    // Grid and byte are put out of step on purpose, with 1 in the grid and 0 in the byte. A
    // notification that is acted on copies the 1 across, and an ignored one leaves the 0.
    block->experimentReceptor[0] = 0;
    EXPECT_EQ(ExperimentDlgProc(panel, WM_NOTIFY, 1034, reinterpret_cast<intptr_t>(&notify)), 0);
    EXPECT_EQ(block->experimentReceptor[0], 0);
    notify.id = IDC_EXPERIMENT_GRID;
    EXPECT_EQ(ExperimentDlgProc(panel, WM_NOTIFY, IDC_EXPERIMENT_GRID, reinterpret_cast<intptr_t>(&notify)), 1);
    EXPECT_EQ(block->experimentReceptor[0], 1);
    // A store index beyond the rows switches nothing.
    notify.storeIndex = 90;
    EXPECT_EQ(ExperimentDlgProc(panel, WM_NOTIFY, IDC_EXPERIMENT_GRID, reinterpret_cast<intptr_t>(&notify)), 1);
    // An unknown message and a null window both give 0, though WM_CLOSE on the open panel gives 1.
    EXPECT_EQ(ExperimentDlgProc(panel, 0x1234, 0, 0), 0);
    EXPECT_EQ(ExperimentDlgProc(nullptr, WM_CLOSE, 0, 0), 0);
}

TEST_F(ExperimentPanelTest, ClosingHidesAndKeepsTheRowsAndTheKeyBShowsItAgain) {
    Toggle(12);
    EXPECT_EQ(block->experimentReceptor[1], 0);
    panel->close();
    EXPECT_TRUE(panel->isHidden());
    // The key command finds the panel through this pointer. It is cleared below because the panel
    // is destroyed at the end of the case.
    frontEndState.experimentPanelWindow = panel;
    frontEndState.keyStateTable[u8('B')] = 1;
    ProcessKeyCommands(frontEndState.keyStateTable, block.get());
    ASSERT_TRUE(PumpUntil([&] { return panel->isVisible(); }));
    frontEndState.experimentPanelWindow = nullptr;
    EXPECT_EQ(grid->GetCount(), 29);
    EXPECT_EQ(grid->ItemData(12)->value, 0);
    EXPECT_EQ(block->experimentReceptor[1], 0);
    EXPECT_EQ(ExperimentDlgProc(panel, WM_CLOSE, 0, 0), 1);
    EXPECT_TRUE(panel->isHidden());
}

TEST_F(ExperimentPanelTest, InitialisingAgainRebuildsTheRowsInStep) {
    // The byte changes without the grid knowing, so row 14 can show 0 only if the rows are read
    // from the block again.
    block->experimentReceptor[3] = 0;
    EXPECT_EQ(ExperimentDlgProc(panel, WM_INITDIALOG, 0, reinterpret_cast<intptr_t>(block.get())), 1);
    ASSERT_EQ(grid->GetCount(), 29);  // not 58: the rows' indices stay the items' indices
    EXPECT_EQ(grid->ItemData(14)->value, 0);
    Toggle(14);
    EXPECT_EQ(block->experimentReceptor[3], 1);
}

TEST_F(ExperimentPanelTest, KeyMessagesSetTheKeyTable) {
    memset(frontEndState.keyStateTable, 0, sizeof frontEndState.keyStateTable);
    // 0x70 is the virtual key code of F1 and also the character code of 'p'. Function key F1
    // therefore has its slot at 254, while letters use their own code as the index.
    EXPECT_EQ(ExperimentDlgProc(panel, WM_KEYDOWN, 0x70, 0), 0);
    EXPECT_EQ(frontEndState.keyStateTable[254], 1);  // F1
    EXPECT_EQ(ExperimentDlgProc(panel, WM_KEYUP, 0x70, 0), 0);
    EXPECT_EQ(frontEndState.keyStateTable[254], 0);
    // The system variants arrive while Alt is held, and they have to set and clear the same slots
    // as the plain ones.
    ExperimentDlgProc(panel, WM_SYSKEYDOWN, 'V', 0);
    EXPECT_EQ(frontEndState.keyStateTable[u8('V')], 1);
    ExperimentDlgProc(panel, WM_SYSKEYUP, 'V', 0);
    EXPECT_EQ(frontEndState.keyStateTable[u8('V')], 0);
    // Keys typed in the panel reach the table as well.
    QTest::keyPress(grid->List(), Qt::Key_B);
    EXPECT_EQ(frontEndState.keyStateTable[u8('B')], 1);
    QTest::keyRelease(grid->List(), Qt::Key_B);
    EXPECT_EQ(frontEndState.keyStateTable[u8('B')], 0);
}

}  // namespace
