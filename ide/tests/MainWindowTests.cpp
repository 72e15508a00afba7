// The main window: bars and their ids, the menu and accelerator tables, the profile (layout,
// placement, recent files), the log window, the activity panel, the explorer, the About box, the
// strings and the dark theme.
#include "BrenmoorIDEDoc.h"
#include "FakeEngine.h"
#include "IdeResources.h"
#include "IdeTestSupport.h"
#include "MainFrame.h"
#include "PaintManagerDark.h"
#include "ProjectTreeCtrl.h"
#include "SimCtrlDlg.h"
#include "SimExplorerView.h"
#include "TabStripComplex.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QDockWidget>
#include <QFile>
#include <QFileInfo>
#include <QFontInfo>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSettings>
#include <QSlider>
#include <QStatusBar>
#include <QToolBar>
#include <QUiLoader>

#include <fstream>

namespace {

// Each case gets an emptied profile, a reset fake engine and a program that has already started. A
// case that needs other start conditions takes the program down, changes them and calls Start
// again.
class MainWindow : public testing::Test {
protected:
    void SetUp() override {
        // The emptying has to come before Start, because the program restores its bar layout and
        // recent files from the profile when it starts.
        FreshTestApp();
        fake_engine::Reset();
        Start();
    }
    void TearDown() override { app.reset(); }
    // The frame pointer is fetched anew each time, as the old one belongs to the previous program
    // object. A failed ASSERT returns from this helper alone, not from the test that called it.
    void Start() {
        app = std::make_unique<CBrenmoorIDEApp>(FakeStartup(engine));
        ASSERT_TRUE(app->InitInstance());
        frame = app->MainFrame();
        ASSERT_NE(frame, nullptr);
    }
    void Restart() {
        // The old program must be gone before the new one is built. Assigning in Start without
        // this reset would construct the second object while the first still exists. The profile
        // and the fake engine's state are left as they are, which is what lets a case look at what
        // survives a restart.
        app.reset();
        Start();
    }
    QString MakeProject(const std::string& name) {
        const std::string path = projects.Path(name);
        // The stream is a temporary, so the file is written and closed at the end of this
        // statement, before its path is handed out.
        std::ofstream(path) << "<Project/>\n";
        return QString::fromStdString(path);
    }

