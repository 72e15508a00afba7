// The project tree: filled from a copy of the engine's tree after ProjectLoaded, its images, the
// editor started on a file node, and refreshes that never read a tree a load is freeing.
#include "BrenmoorIDEDoc.h"
#include "FakeEngine.h"
#include "IdeResources.h"
#include "IdeTestSupport.h"
#include "MainFrame.h"
#include "ProjectTreeCtrl.h"

#include <gtest/gtest.h>

#include <QFile>

#include <fstream>
#include <sys/stat.h>

namespace {

// Fixture for one run of the IDE against a fake engine. Start is kept apart from SetUp so that a
// test can first place files in the engine folder or install hooks. The usual order is Start,
// MakeProject, SetTreeFiles where the tree's files matter, then Load.
class ProjectTree : public testing::Test {
protected:
    void SetUp() override {
        FreshTestApp();
        fake_engine::Reset();
    }
    // The hooks are static and may hold lambdas that capture locals of the test body by reference.
    // Those locals are gone once the body returns, so the hooks are cleared here, after the
    // application that could call them is destroyed.
    void TearDown() override {
        app.reset();
        CProjectTreeCtrl::SetProgramStarter(nullptr);
        CProjectTreeCtrl::SetFileOpener(nullptr);
    }
    void Start() {
        app = std::make_unique<CBrenmoorIDEApp>(FakeStartup(engine));
        ASSERT_TRUE(app->InitInstance());
        tree = app->MainFrame()->ProjectTree();
        ASSERT_NE(tree, nullptr);
    }
    QString MakeProject(const std::string& name) {
        const std::string path = projects.Path(name);
        std::ofstream(path) << "<Project/>\n";
        return QString::fromStdString(path);
    }
    // Opens a project and waits for its tree.
    void Load(const QString& path) {
        ASSERT_TRUE(app->Document()->OnOpenDocument(path));
        // The tree is filled some time after OnOpenDocument returns. Comparing the root's text as
        // well as the count matters on a second load, when the previous project's root may still
        // be the one item present.
        ASSERT_TRUE(WaitFor([&] { return tree->topLevelItemCount() == 1 && tree->topLevelItem(0)->text(0) == path; }));
    }
    // Searches below the top level too and gives the first match, or null. The exact match keeps
    // "Project" from finding "Project.xml".
    QTreeWidgetItem* Find(const QString& text) {
        const auto items = tree->findItems(text, Qt::MatchExactly | Qt::MatchRecursive);
        return items.isEmpty() ? nullptr : items.front();
    }

