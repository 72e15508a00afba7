// The configuration sheet on the templates the test program carries.
#include "FrontEndTestSupport.h"

#include "control/ConfigurationSheet.h"
#include "control/ControlWindow.h"
#include "control/FrontEndHost.h"
#include "frontend/ControlDialogs.h"
#include "frontend/HostDialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace {

// Every byte but the state lock's.
bool SameSettings(const SSimulationBlock& a, const SSimulationBlock& b) {
    // The blocks are compared as raw bytes in two runs, one up to the lock and one from its end to
    // the end of the block. Fields the sheet never shows count too, and so does padding, so an
    // expected block should be a copy of the real one, not one filled in by hand.
    const size_t lockAt = offsetof(SSimulationBlock, stateLock);
    const size_t lockEnd = lockAt + sizeof a.stateLock;
    const auto* x = reinterpret_cast<const u8*>(&a);
    const auto* y = reinterpret_cast<const u8*>(&b);
    return memcmp(x, y, lockAt) == 0 && memcmp(x + lockEnd, y + lockEnd, sizeof a - lockEnd) == 0;
}

// Gives each case its own block and a counter in place of the shader reload hook. A case sets up
// the block first and then calls Open, because opening the sheet already reads the block and can
// write to it. Controls are reached through On by page and control id.
class ConfigurationSheetTest : public FrontEndTest {
protected:
    void SetUp() override {
        FrontEndTest::SetUp();
        block = MakeBlock();
        // The counter is static and so shared by all cases; without this reset a case would start
        // with the reloads of the one before.
        shaderReloads = 0;
        // The hook belongs to the process-wide frontEndHost, so the installed one is kept for
        // TearDown to put back.
        installedReload = frontEndHost.shaderUniformsChanged;
        frontEndHost.shaderUniformsChanged = [] { ++shaderReloads; };
    }
    void TearDown() override {
        // The sheet has to go first: it was given the block and `dialogs`, and `dialogs` is
        // declared after `sheet`, so plain member destruction would end it before the sheet.
        sheet.reset();
        frontEndHost.shaderUniformsChanged = installedReload;
        FrontEndTest::TearDown();
    }
    // Builds the sheet without showing it or running a modal loop, so a case drives the controls
    // directly. On a second call the new sheet is made before the old one is deleted. A failed
    // assertion here leaves only Open, not the calling case.
    void Open() {
        sheet = std::make_unique<CConfigurationSheet>(nullptr, block.get(), dialogs);
        ASSERT_TRUE(sheet->Ok());
    }
    // The page is named by its template id, not by its tab index. The result is null when the page
    // has no such control of type T.
    template <class T>
    T* On(u32 page, u32 id) const {
        return DialogControl<T>(sheet->Page(page), id);
    }
    QLineEdit* WorkerField() const { return On<QLineEdit>(IDD_PAGE_SIMULATION, IDC_SIM_WORKER_COUNT); }
    // Picks a list entry as the user does.
    static void Pick(QComboBox* combo, int row) {
        // Setting the index from code does not emit activated, which Qt keeps for the user's own
        // choice, so the signal is sent by hand. It also goes out when the row is already the
        // current one.
        combo->setCurrentIndex(row);
        emit combo->activated(row);
    }

    BlockPtr block;
    std::unique_ptr<CConfigurationSheet> sheet;
    // Static because the hook is a plain function pointer: its lambda can capture nothing and so
    // cannot reach a member of the fixture.
    static inline int shaderReloads = 0;
    // The folder browser: a case's answer, the toolkit's where it gives none.
    class CTestDialogs final : public IConfigurationSheetDialogs {
    public:
        std::function<bool(QWidget*, const QString&, const QString&, QString*)> chooseFolder;
        bool ChooseFolder(QWidget* owner, const QString& title, const QString& start, QString* folder) override {
            return chooseFolder ? chooseFolder(owner, title, start, folder)
                                : SystemConfigurationSheetDialogs().ChooseFolder(owner, title, start, folder);
        }
    } dialogs;
    void (*installedReload)() = nullptr;
};