    // Members are destroyed in reverse order, so both folders outlast the program that uses the
    // files in them.
    SEngineFolder engine{IDE_FAKE_ENGINE};
    STempFolder projects{"projects"};
    std::unique_ptr<CBrenmoorIDEApp> app;
    CMainFrame* frame = nullptr;
};

TEST_F(MainWindow, BarsCarryTheirIdsAndCaptions) {
    struct Row {
        int id;
        const char* caption;
        Qt::DockWidgetArea area;
    };
    const Row rows[] = {{2000, "Simulation Explorer", Qt::LeftDockWidgetArea},
                        {23341, "Simulation Control", Qt::LeftDockWidgetArea},
                        {23369, "", Qt::BottomDockWidgetArea}};
    for (const Row& r : rows) {
        // Bars are looked up by object name, which is the decimal text of the id, for example
        // "2000". The lookup by number through Bar must give the same object.
        auto* dock = frame->findChild<QDockWidget*>(QString::number(r.id));
        ASSERT_NE(dock, nullptr) << r.id;
        EXPECT_EQ(dock, frame->Bar(r.id));
        EXPECT_EQ(dock->windowTitle(), QLatin1String(r.caption));
        EXPECT_EQ(frame->dockWidgetArea(dock), r.area);
        EXPECT_EQ(dock->allowedAreas(), Qt::AllDockWidgetAreas);
        EXPECT_TRUE(dock->isVisible());
    }
    EXPECT_EQ(frame->menuBar()->objectName(), QStringLiteral("23366"));
    EXPECT_TRUE(frame->findChildren<QToolBar*>().isEmpty());
    EXPECT_EQ(frame->findChild<QStatusBar*>(), nullptr);
    // The cast compares plain addresses and adjusts nothing, so this holds as long as the view's
    // QWidget part starts at the view's own address.
    EXPECT_EQ(frame->centralWidget(), reinterpret_cast<QWidget*>(frame->View()));
    EXPECT_EQ(frame->windowTitle(), QStringLiteral("Untitled - Brenmoor Simulation IDE v1.32 Alpha"));
}

TEST_F(MainWindow, MenuTextsCommandsAndShortcuts) {
    struct Row {
        const char* popup;
        const char* text;  // null: a separator
        int id;
        std::vector<QKeySequence> keys;
    };
    using K = QKeySequence;
    // Rows stand in menu order, and the keys of a row in the order in which the action holds them.
    // Undo, for example, must give Ctrl+Z first and Alt+Backspace second, because the lists are
    // compared as a whole.
    const std::vector<Row> expected = {
        {"&File", "&New\tCtrl+N", 57600, {K(Qt::CTRL | Qt::Key_N)}},
        {"&File", "&Open...\tCtrl+O", 57601, {K(Qt::CTRL | Qt::Key_O)}},
        {"&File", "&Save\tCtrl+S", 57603, {K(Qt::CTRL | Qt::Key_S)}},
        {"&File", "Save &As...", 57604, {}},
        {"&File", nullptr, 0, {}},
        {"&File", "&Print...\tCtrl+P", 57607, {K(Qt::CTRL | Qt::Key_P)}},
        {"&File", "Print Pre&view", 57609, {}},
        {"&File", "P&rint Setup...", 57606, {}},
        {"&File", nullptr, 0, {}},
        {"&File", "Recent File", 57616, {}},
        {"&File", nullptr, 0, {}},
        {"&File", "E&xit", 57665, {}},
        {"&Edit", "&Undo\tCtrl+Z", 57643, {K(Qt::CTRL | Qt::Key_Z), K(Qt::ALT | Qt::Key_Backspace)}},
        {"&Edit", nullptr, 0, {}},
        {"&Edit", "Cu&t\tCtrl+X", 57635, {K(Qt::CTRL | Qt::Key_X), K(Qt::SHIFT | Qt::Key_Delete)}},
        {"&Edit", "&Copy\tCtrl+C", 57634, {K(Qt::CTRL | Qt::Key_C), K(Qt::CTRL | Qt::Key_Insert)}},
        {"&Edit", "&Paste\tCtrl+V", 57637, {K(Qt::CTRL | Qt::Key_V), K(Qt::SHIFT | Qt::Key_Insert)}},
        {"&View", "&Menubar", 23366, {}},
        {"&View", "&Toolbar", 59392, {}},
        {"&View", "&Project Explorer", 23368, {}},
        {"&View", "&Diagnostic Output", 23369, {}},
        {"&View", "&Simulation Control", 23341, {}},
        {"&View", "&Activity Panel", 32772, {}},
        {"&Help", "&About BrenmoorIDE...", 57664, {}},
        {"&Help", "Test", 32771, {}},
    };
    struct Found {
        std::string popup, text;
        bool separator;
        int id;
        QList<QKeySequence> keys;
    };
    std::vector<Found> found;
    for (QAction* top : frame->menuBar()->actions()) {
        ASSERT_NE(top->menu(), nullptr);
        for (QAction* a : top->menu()->actions()) {
            // Hidden entries are left out, so the table describes what a user sees with an empty
            // profile; the recent file list then shows its single placeholder, 57616.
            if (!a->isVisible()) continue;
            // A separator is recorded with id 0 whatever data it carries, to match the zero in its
            // expected row.
            found.push_back(Found{top->text().toStdString(), a->text().toStdString(), a->isSeparator(),
                                  a->isSeparator() ? 0 : a->data().toInt(), a->shortcuts()});
        }
    }
    // This has to stop the test on a mismatch, since the loop below indexes both lists by the
    // expected size.
    ASSERT_EQ(found.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(found[i].popup, expected[i].popup) << i;
        EXPECT_EQ(found[i].separator, expected[i].text == nullptr) << i;
        // A separator's expected text is null, and comparing a std::string with a null pointer is
        // undefined. Row 4, after "Save &As...", is the first such row: it is checked for being a
        // separator, id 0 and no keys.
        if (expected[i].text) {
            EXPECT_EQ(found[i].text, expected[i].text) << i;
        }
        EXPECT_EQ(found[i].id, expected[i].id) << i;
        EXPECT_EQ(found[i].keys, QList<QKeySequence>(expected[i].keys.begin(), expected[i].keys.end())) << i;
    }
}

TEST_F(MainWindow, EveryAcceleratorHasItsCommand) {
    // Fourteen keys lead to ten commands, because undo, cut, copy and paste have two each. F6 and
    // Shift+F6 belong to commands that have no row in the menu table above, so that test does not
    // cover them.
    const std::vector<std::pair<QKeySequence, int>> table = {
        {QKeySequence(Qt::CTRL | Qt::Key_N), 57600},     {QKeySequence(Qt::CTRL | Qt::Key_O), 57601},
        {QKeySequence(Qt::CTRL | Qt::Key_S), 57603},     {QKeySequence(Qt::CTRL | Qt::Key_P), 57607},
        {QKeySequence(Qt::CTRL | Qt::Key_Z), 57643},     {QKeySequence(Qt::CTRL | Qt::Key_X), 57635},
        {QKeySequence(Qt::CTRL | Qt::Key_C), 57634},     {QKeySequence(Qt::CTRL | Qt::Key_V), 57637},
        {QKeySequence(Qt::ALT | Qt::Key_Backspace), 57643}, {QKeySequence(Qt::SHIFT | Qt::Key_Delete), 57635},
        {QKeySequence(Qt::CTRL | Qt::Key_Insert), 57634},  {QKeySequence(Qt::SHIFT | Qt::Key_Insert), 57637},
        {QKeySequence(Qt::Key_F6), 57680},                {QKeySequence(Qt::SHIFT | Qt::Key_F6), 57681},
    };
    // The loop finds a key that is missing from its action; the size check finds one added to the
    // program's table but not to this one.
    ASSERT_EQ(AcceleratorTable().size(), table.size());
    for (const auto& [key, id] : table) {
        QAction* action = frame->Command(id);
        ASSERT_NE(action, nullptr) << id;
        // Membership is tested rather than equality, because an action may carry a second key:
        // 57643 passes once for Ctrl+Z and once for Alt+Backspace.
        EXPECT_TRUE(action->shortcuts().contains(key)) << id << " " << key.toString().toStdString();
        EXPECT_EQ(action->objectName(), QString::number(id));
    }
}

TEST_F(MainWindow, ViewCommandsShowAndHideTheirBars) {
    QDockWidget* log = frame->Bar(23369);
    QAction* item = frame->Command(23369);
    EXPECT_TRUE(item->isChecked());
    item->trigger();
    // isHidden reports whether the bar itself was hidden, while isVisible would also depend on its
    // parents being shown.
    EXPECT_TRUE(log->isHidden());
    EXPECT_FALSE(item->isChecked());
    item->trigger();
    EXPECT_FALSE(log->isHidden());
    EXPECT_TRUE(item->isChecked());
    frame->Command(23341)->trigger();
    EXPECT_TRUE(frame->Bar(23341)->isHidden());
    // The second trigger comes while the menu bar is hidden, so the command must keep working
    // without it; otherwise a user could not bring the bar back.
    frame->Command(23366)->trigger();
    EXPECT_TRUE(frame->menuBar()->isHidden());
    frame->Command(23366)->trigger();
    EXPECT_FALSE(frame->menuBar()->isHidden());
    // No bars for these, and nothing the program writes or prints.
    for (int id : {59392, 23368, 57603, 57604, 57607, 57609, 57606}) EXPECT_FALSE(frame->Command(id)->isEnabled()) << id;
    // There is no result to compare: the line passes if the command exists and triggering it does
    // no harm.
    frame->Command(32771)->trigger();  // Test: nothing
}

// Looks at the panel from two sides: first the live window the running program holds, then the
// template resource, loaded separately with Qt's own form loader. A change to captions or control
// names may need both halves updated.
TEST_F(MainWindow, ActivityPanelIsTheEnginesDialogFromTheProgramsTemplate) {
    QWidget* panel = frame->ActivityPanel().Window();
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(fake_engine::Called("GetParameter:4096"));
    EXPECT_EQ(panel->windowTitle(), QStringLiteral("Activity Panel"));
    EXPECT_TRUE(panel->isHidden());  // until a project load
    const auto sliders = panel->findChildren<QSlider*>();
    ASSERT_EQ(sliders.size(), 4);
    for (QSlider* s : sliders) EXPECT_TRUE(s->styleSheet().contains(QStringLiteral("#484848")));
    // View > Activity Panel toggles it.
    frame->Command(32772)->trigger();
    EXPECT_TRUE(panel->isVisible());
    frame->Command(32772)->trigger();
    EXPECT_TRUE(panel->isHidden());

    // The template the program carries, as the engine reads it.
    QFile file(QStringLiteral(":/brenmoor/dialogs/109.ui"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QUiLoader loader;
    // The loader is given no parent widget, so the dialog belongs to the caller and is released by
    // this pointer.
    std::unique_ptr<QWidget> dialog(loader.load(&file));
    ASSERT_NE(dialog, nullptr);
    // The template's caption differs from the live panel's, which was checked above as plain
    // "Activity Panel".
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Activity Panel (Press 'C' to hide)"));
    const std::vector<std::pair<const char*, const char*>> labels = {
        {"id1030", "Brainstem modulation (thalamus)"},
        {"id1031", "Visual sensory stimuli (pseudorandom)"},
        {"id1032", "Auditory sensory stimuli (prnd.)"},
        {"id1033", "Somatosensory stimuli (pseudorandom)"}};
    for (const auto& [name, text] : labels) {
        auto* label = dialog->findChild<QLabel*>(QLatin1String(name));
        ASSERT_NE(label, nullptr) << name;
        EXPECT_EQ(label->text(), QLatin1String(text));
        // The alignment value also holds vertical flags, so the horizontal centre bit is masked
        // out before the comparison.
        EXPECT_EQ(label->alignment() & Qt::AlignHCenter, Qt::AlignHCenter);
    }
    for (const char* name : {"id1034", "id1020", "id1021", "id1022"}) {
        auto* slider = dialog->findChild<QSlider*>(QLatin1String(name));
        ASSERT_NE(slider, nullptr) << name;
        EXPECT_EQ(slider->orientation(), Qt::Horizontal);
        EXPECT_EQ(slider->tickPosition(), QSlider::NoTicks);
    }
}

TEST_F(MainWindow, WithoutAnActivityDialogTheToggleDoesNothing) {
    // SetUp has already started the program with a panel, so it is taken down and started again.
    // The option must be changed between Reset and Start, as the panel is obtained during the
    // start.
    app.reset();
    fake_engine::Reset();
    fake_engine::Config().makePanel = false;
    Start();
    EXPECT_EQ(frame->ActivityPanel().Window(), nullptr);
    EXPECT_FALSE(frame->Command(32772)->isEnabled());
    // Both functions are called directly, past the disabled command. Nothing is asserted
    // afterwards; the case passes if neither of them stumbles over the null window.
    frame->OnToggleActivityPanel();
    frame->ShowActivityPanel();
}

TEST_F(MainWindow, LogWindowIsDarkMonospacedAndTakesEngineLines) {
    CLogWindow* log = frame->LogWindow();
    ASSERT_NE(log, nullptr);
    EXPECT_TRUE(log->isReadOnly());
    // QFontInfo names the font that was actually matched, not the one requested, so this check
    // needs DejaVu Sans Mono on the machine.
    EXPECT_EQ(QFontInfo(log->font()).family(), QStringLiteral("DejaVu Sans Mono"));
    EXPECT_EQ(log->font().pointSize(), 8);
    EXPECT_EQ(log->palette().color(QPalette::Base), QColor(0x1E, 0x1E, 0x1E));
    EXPECT_EQ(log->palette().color(QPalette::Text), QColor(Qt::white));
    frame->resize(800, 600);
    const QImage ground = log->viewport()->grab().toImage();
    // The sample is taken from the middle of the view because the log already has its first line
    // of text at the top, and a glyph there would give another colour.
    EXPECT_EQ(ground.pixelColor(ground.width() / 2, ground.height() / 2), QColor(0x1E, 0x1E, 0x1E));
    ASSERT_NE(frame->LogScrollFrame(), nullptr);
    EXPECT_EQ(frame->LogScrollFrame()->objectName(), QStringLiteral("SkinnedScrollBarFrame"));
    EXPECT_EQ(log->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);  // the skinned bars show instead
    EXPECT_TRUE(fake_engine::Called("SetLogWindow"));
    // The program's own first line: where the engine reads the brain data from.
    const QString home = app->HomeDirectoryLine() + QLatin1Char('\n');
    EXPECT_TRUE(home.startsWith(QStringLiteral("Home folder (brain data and tract caches): "))) << home.toStdString();
    EXPECT_EQ(log->toPlainText(), home);

    // The engine is handed the window itself, and writes to it from its own threads.
    EXPECT_EQ(fake_engine::LogWindow(), static_cast<void*>(static_cast<QPlainTextEdit*>(log)));
    std::thread writer([] {
        EXPECT_TRUE(fake_engine::WriteLog("first line\r\n"));
        EXPECT_TRUE(fake_engine::WriteLog("second "));
        EXPECT_TRUE(fake_engine::WriteLog("line\r\n"));
    });
    // The join blocks the UI thread, so WriteLog must return without waiting for that thread, or
    // the test would hang here. The text may arrive later, once WaitFor runs the event loop.
    writer.join();
    // Three writes give two lines: "second " has no line end and is continued by "line", and each
    // "\r\n" shows up as a single line break.
    ASSERT_TRUE(WaitFor([&] { return log->toPlainText() == home + QStringLiteral("first line\nsecond line\n"); }))
        << log->toPlainText().toStdString();
    // Once the window is gone nothing is written to it.
    app.reset();
    EXPECT_FALSE(fake_engine::WriteLog("after\r\n"));
    // Runs the event loop once more, so that work still queued for the destroyed window would show
    // itself in this case and not in a later one.
    Settle(20);
}

// Changes three things (a bar's side, a bar's visibility and the window size), closes the window,
// and then checks them on the frame of a newly started program. The size needs the profile too:
// nothing else carries 900 by 640 over the restart.
TEST_F(MainWindow, LayoutAndPlacementComeBackAtTheNextStart) {
    frame->resize(900, 640);
    frame->addDockWidget(Qt::RightDockWidgetArea, frame->Bar(23369));
    frame->Bar(23341)->hide();
    frame->close();
    Restart();
    EXPECT_EQ(frame->dockWidgetArea(frame->Bar(23369)), Qt::RightDockWidgetArea);
    EXPECT_TRUE(frame->Bar(23341)->isHidden());
    // The menu tick must follow the restored state, not just the bar itself.
    EXPECT_FALSE(frame->Command(23341)->isChecked());
    EXPECT_EQ(frame->size(), QSize(900, 640));

    auto profile = app->OpenProfile();
    EXPECT_TRUE(QFileInfo(profile->fileName()).fileName() == QStringLiteral("BrenmoorIDE.ini"));
    EXPECT_TRUE(profile->fileName().contains(QStringLiteral("BrenmoorIDE_v0.8")));
    // The group stays open to the end of the test, so the two keys below are relative to it.
    profile->beginGroup(QStringLiteral("CBrenmoorIDEApp-command-manager-profile"));
    EXPECT_FALSE(profile->value(QStringLiteral("BarLayout")).toByteArray().isEmpty());
    EXPECT_FALSE(profile->value(QStringLiteral("WindowPlacement")).toByteArray().isEmpty());
}

// Five projects are opened for four places, so p0 drops out. The newest comes first: p4 is File1
// and p1 is File4, in the frame's list and in the profile alike.
TEST_F(MainWindow, RecentFilesKeepTheLastFour) {
    std::vector<QString> files;
    for (int i = 0; i < 5; ++i) {
        files.push_back(MakeProject("p" + std::to_string(i) + ".xml"));
        ASSERT_TRUE(app->Document()->OnOpenDocument(files.back()));
    }
    // Opening returns before the engine has necessarily received the project, so the test waits
    // for the last path to arrive before it goes on.
    ASSERT_TRUE(WaitFor([] { return fake_engine::LastProjectPath().find("p4.xml") != std::string::npos; }));
    EXPECT_EQ(frame->RecentFiles(), (QStringList{files[4], files[3], files[2], files[1]}));
    auto profile = app->OpenProfile();
    EXPECT_EQ(profile->value(QStringLiteral("Recent File List/File1")).toString(), files[4]);
    EXPECT_EQ(profile->value(QStringLiteral("Recent File List/File4")).toString(), files[1]);
    QAction* first = frame->findChild<QAction*>(QStringLiteral("57616"), Qt::FindChildrenRecursively);
    ASSERT_NE(first, nullptr);
    Restart();
    EXPECT_EQ(frame->RecentFiles().size(), 4);
    // The second entry opens its project.
    frame->OnCommand(57617);
    ASSERT_TRUE(WaitFor([&] { return fake_engine::LastProjectPath() == files[3].toStdString(); }));
}

TEST_F(MainWindow, ExplorerHoldsTheDarkTabsWithBothTrees) {
    CSimExplorerView* explorer = frame->Explorer();
    TabStripComplex* tabs = explorer->TabControl();
    ASSERT_EQ(tabs->GetTabCount(), 2);
    EXPECT_EQ(tabs->GetTab(0)->text, QStringLiteral("Simulation"));
    EXPECT_EQ(tabs->GetTab(1)->text, QStringLiteral("Neurons"));
    EXPECT_EQ(tabs->GetTab(0)->window, explorer->Container());
    EXPECT_EQ(tabs->GetTab(1)->window, explorer->NeuronsTree());
    // The comparison is by address: the control must draw with the dark style object that it holds
    // itself, not with an equal one elsewhere.
    EXPECT_EQ(tabs->GetDrawInterface(), static_cast<ITabCtrlStyle&>(tabs->styleDarkClientDark).GetDraw());
    EXPECT_EQ(explorer->Container()->objectName(), QStringLiteral("Cont"));
    EXPECT_EQ(explorer->ProjectTree()->objectName(), QStringLiteral("8888"));
    ASSERT_NE(explorer->Container()->ScrollFrame(), nullptr);
    EXPECT_TRUE(explorer->SecondTree()->isHidden());

    // The tab control fills the explorer, also after a resize.
    explorer->resize(260, 420);
    EXPECT_EQ(tabs->geometry(), explorer->rect());

    // Open a project so that the tree has items, then switch tabs.
    ASSERT_TRUE(app->Document()->OnOpenDocument(MakeProject("Project.xml")));
    // The tree fills only while the event loop runs, so the item count below would be too early
    // without this wait.
    ASSERT_TRUE(WaitFor([&] { return explorer->ProjectTree()->topLevelItemCount() == 1; }));
    const int items = explorer->ProjectTree()->topLevelItem(0)->childCount();
    // Presses and releases at the centre of the tab by calling the handlers directly, with no
    // mouse events involved. The rectangle is read again on each click, so a changed tab layout
    // does not matter.
    auto click = [&](int tab) {
        const SRect r = tabs->GetTab(tab)->rect;
        tabs->OnLButtonDown(QPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2));
        tabs->OnLButtonUp(QPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2));
    };
    click(1);
    EXPECT_EQ(tabs->GetSelectedTab(), tabs->GetTab(1));
    EXPECT_FALSE(explorer->NeuronsTree()->isHidden());
    EXPECT_TRUE(explorer->Container()->isHidden());
    EXPECT_EQ(explorer->NeuronsTree()->topLevelItemCount(), 0);
    EXPECT_EQ(explorer->NeuronsTree()->palette().color(QPalette::Base), QColor(0x33, 0x33, 0x33));
    const QImage neurons = explorer->NeuronsTree()->grab().toImage();
    // The tree was just found to be empty, so its middle pixel shows the background and no item.
    EXPECT_EQ(neurons.pixelColor(neurons.width() / 2, neurons.height() / 2), QColor(0x33, 0x33, 0x33));
    click(0);
    EXPECT_FALSE(explorer->Container()->isHidden());
    // Switching away and back must keep the project's items, hence the count taken before the
    // first click.
    EXPECT_EQ(explorer->ProjectTree()->topLevelItem(0)->childCount(), items);
}

TEST_F(MainWindow, AboutBoxHasTheCaptionAndItsControls) {
    CAboutDlg about(frame);
    EXPECT_EQ(about.windowTitle(), QStringLiteral("Brenmoor Simulation IDE"));
    EXPECT_FALSE(about.isSizeGripEnabled());
    // Controls are found by their id as object name, here "1" for the OK button.
    auto* ok = about.findChild<QPushButton*>(QStringLiteral("1"));
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->text(), QStringLiteral("OK"));
    EXPECT_TRUE(ok->isDefault());
    auto* notice = about.findChild<QLabel*>(QStringLiteral("1000"));
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->text().count(QLatin1Char('\n')), 1);  // two lines
    auto* details = about.findChild<QPlainTextEdit*>(QStringLiteral("1012"));
    ASSERT_NE(details, nullptr);
    EXPECT_TRUE(details->isReadOnly());
    EXPECT_TRUE(details->toPlainText().isEmpty());
    bool foundTitle = false;
    // The title label is searched for by its text, over all labels, so the check does not depend
    // on its object name.
    for (QLabel* l : about.findChildren<QLabel*>()) foundTitle |= l->text() == QStringLiteral("Brenmoor Simulation IDE");
    EXPECT_TRUE(foundTitle);
    // The click has to be queued before exec, which does not return until the dialog closes; the
    // dialog's own event loop then delivers it. A direct click would come before exec had started,
    // and the dialog would stay open.
    QMetaObject::invokeMethod(ok, "click", Qt::QueuedConnection);
    EXPECT_EQ(about.exec(), QDialog::Accepted);
}