    SEngineFolder engine{IDE_FAKE_ENGINE};
    STempFolder projects{"projects"};
    std::unique_ptr<CBrenmoorIDEApp> app;
    // Borrowed from the main frame in Start; it must not be used once app has been reset.
    CProjectTreeCtrl* tree = nullptr;
};

TEST_F(ProjectTree, TreeShowsTheEnginesNodesExpandedWithTheirImages) {
    Start();
    const QString path = MakeProject("Project.xml");
    fake_engine::SetTreeFiles({path.toStdString(), "/data/a b/Anatomy.xml"});
    Load(path);
    QTreeWidgetItem* root = tree->topLevelItem(0);
    ASSERT_EQ(root->childCount(), 2);
    QTreeWidgetItem* project = root->child(0);
    EXPECT_EQ(project->text(0), QStringLiteral("Project"));
    EXPECT_EQ(CProjectTreeCtrl::ImageOf(project), CProjectTreeCtrl::ImageOpenFolder);
    ASSERT_EQ(project->childCount(), 2);
    EXPECT_EQ(project->child(0)->text(0), QStringLiteral("Project.xml"));
    EXPECT_EQ(project->child(1)->text(0), QStringLiteral("Anatomy.xml"));
    // File nodes carry the folder bit too: the file image wins.
    EXPECT_EQ(CProjectTreeCtrl::ImageOf(project->child(1)), CProjectTreeCtrl::ImageFile);
    // The item's text is just the file name, so the full path has to be kept in kPathRole, with
    // its space intact.
    EXPECT_EQ(project->child(1)->data(0, CProjectTreeCtrl::kPathRole).toByteArray(), QByteArray("/data/a b/Anatomy.xml"));
    // The root (flag 0x1 only) and value nodes show no image.
    EXPECT_EQ(CProjectTreeCtrl::ImageOf(root), CProjectTreeCtrl::NoImage);
    QTreeWidgetItem* values = root->child(1);
    EXPECT_EQ(CProjectTreeCtrl::ImageOf(values->child(1)), CProjectTreeCtrl::NoImage);
    // A name longer than 260 characters is cut.
    EXPECT_EQ(values->child(0)->text(0), QString(260, QLatin1Char('n')));
    // Everything is expanded.
    for (QTreeWidgetItem* item : {root, project, values}) EXPECT_TRUE(item->isExpanded()) << item->text(0).toStdString();
}

TEST_F(ProjectTree, FoldersShowTheClosedImageWhenCollapsedAndTheOpenOneWhenExpanded) {
    Start();
    Load(MakeProject("Project.xml"));
    QTreeWidgetItem* project = Find(QStringLiteral("Project"));
    ASSERT_NE(project, nullptr);
    const QImage open = IdeIconImage(132), closed = IdeIconImage(134);
    // If the two images were equal, the comparisons below would pass whichever one was shown.
    ASSERT_NE(open, closed);
    // QImage comparison also takes the pixel format into account, so the rendered icon is
    // converted to the format of the reference images first.
    auto shown = [&](QTreeWidgetItem* item) { return item->icon(0).pixmap(16, 16).toImage().convertToFormat(open.format()); };
    EXPECT_EQ(shown(project), open);
    tree->collapseItem(project);
    EXPECT_EQ(CProjectTreeCtrl::ImageOf(project), CProjectTreeCtrl::ImageClosedFolder);
    EXPECT_EQ(shown(project), closed);
    tree->expandItem(project);
    EXPECT_EQ(CProjectTreeCtrl::ImageOf(project), CProjectTreeCtrl::ImageOpenFolder);
    EXPECT_EQ(shown(project), open);
    // Items that are not folders keep their image.
    QTreeWidgetItem* root = tree->topLevelItem(0);
    // The root has no folder image; collapsing it must not give it one.
    tree->collapseItem(root);
    EXPECT_EQ(CProjectTreeCtrl::ImageOf(root), CProjectTreeCtrl::NoImage);
}

TEST_F(ProjectTree, DoubleClickStartsTheEditorWithExactlyThePathAsItsArgument) {
    // The editor beside the program: a script that writes its arguments, one per line.
    const std::string output = projects.Path("arguments.txt");
    const std::string editor = engine.Path(kTextEditorName);
    // The script writes to a ".part" file and then renames it, so the wait below cannot find a
    // half-written result. The temporary stream closes at the end of this statement, before the
    // script is run.
    std::ofstream(editor) << "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; } > '" << output
                          << ".part' && mv '" << output << ".part' '" << output << "'\n";
    chmod(editor.c_str(), 0755);
    Start();
    // A shell would split this path at the space, expand $HOME and end the command at the
    // semicolon. An argument count of 1 and an unchanged text show that none of this happened.
    const std::string file = projects.Path("my project/Anatomy \"file\" $HOME; x.xml");
    const QString path = MakeProject("Project.xml");
    fake_engine::SetTreeFiles({path.toStdString(), file});
    Load(path);
    QTreeWidgetItem* item = Find(QStringLiteral("Anatomy \"file\" $HOME; x.xml"));
    ASSERT_NE(item, nullptr);
    tree->setCurrentItem(item);
    tree->OnDblClk();
    // The editor is a separate process, so its output appears some time after OnDblClk returns.
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(output); }, 20));
    std::ifstream in(output);
    std::string count, argument;
    std::getline(in, count);
    std::getline(in, argument);
    EXPECT_EQ(count, "1");
    EXPECT_EQ(argument, file);
}