TEST_F(ConfigurationSheetTest, ThreePagesUnderTheCaptionWithoutApply) {
    Open();
    EXPECT_EQ(sheet->Dialog()->windowTitle(), "Tallowin Configuration");
    ASSERT_EQ(sheet->Tabs()->count(), 3);
    EXPECT_EQ(sheet->Tabs()->tabText(0), "Simulation");
    EXPECT_EQ(sheet->Tabs()->tabText(1), "Visualization");
    EXPECT_EQ(sheet->Tabs()->tabText(2), "Capture");
    const auto buttons = sheet->Dialog()->findChildren<QPushButton*>();
    // The ampersand that marks a button's shortcut letter is taken out first, or a button labelled
    // "&Apply" would slip through.
    for (const QPushButton* b : buttons) EXPECT_NE(b->text().remove('&'), "Apply");
    // The save and load buttons are there and do nothing.
    EXPECT_FALSE(On<QPushButton>(IDD_PAGE_SIMULATION, IDC_SIM_SAVE_CONFIG)->isEnabled());
    EXPECT_FALSE(On<QPushButton>(IDD_PAGE_SIMULATION, IDC_SIM_LOAD_CONFIG)->isEnabled());
}

TEST_F(ConfigurationSheetTest, ThePresetsAreTheTableAndOkCopiesTheChosenOne) {
    // The rows stand in the order of the list, so the row number serves as the preset's index too.
    // The neuron count is not always the cube of the grid: 32 cells give 32768 for Medium, but
    // Large has 110592 in the same 32. Nor do tracts follow one factor: Medium to Huge have 5 per
    // neuron, Small has 40 and the last row stands at 6000000.
    const struct {
        const char* name;
        u32 grid;
        f32 scale;
        u32 neurons;
        f32 drawSize;
        f32 presetScale;
        u32 tracts;
    } table[] = {
        {"Thalamocortical System (Small) - 4096 neurons (diameter: 16 mm)", 16, 8.0f, 4096, 0.75f, 4.0f, 163840},
        {"Thalamocortical System (Medium) - 32768 neurons (diameter: 16 mm)", 32, 16.0f, 32768, 0.4f, 2.0f, 163840},
        {"Thalamocortical System (Large) -  110592 neurons (diameter: 16 mm)", 32, 16.0f, 110592, 0.33f, 1.75f, 552960},
        {"Thalamocortical System (Largest) -  262144 neurons (diameter: 16 mm)", 64, 16.0f, 262144, 0.25f, 1.5f,
         1310720},
        {"Thalamocortical System (Huge) -  884736 neurons (diameter: 16 mm)", 96, 16.0f, 884736, 0.2f, 1.25f, 4423680},
        {"Thalamocortical System (Super Huge) -  1404928 neurons (diameter: 16 mm)", 112, 16.0f, 1404928, 0.2f, 0.75f,
         6000000},
    };
    for (int row = 0; row < 6; ++row) {
        // Each round needs a fresh block, since the last round's Accept left its preset in the old
        // one and the check for row 1 below expects the defaults. The old sheet is already gone by
        // then, through the reset at the loop's end.
        block = MakeBlock();
        Open();
        auto* presets = On<QComboBox>(IDD_PAGE_SIMULATION, IDC_SIM_PRESET);
        ASSERT_EQ(presets->count(), 6);
        EXPECT_EQ(presets->itemText(row).toStdString(), table[row].name);
        EXPECT_EQ(presets->currentIndex(), 1);  // the defaults are the medium system
        // Set to 1 so that the pick has something to clear. The flag and its check box are tested
        // before Accept, as the pick itself changes them; the geometry is tested after it.
        block->reducedComplexity = 1;
        Pick(presets, row);
        EXPECT_EQ(block->reducedComplexity, 0);  // every preset draws in full
        EXPECT_FALSE(On<QCheckBox>(IDD_PAGE_SIMULATION, IDC_SIM_REDUCED_COMPLEXITY)->isChecked());
        sheet->Accept();
        const auto& t = table[row];
        EXPECT_EQ(block->NumNeurons, t.neurons) << row;
        for (int a = 0; a < 3; ++a) {
            EXPECT_EQ(block->volumeSize[a], t.grid) << row;
            EXPECT_EQ(block->volumeEdge[a], f32(t.grid)) << row;
        }
        EXPECT_EQ(block->geometryScale, t.scale) << row;
        EXPECT_EQ(block->neuronDrawSize, t.drawSize) << row;
        EXPECT_EQ(block->presetScale, t.presetScale) << row;
        EXPECT_EQ(block->TractCount, t.tracts) << row;
        EXPECT_EQ(block->SynCountMax, 512u) << row;
        // The reverse lookup: the values now in the block must lead back to the row they came
        // from.
        EXPECT_EQ(MatchGeometryPreset(block.get()), row);
        sheet.reset();
    }
}