// Uses no fixture: the strings and images are read with just the Qt application in place, without
// starting the program or its engine.
TEST(IdeStrings, StringsByNumber) {
    TestApp();
    EXPECT_EQ(IdeString(57344), QStringLiteral("Brenmoor Simulation IDE"));
    EXPECT_EQ(IdeString(57345), QStringLiteral("Ready"));
    EXPECT_EQ(IdeString(100), QStringLiteral("OLE initialization failed.  Make sure that the OLE libraries are the correct version."));
    EXPECT_EQ(IdeString(23341),
              QStringLiteral("Show / hide the Dialog View Resizable Bar\nShow / hide the Dialog View Resizable Bar"));
    // The fields are told apart by position, so both their order and their number are compared.
    EXPECT_EQ(DocumentTemplateFields(),
              (QStringList{"Brenmoor Simulation IDE v1.32 Alpha", "", "BrenmoorIDE v1.32 Alpha", "Brenmoor Simulation",
                           "xml", "BrenmoorIDE.Document", "BrenmoorIDE.Document"}));
    // A number without a string gives an empty result rather than an error.
    EXPECT_TRUE(IdeString(12345).isEmpty());
    for (int id : {128, 129}) EXPECT_EQ(IdeIconImage(id).size(), QSize(32, 32)) << id;
    for (int id : {131, 132, 133, 134}) EXPECT_EQ(IdeIconImage(id).size(), QSize(16, 16)) << id;
    const QImage skin = ScrollBarSkin();
    EXPECT_EQ(skin.size(), QSize(144, 48));
}