TEST_F(ProjectTree, WithoutTheEditorTheFileIsOpenedByTheDesktopAndFoldersDoNothing) {
    std::vector<QString> opened, started;
    CProjectTreeCtrl::SetFileOpener([&](const QString& f) {
        opened.push_back(f);
        return true;
    });
    // Records a start instead of running a program, so the test can tell the two ways of opening a
    // file apart.
    CProjectTreeCtrl::SetProgramStarter([&](const QString& p, const QStringList&) {
        started.push_back(p);
        return true;
    });
    Start();
    const QString path = MakeProject("Project.xml");
    Load(path);
    // Neither a folder item nor a value item may reach the opener; the file item further down must
    // reach it once.
    tree->setCurrentItem(Find(QStringLiteral("Project")));
    tree->OnDblClk();
    tree->setCurrentItem(Find(QStringLiteral("NumNeurons = 2048")));
    tree->OnDblClk();
    EXPECT_TRUE(opened.empty());
    tree->setCurrentItem(Find(QStringLiteral("Project.xml")));
    tree->OnDblClk();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], path);
    EXPECT_TRUE(started.empty());
    QString found;
    // Confirms the condition the test rests on: no editor is found, hence the opener was called
    // and not the starter.
    EXPECT_FALSE(tree->FindTextEditor(&found));
}

TEST_F(ProjectTree, ARefreshWhileNoProjectIsLoadedLeavesTheItems) {
    Start();
    Load(MakeProject("Project.xml"));
    const int before = tree->topLevelItem(0)->childCount();
    // The engine frees the tree for the next load; a refresh now finds no loaded project.
    app->Simulation()->LoadProject("/elsewhere.xml");
    CBrenmoorIDEApp::RefreshProjectTreeProc(app.get());
    // Gives an update that the refresh might have posted time to reach the control before the
    // items are checked.
    Settle(50);
    ASSERT_EQ(tree->topLevelItemCount(), 1);
    EXPECT_EQ(tree->topLevelItem(0)->childCount(), before);
    EXPECT_EQ(fake_engine::StaleReads(), 0);
}

TEST_F(ProjectTree, ItemsHoldCopiesThatOutliveTheEnginesTree) {
    std::vector<QString> opened;
    CProjectTreeCtrl::SetFileOpener([&](const QString& f) {
        opened.push_back(f);
        return true;
    });
    Start();
    const QString path = MakeProject("Project.xml");
    Load(path);
    app->Simulation()->LoadProject("/elsewhere.xml");  // frees every node the items were made from
    // Shows that the engine's tree really is gone, so the double click below has to work from what
    // the item itself holds.
    ASSERT_FALSE(fake_engine::TreeBuilt());
    QTreeWidgetItem* item = Find(QStringLiteral("Project.xml"));
    ASSERT_NE(item, nullptr);
    tree->setCurrentItem(item);
    tree->OnDblClk();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], path);
    EXPECT_EQ(fake_engine::StaleReads(), 0);
}

TEST_F(ProjectTree, ALoadWaitsForARefreshThatIsCopyingTheTree) {
    Start();
    Load(MakeProject("First.xml"));
    // Slow reads, and a refresh under way when the next project is opened.
    fake_engine::Config().readDelayMs = 5;
    const int reads = fake_engine::NodeReads();
    app->StartDetachedCall(&CBrenmoorIDEApp::RefreshProjectTreeProc, app.get());
    // A higher read count proves that the refresh has begun to copy. Without this wait the second
    // project could be opened before the refresh touched the tree, and the overlap would go
    // untested.
    ASSERT_TRUE(WaitFor([&] { return fake_engine::NodeReads() > reads; }));
    const QString second = MakeProject("Second.xml");
    ASSERT_TRUE(app->Document()->OnOpenDocument(second));
    ASSERT_TRUE(WaitFor([&] { return tree->topLevelItemCount() == 1 && tree->topLevelItem(0)->text(0) == second; }));
    EXPECT_EQ(fake_engine::StaleReads(), 0);
    // The copy made before the second project was opened never reached the control.
    ASSERT_TRUE(WaitFor([] { return CBrenmoorIDEApp::DetachedCallsRunning() == 0; }));
    Settle(50);
    EXPECT_EQ(tree->topLevelItem(0)->text(0), second);
}

}  // namespace