TEST_F(ConfigurationSheetTest, ABlockOfNoPresetKeepsItsGeometryOnOk) {
    // As after -cortexdemo 2: 131,072 neurons in a 32-cell volume.
    block->NumNeurons = 131072;
    Open();
    // Index -1 means that no entry is selected. OK must then leave the geometry alone instead of
    // falling back to some preset, such as Medium with its 32768 neurons.
    EXPECT_EQ(On<QComboBox>(IDD_PAGE_SIMULATION, IDC_SIM_PRESET)->currentIndex(), -1);
    sheet->Accept();
    EXPECT_EQ(block->NumNeurons, 131072u);
    EXPECT_EQ(block->volumeSize[0], 32u);
    EXPECT_EQ(block->TractCount, 163840u);
}

TEST_F(ConfigurationSheetTest, TheWorkerFieldTakesPowersOfTwoUpTo256) {
    // Automatic mode must be off before the page opens, or the field would be locked and the count
    // replaced by the machine's.
    block->autoWorkerCount = 0;
    block->workerCount = 8;
    Open();
    QLineEdit* field = WorkerField();
    EXPECT_TRUE(field->isEnabled());
    // A number goes to the nearest power of two, and one exactly halfway goes up: 5 becomes 4 and
    // 20 becomes 16, but 3 becomes 4, 6 becomes 8 and 24 becomes 32. Zero, negative numbers, empty
    // text and text that is no number give 1; everything above 256 gives 256, even a number too
    // large for 32 bits.
    const struct {
        const char* typed;
        u32 count;
    } cases[] = {{"300", 256}, {"5", 4}, {"6", 8}, {"0", 1}, {"1", 1}, {"256", 256}, {"3", 4}, {"-7", 1},
                 {"abc", 1}, {"", 1},    {"24", 32}, {"20", 16}, {"128", 128}, {"99999999999999", 256}};
    for (const auto& c : cases) {
        // Setting the text is enough: block and field hold the corrected count at once, without
        // Enter or a change of focus.
        field->setText(QString::fromUtf8(c.typed));
        EXPECT_EQ(block->workerCount, c.count) << c.typed;
        EXPECT_EQ(field->text().toStdString(), std::to_string(c.count)) << c.typed;
    }
    // The arrows: up doubles, down halves, 256 and 1 are the ends.
    auto* arrows = On<CUpDownControl>(IDD_PAGE_SIMULATION, IDC_SIM_WORKER_UPDOWN);
    ASSERT_NE(arrows, nullptr);
    const struct {
        const char* from;
        int step;
        u32 to;
    } steps[] = {{"8", 1, 16}, {"8", -1, 4}, {"256", 1, 256}, {"128", 1, 256}, {"1", -1, 1}, {"2", -1, 1}};
    for (const auto& s : steps) {
        field->setText(QString::fromUtf8(s.from));
        arrows->stepBy(s.step);
        EXPECT_EQ(block->workerCount, s.to) << s.from << " " << s.step;
        EXPECT_EQ(field->text().toStdString(), std::to_string(s.to));
    }
    EXPECT_EQ(WorkerCountStep(5, true), 8u);   // 5 is taken as 4 first
    EXPECT_EQ(WorkerCountStep(6, false), 4u);  // and 6 as 8
}