// Checks the theme at three levels: the style sheet text, the palette entries, and a pixel of what
// is really painted, since a style sheet can override the palette.
TEST_F(MainWindow, DarkThemeIsTheApplicationsStyleAndPalette) {
    EXPECT_EQ(qApp->styleSheet(), CExtPaintManagerDark::DarkStyleSheet());
    const QPalette p = QApplication::palette();
    struct Row {
        QPalette::ColorGroup group;
        QPalette::ColorRole role;
        QColor colour;
    };
    const Row rows[] = {
        {QPalette::Active, QPalette::Window, QColor(0x59, 0x59, 0x59)},
        {QPalette::Active, QPalette::Button, QColor(0x59, 0x59, 0x59)},
        {QPalette::Active, QPalette::ButtonText, QColor(0xFF, 0xFF, 0xFF)},
        {QPalette::Active, QPalette::WindowText, QColor(0xFF, 0xFF, 0xFF)},
        {QPalette::Disabled, QPalette::ButtonText, QColor(0x90, 0x90, 0x90)},
        {QPalette::Disabled, QPalette::Text, QColor(0x90, 0x90, 0x90)},
        {QPalette::Active, QPalette::Light, QColor(0xAA, 0xAA, 0xAA)},
        {QPalette::Active, QPalette::Dark, QColor(0x33, 0x33, 0x33)},
        {QPalette::Active, QPalette::Shadow, QColor(0x33, 0x33, 0x33)},
        {QPalette::Active, QPalette::Base, QColor(0x33, 0x33, 0x33)},
        {QPalette::Active, QPalette::Highlight, QColor(0x85, 0x91, 0xA2)},
    };
    // Group and role are printed as numbers so that a failure tells which row was wrong.
    for (const Row& r : rows) EXPECT_EQ(p.color(r.group, r.role), r.colour) << int(r.group) << " " << int(r.role);
    // The menu bar as it paints.
    frame->resize(800, 600);
    const QImage menu = frame->menuBar()->grab().toImage();
    // Three pixels from the right edge lies past the menu titles, which start at the left: in an
    // image 800 pixels wide this is x = 797. The window is widened first to leave that room.
    EXPECT_EQ(menu.pixelColor(menu.width() - 3, menu.height() / 2), QColor(0x59, 0x59, 0x59));
    EXPECT_EQ(QFontInfo(QApplication::font()).pointSize(), 8);
}

}  // namespace