TEST_F(ConfigurationSheetTest, AutomaticWorkersTakeTheMachinesCountAndLockTheField) {
    block->autoWorkerCount = 1;
    // Twelve is no power of two on purpose: the machine's count is taken as it is, while 12 typed
    // into the field lies halfway between 8 and 16 and would be rounded.
    block->defaultWorkerCount = 12;
    block->workerCount = 3;
    Open();
    EXPECT_EQ(block->workerCount, 12u);  // taken when the page opens
    EXPECT_EQ(WorkerField()->text(), "12");
    for (u32 id : {IDC_SIM_WORKER_COUNT, IDC_SIM_WORKER_UPDOWN, IDC_SIM_WORKER_LABEL})
        EXPECT_FALSE(On<QWidget>(IDD_PAGE_SIMULATION, id)->isEnabled()) << id;
    auto* automatic = On<QCheckBox>(IDD_PAGE_SIMULATION, IDC_SIM_AUTO_WORKERS);
    EXPECT_TRUE(automatic->isChecked());
    automatic->click();
    EXPECT_EQ(block->autoWorkerCount, 0);
    EXPECT_TRUE(WorkerField()->isEnabled());
    // A count typed while automatic mode is off does not survive switching it on again: the 4
    // gives way to 12.
    WorkerField()->setText("4");
    automatic->click();
    EXPECT_EQ(block->autoWorkerCount, 1);
    EXPECT_EQ(block->workerCount, 12u);
    EXPECT_EQ(WorkerField()->text(), "12");
    EXPECT_FALSE(WorkerField()->isEnabled());
}

TEST_F(ConfigurationSheetTest, CancelPutsBackEveryValueEvenAfterRestoreDefaults) {
    // These values differ from the defaults, so that Restore Defaults really changes them and
    // Cancel has something to bring back.
    block->NumNeurons = 4096;
    block->autoWorkerCount = 0;
    block->workerCount = 2;
    block->wireframe = 1;
    block->jpegQuality = 35;
    block->vsync = 1;
    block->TauAMPA = 7.0f;  // a field the sheet does not show
    // The copy is taken before Open, because opening the page can already change the block, and
    // Cancel has to undo that as well.
    const SSimulationBlock before = *block;
    Open();
    Pick(On<QComboBox>(IDD_PAGE_SIMULATION, IDC_SIM_PRESET), 4);
    WorkerField()->setText("64");
    On<QCheckBox>(IDD_PAGE_SIMULATION, IDC_SIM_IDLE_PRIORITY)->click();
    QTest::mouseClick(On<QPushButton>(IDD_PAGE_SIMULATION, IDC_SIM_RESTORE_DEFAULTS), Qt::LeftButton);
    EXPECT_EQ(block->TauAMPA, 5.0f);  // the defaults came back
    EXPECT_EQ(block->autoWorkerCount, 1);
    Pick(On<QComboBox>(IDD_PAGE_VISUALIZATION, IDC_VIS_RENDER_STYLE), 0);
    On<QCheckBox>(IDD_PAGE_VISUALIZATION, IDC_VIS_LIMIT_50FPS)->click();
    On<QSlider>(IDD_PAGE_CAPTURE, IDC_CAP_QUALITY)->setValue(3);
    // Shows that the edits did reach the block while the sheet was open; without it the comparison
    // after Reject could pass with nothing to undo.
    EXPECT_FALSE(SameSettings(*block, before));
    sheet->Reject();
    EXPECT_TRUE(SameSettings(*block, before));
    EXPECT_EQ(block->TauAMPA, 7.0f);
    EXPECT_EQ(block->jpegQuality, 35);

    // Escape cancels too.
    Open();
    WorkerField()->setText("16");
    QTest::keyClick(sheet->Dialog(), Qt::Key_Escape);
    EXPECT_TRUE(SameSettings(*block, before));
}

TEST_F(ConfigurationSheetTest, RestoreDefaultsKeepsTheEnginesHomeDirectory) {
    snprintf(block->homeDirectory, sizeof block->homeDirectory, "%s", "/data/brenmoor-home/");
    block->NumNeurons = 4096;
    Open();
    QTest::mouseClick(On<QPushButton>(IDD_PAGE_SIMULATION, IDC_SIM_RESTORE_DEFAULTS), Qt::LeftButton);
    EXPECT_EQ(block->NumNeurons, 32768u);
    EXPECT_STREQ(block->homeDirectory, "/data/brenmoor-home/");
    EXPECT_EQ(On<QComboBox>(IDD_PAGE_SIMULATION, IDC_SIM_PRESET)->currentIndex(), 1);
    // OK after Restore Defaults is checked separately, since accepting must not write a default
    // directory over the kept one either.
    sheet->Accept();
    EXPECT_STREQ(block->homeDirectory, "/data/brenmoor-home/");
}

TEST_F(ConfigurationSheetTest, TheComplexStyleTakesTheTransparencyOfTheNetworkSize) {
    block->NumNeurons = 110592;
    block->volumeSize[0] = block->volumeSize[1] = block->volumeSize[2] = 32;
    Open();
    auto* style = On<QComboBox>(IDD_PAGE_VISUALIZATION, IDC_VIS_RENDER_STYLE);
    ASSERT_EQ(style->count(), 2);
    EXPECT_EQ(style->itemText(0), "Simple - Neuron positions and voltages only");
    EXPECT_EQ(style->itemText(1), "Complex - Complete neural network");
    EXPECT_EQ(style->currentIndex(), 0);
    Pick(style, 1);
    EXPECT_EQ(block->wireframe, 1u);
    EXPECT_FLOAT_EQ(block->neuronTransparency, 0.035f);
    // One change of style asks for exactly one reload, counted by the fixture's hook.
    EXPECT_EQ(shaderReloads, 1);
    Pick(style, 0);
    EXPECT_EQ(block->wireframe, 0u);
    EXPECT_FLOAT_EQ(block->neuronTransparency, 0.4f);
    // The larger the network, the smaller the value. The pairs 39999 and 40000, 99999 and 100000
    // pin both sides of a step and show that the round number belongs to the next one: 99999
    // neurons still get 0.065, 100000 get 0.035.
    const struct {
        u32 neurons;
        f32 transparency;
    } sizes[] = {{39999, 0.1f}, {40000, 0.065f}, {99999, 0.065f}, {100000, 0.035f}, {200000, 0.025f}};
    for (const auto& s : sizes) {
        block->NumNeurons = s.neurons;
        SetRenderStyle(block.get(), 1);
        EXPECT_FLOAT_EQ(block->neuronTransparency, s.transparency) << s.neurons;
    }
}

TEST_F(ConfigurationSheetTest, TheVisualisationChecksWriteTheirBytesAndFollowTheBlock) {
    Open();
    // Pointers to members let one loop tie each check box to its byte in the block.
    const struct {
        u32 id;
        u8 SSimulationBlock::*field;
    } checks[] = {{IDC_VIS_HIGH_PRIORITY, &SSimulationBlock::renderThreadsHighPriority},
                  {IDC_VIS_LIMIT_50FPS, &SSimulationBlock::limit50Fps},
                  {IDC_VIS_REDUCED_COMPLEXITY, &SSimulationBlock::reducedComplexity},
                  {IDC_VIS_VSYNC, &SSimulationBlock::vsync}};
    for (const auto& c : checks) {
        auto* box = On<QCheckBox>(IDD_PAGE_VISUALIZATION, c.id);
        ASSERT_NE(box, nullptr) << c.id;
        EXPECT_EQ(box->isChecked(), block.get()->*c.field != 0) << c.id;
        const u8 was = block.get()->*c.field;
        box->click();
        // The byte becomes exactly 0 or 1, and at the click, without waiting for OK.
        EXPECT_EQ(block.get()->*c.field, was ? 0 : 1) << c.id;
    }
    // The page reads the block again when it is shown.
    block->vsync = 0;
    block->limit50Fps = 1;
    // Selecting the tab that is already current does nothing in Qt, so the case goes to the first
    // page before it returns to the second, which then counts as shown again.
    sheet->Tabs()->setCurrentIndex(0);
    sheet->Tabs()->setCurrentIndex(1);
    EXPECT_FALSE(On<QCheckBox>(IDD_PAGE_VISUALIZATION, IDC_VIS_VSYNC)->isChecked());
    EXPECT_TRUE(On<QCheckBox>(IDD_PAGE_VISUALIZATION, IDC_VIS_LIMIT_50FPS)->isChecked());
}

TEST_F(ConfigurationSheetTest, JpegQualityMovesInStepsOfFive) {
    block->jpegQuality = 100;
    Open();
    auto* slider = On<QSlider>(IDD_PAGE_CAPTURE, IDC_CAP_QUALITY);
    auto* label = On<QLabel>(IDD_PAGE_CAPTURE, IDC_CAP_QUALITY_LABEL);
    EXPECT_EQ(slider->maximum(), 20);
    EXPECT_EQ(slider->value(), 20);
    EXPECT_EQ(label->text(), "100 %");
    // The slider holds steps, not percent: position 7 stands for 35 % and the last position, 20,
    // for 100 %.
    for (int p = 0; p <= 20; ++p) {
        slider->setValue(p);
        EXPECT_EQ(block->jpegQuality, p * 5);
        EXPECT_EQ(label->text().toStdString(), std::to_string(p * 5) + " %");
    }
}

TEST_F(ConfigurationSheetTest, TheFolderBrowserSetsTheCaptureFolder) {
    // Static so that the lambda can use them without a capture; they therefore keep their values
    // after the case ends.
    static QString offered, title, start;
    static bool choose = true;
    dialogs.chooseFolder = [](QWidget*, const QString& t, const QString& s, QString* folder) {
        title = t;
        start = s;
        if (choose) *folder = offered;
        return choose;
    };
    snprintf(block->captureFolder, sizeof block->captureFolder, "%s", "/tmp/old");
    Open();
    auto* browse = On<QPushButton>(IDD_PAGE_CAPTURE, IDC_CAP_BROWSE);
    auto* shown = On<QLineEdit>(IDD_PAGE_CAPTURE, IDC_CAP_FOLDER);
    EXPECT_EQ(shown->text(), "/tmp/old");
    EXPECT_TRUE(shown->isReadOnly());
    offered = "/tmp/new captures";
    QTest::mouseClick(browse, Qt::LeftButton);
    EXPECT_EQ(title, "Select folder for captured images");
    EXPECT_EQ(start, "/tmp/old");  // the browser opens at the current folder
    EXPECT_STREQ(block->captureFolder, "/tmp/new captures");
    EXPECT_EQ(shown->text(), "/tmp/new captures");
    // From here the browser answers as if cancelled: it returns false and leaves the folder string
    // untouched, and the block must keep its folder.
    choose = false;
    QTest::mouseClick(browse, Qt::LeftButton);
    EXPECT_STREQ(block->captureFolder, "/tmp/new captures");
    // A path that does not fit is refused whole, not cut.
    choose = true;
    // The path is 601 characters long with its slash. Cutting it to fit would name a different
    // folder, so the old one has to stay and the log has to say why.
    offered = "/" + QString(600, 'x');
    QTest::mouseClick(browse, Qt::LeftButton);
    EXPECT_STREQ(block->captureFolder, "/tmp/new captures");
    EXPECT_TRUE(Logged("The capture folder's path is too long")) << log;
    // The flag outlives the case, so it is put back for another run in the same process.
    choose = true;
}

TEST_F(ConfigurationSheetTest, TheControlWindowOpensTheSheetModally) {
    auto* toolbox = static_cast<QWidget*>(frontEndHost.createDialog(IDD_TOOLBOX, block.get()));
    ASSERT_NE(toolbox, nullptr);
    const SSimulationBlock before = *block;
    bool seen = false;
    // The click below does not return until the modal sheet closes, so the work on the sheet is
    // queued beforehand and runs inside its event loop. That also keeps the captured locals alive
    // while the lambda uses them.
    QTimer::singleShot(0, [&] {
        auto* open = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(open, nullptr);
        seen = open->windowTitle() == "Tallowin Configuration";
        DialogControl<QLineEdit>(open, IDC_SIM_WORKER_COUNT)->setText("2");
        // Ends the modal loop so that the click can return, and has to undo the 2 just typed.
        open->reject();
    });
    QTest::mouseClick(DialogControl<QPushButton>(toolbox, IDC_TOOLBOX_CONFIGURATION), Qt::LeftButton);
    EXPECT_TRUE(seen);
    EXPECT_TRUE(SameSettings(*block, before));
    // The control window was given the block, so it is destroyed here while the block still
    // exists.
    frontEndHost.destroyDialog(toolbox);
}

}  // namespace
