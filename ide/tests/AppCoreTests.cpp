// Start-up and engine binding: the processor check, the floating-point modes, the build that is
// loaded, the controllers and their wiring, the engine's events turned into the UI state, the
// state listeners and the load-failure box.
#include "FakeEngine.h"
#include "IdeTestSupport.h"

#include "platform/CpuId.h"

#include <gtest/gtest.h>

#include <QSettings>
#include <QThread>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

namespace {

// Gives each test a fresh application and an engine record that holds only its own calls.
// GoogleTest builds a new fixture per test, so the engine folder exists before SetUp runs and
// outlives the application object that the test body creates.
class AppCore : public testing::Test {
protected:
    void SetUp() override {
        FreshTestApp();
        fake_engine::Reset();
    }
    SEngineFolder engine{IDE_FAKE_ENGINE};
};

// Filters a call list but keeps its order and its duplicates, so comparing the result checks both
// the sequence and the number of the chosen calls while other calls may come in between.
std::vector<std::string> Only(const std::vector<std::string>& calls, const std::set<std::string>& keep) {
    std::vector<std::string> out;
    for (const std::string& c : calls)
        if (keep.count(c)) out.push_back(c);
    return out;
}

TEST_F(AppCore, StartUpLoadsTheBuildAndWiresBothControllers) {
    // The recorder comes before the application object because start-up runs in that object's
    // constructor and may already show boxes.
    SMessageRecorder boxes;
    CBrenmoorIDEApp app(FakeStartup(engine, 12));
    EXPECT_EQ(app.StartupExitCode(), 0);
    EXPECT_TRUE(boxes.Entries().empty());
    EXPECT_EQ(app.EngineFileName(), "libBrenmoor64_AVX.so");
    ASSERT_NE(app.Simulation(), nullptr);
    ASSERT_NE(app.Visualisation(), nullptr);
    // The simulation has to be attached after Initialize and before the event callback is set,
    // each exactly once; a repeated call would lengthen the list and fail the comparison.
    EXPECT_EQ(Only(fake_engine::Calls(), {"Initialize", "AttachSimulation", "SetEventCallback"}),
              (std::vector<std::string>{"Initialize", "AttachSimulation", "SetEventCallback"}));
    EXPECT_EQ(app.UiState(), SimUiIdle);
    EXPECT_FALSE(app.ProjectLoaded());
    // Flush-to-zero, denormals-are-zero and the underflow mask on this thread.
    EXPECT_EQ(platform::GetFpControl() & 0x8840u, 0x8840u);
}

TEST_F(AppCore, TheLevelChoosesTheBuild) {
    // The levels lie on both sides of the limits. Together with the other tests, which get the
    // SSE4 build at 8 and the AVX build at 12, they place the steps between 7 and 8 and between 11
    // and 12.
    const std::map<u32, std::string> rows = {
        {7, "libBrenmoor64.so"}, {11, "libBrenmoor64_SSE4.so"}, {13, "libBrenmoor64_AVX.so"}, {16, "libBrenmoor64_AVX.so"}};
    for (const auto& [level, file] : rows) {
        CBrenmoorIDEApp app(FakeStartup(engine, level));
        EXPECT_EQ(app.EngineFileName(), file) << level;
        EXPECT_NE(app.Simulation(), nullptr);
    }
}

TEST_F(AppCore, OverrideFileForcesARunnableBuildAndRefusesOthers) {
    STempFolder folder("override");
    const std::string file = folder.Path("tallowin.debug");
    // The stream is a temporary, so the file is closed and its bytes written by the end of the
    // statement, before the application looks for it. Level 12 alone would choose the AVX build;
    // the file forces the plain one, without a message.
    std::ofstream(file, std::ios::binary) << "\x11\x11\x11\x11";
    {
        SMessageRecorder boxes;
        CBrenmoorIDEApp app(FakeStartup(engine, 12, file));
        EXPECT_EQ(app.EngineFileName(), "libBrenmoor64.so");
        EXPECT_TRUE(boxes.Entries().empty());
    }
    // The file now asks for the AVX build while the processor level is only 8. The request is
    // refused with a warning, the level picks the SSE4 build instead, and start-up goes on with a
    // working engine.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "\x33\x33\x33\x33";
    {
        SMessageRecorder boxes;
        CBrenmoorIDEApp app(FakeStartup(engine, 8, file));
        // An AVX build on a processor without AVX would stop at its first instruction.
        EXPECT_EQ(app.EngineFileName(), "libBrenmoor64_SSE4.so");
        ASSERT_EQ(boxes.Entries().size(), 1u);
        const SIdeMessage m = boxes.Entries()[0].message;
        EXPECT_EQ(m.icon, SIdeMessage::Warning);
        EXPECT_TRUE(m.text.contains(QStringLiteral("libBrenmoor64_AVX.so"))) << m.text.toStdString();
        EXPECT_TRUE(m.text.contains(QStringLiteral("tallowin.debug")));
        EXPECT_NE(app.Simulation(), nullptr);
    }
    // One byte short of the four used above: the file is ignored without a warning and the level
    // decides.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "\x33\x33\x33";
    {
        SMessageRecorder boxes;
        CBrenmoorIDEApp app(FakeStartup(engine, 8, file));
        EXPECT_EQ(app.EngineFileName(), "libBrenmoor64_SSE4.so");
        EXPECT_TRUE(boxes.Entries().empty());
    }
}

// The engine is given the home folder of the command line, else the setting, else the program's
// folder; a command line that names no folder ends start-up, a stale setting only warns.
TEST_F(AppCore, HomeFolderComesFromTheCommandLineTheSettingOrTheProgramsFolder) {
    STempFolder home("home"), other("other");
    const std::string file = home.Path("a-file");
    // A path that exists but is not a folder, to tell that case from a missing path.
    std::ofstream(file) << "not a folder";
    const std::string program = engine.dir.string();
    enum From { None, Line, Setting };
    struct Row {
        From from;
        std::string path;
        int exit;           // start-up's exit code
        std::string used;   // the home folder the program shows ("" when start-up ended)
        EHomeSource source;
        bool given;         // the engine was given it (else it keeps its default, the program's folder)
        size_t boxes;
    };
    // The row with an empty path from the command line is not the same as None: there the start-up
    // field is set, to an empty string, and that is an error, while None leaves the field alone
    // and falls back to the program's folder. The same missing path is fatal from the command line
    // but costs only a warning as a setting.
    const Row rows[] = {
        {None, "", 0, program, EHomeSource::ProgramFolder, false, 0},
        {Line, home.dir.string(), 0, home.dir.string(), EHomeSource::CommandLine, true, 0},
        {Line, home.Path("missing"), kCommandLineErrorExit, "", EHomeSource::ProgramFolder, false, 1},
        {Line, file, kCommandLineErrorExit, "", EHomeSource::ProgramFolder, false, 1},
        {Line, "", kCommandLineErrorExit, "", EHomeSource::ProgramFolder, false, 1},
        {Setting, other.dir.string(), 0, other.dir.string(), EHomeSource::Setting, true, 0},
        {Setting, home.Path("missing"), 0, program, EHomeSource::ProgramFolder, false, 1},
    };
    for (const Row& r : rows) {
        FreshTestApp();
        // SetUp ran once for the whole table, so each row repeats it. Otherwise a SetHomeDirectory
        // call recorded for one row would still be found in the next, where none is expected.
        fake_engine::Reset();
        SIdeStartup startup = FakeStartup(engine, 12);
        if (r.from == Line) startup.homeDirectory = r.path;
        if (r.from == Setting) {
            // Format, scope and both names must match the profile the application opens, or the
            // setting would go unnoticed. The sync below writes it out before the application is
            // constructed.
            QSettings profile(QSettings::IniFormat, QSettings::UserScope, QString::fromUtf8(kProfileKey),
                              QString::fromUtf8(kProfileApplication));
            profile.setValue(QStringLiteral("Settings/HomeDirectory"), QString::fromStdString(r.path));
            profile.sync();
        }
        SMessageRecorder boxes;
        CBrenmoorIDEApp app(startup);
        const std::string where = std::to_string(int(r.from)) + " " + r.path;
        EXPECT_EQ(app.StartupExitCode(), r.exit) << where;
        bool anyGiven = false;
        // rfind with position 0 matches only at the start of the text, so this finds a
        // SetHomeDirectory call whatever folder it names. The exact folder is checked separately
        // below, so a call with the wrong one cannot pass.
        for (const std::string& call : fake_engine::Calls()) anyGiven |= call.rfind("SetHomeDirectory:", 0) == 0;
        EXPECT_EQ(anyGiven, r.given) << where;
        EXPECT_EQ(fake_engine::Called("SetHomeDirectory:" + r.used), r.given) << where;
        // An empty value marks the rows where start-up ended; for them the home folder and its
        // source are not checked.
        if (!r.used.empty()) {
            EXPECT_EQ(app.HomeDirectory(), r.used) << where;
            EXPECT_EQ(app.HomeSource(), r.source) << where;
            EXPECT_TRUE(app.HomeDirectoryLine().contains(QString::fromStdString(r.used))) << where;
        }
        const auto entries = boxes.Entries();
        // This has to be an ASSERT, since entries[0] is read next and would be out of range if no
        // box had come.
        ASSERT_EQ(entries.size(), r.boxes) << where;
        if (r.boxes) {
            // The box names the folder and what is wrong with it.
            const QString text = entries[0].message.text;
            EXPECT_TRUE(text.contains(QString::fromStdString(r.path))) << text.toStdString();
            EXPECT_TRUE(text.contains(r.from == Line ? QStringLiteral("-homedir") : QStringLiteral("HomeDirectory")))
                << text.toStdString();
            EXPECT_EQ(entries[0].message.icon, r.from == Line ? SIdeMessage::Error : SIdeMessage::Warning);
        }
    }
    FreshTestApp();
}

// Level 4 stops start-up before the engine is touched: the exit code is -1, there is no simulation
// controller and the engine has recorded no call.
TEST_F(AppCore, ProcessorWithoutSse3EndsStartUp) {
    SMessageRecorder boxes;
    CBrenmoorIDEApp app(FakeStartup(engine, 4));
    EXPECT_EQ(app.StartupExitCode(), -1);
    ASSERT_EQ(boxes.Entries().size(), 1u);
    EXPECT_EQ(boxes.Entries()[0].message.text.toStdString(),
              "This version of Tallowin requires CPU with SSE3 instruction set (e.g. Intel(R) 'Core 2', Pentium 4, "
              "Pentium M)!");
    EXPECT_EQ(boxes.Entries()[0].message.caption, QStringLiteral("Fatal Error"));
    EXPECT_EQ(boxes.Entries()[0].message.icon, SIdeMessage::Error);
    EXPECT_EQ(app.Simulation(), nullptr);
    EXPECT_TRUE(fake_engine::Calls().empty());
}

// With no build in the folder two boxes follow each other, both captioned with the file that level
// 12 selects. Start-up leaves both controllers null, and InitInstance then returns false without
// creating a window.
TEST_F(AppCore, NoEngineGivesBothMessagesAndNoWindow) {
    SEngineFolder none;
    SMessageRecorder boxes;
    CBrenmoorIDEApp app(FakeStartup(none, 12));
    const auto entries = boxes.Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].message.text.toStdString(),
              "Unable to load Brenmoor Library - ensure that the file in the same directory and it is not corrupted.");
    EXPECT_EQ(entries[1].message.text.toStdString(), "DLL load error - it could be due to a corrupted file!");
    for (const auto& e : entries) {
        EXPECT_EQ(e.message.caption, QStringLiteral("libBrenmoor64_AVX.so"));
        EXPECT_EQ(e.message.icon, SIdeMessage::Error);
    }
    EXPECT_EQ(app.Simulation(), nullptr);
    EXPECT_EQ(app.Visualisation(), nullptr);
    EXPECT_FALSE(app.InitInstance());
    EXPECT_EQ(app.MainFrame(), nullptr);
    EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty());
    EXPECT_TRUE(fake_engine::Calls().empty());
}

TEST_F(AppCore, EngineWithoutTheVisualisationFactoryIsRefused) {
    SEngineFolder novis(IDE_FAKE_ENGINE_NOVIS);
    SMessageRecorder boxes;
    CBrenmoorIDEApp app(FakeStartup(novis, 12));
    // Only the second of the two load messages appears here, as the library file itself can be
    // opened. The simulation controller stays null too: an engine that lacks one factory is not
    // used in part.
    ASSERT_EQ(boxes.Entries().size(), 1u);
    EXPECT_EQ(boxes.Entries()[0].message.text.toStdString(), "DLL load error - it could be due to a corrupted file!");
    EXPECT_EQ(app.Simulation(), nullptr);
    EXPECT_FALSE(app.InitInstance());
    EXPECT_EQ(app.MainFrame(), nullptr);
}

// Only category 1 moves the UI state: 0x100 makes it busy, 0x101 running, 0x102 paused and 0x104
// idle. 0x103 leaves it as it is, and so do codes outside this set, such as 0x777. The 0x104 of
// category 2 arrives while the state is running and must not make it idle.
TEST_F(AppCore, EventsSetTheUiState) {
    CBrenmoorIDEApp app(FakeStartup(engine));
    struct Row {
        int category, code;
        ESimUiState state;
    };
    // In order: each row starts from the state the one before left.
    const Row rows[] = {
        {1, 0x100, SimUiBusy},    {1, 0x101, SimUiRunning}, {1, 0x103, SimUiRunning}, {1, 0x102, SimUiPaused},
        {1, 0x103, SimUiPaused},  {1, 0x104, SimUiIdle},    {1, 0x101, SimUiRunning}, {2, 0x104, SimUiRunning},
        {1, 0x777, SimUiRunning}, {1, 0x202, SimUiRunning}, {1, 0x104, SimUiIdle},    {2, 0x100, SimUiIdle},
    };
    for (const Row& r : rows) {
        // The last argument, true, waits until the events have been delivered, so the state can be
        // read at once.
        fake_engine::PostEvents({{r.category, r.code}}, true);
        EXPECT_EQ(app.UiState(), r.state) << std::hex << r.category << " " << r.code;
    }
}

// 0x202 and 0x200 set the flag and 0x201 clears it. Unlike the UI state, the flag follows the code
// alone, which the last event shows with category 1.
TEST_F(AppCore, EventsSetTheProjectFlag) {
    SMessageRecorder boxes;
    CBrenmoorIDEApp app(FakeStartup(engine));
    fake_engine::PostEvents({{2, 0x202}}, true);
    EXPECT_TRUE(app.ProjectLoaded());
    // A failed load clears it even after the path was set; the box comes on the UI thread.
    fake_engine::PostEvents({{2, 0x201}}, false);
    // The failure event is posted without waiting for it, because the engine thread stays in the
    // callback until the box is closed and the box needs this thread's event loop. Waiting in
    // PostEvents would block both threads; WaitFor lets the loop run.
    ASSERT_TRUE(WaitFor([&] { return boxes.Entries().size() == 1; }));
    EXPECT_FALSE(app.ProjectLoaded());
    fake_engine::PostEvents({{2, 0x200}}, true);
    EXPECT_TRUE(app.ProjectLoaded());
    // The category does not matter for the flag.
    fake_engine::PostEvents({{1, 0x201}}, false);
    ASSERT_TRUE(WaitFor([&] { return boxes.Entries().size() == 2; }));
    EXPECT_FALSE(app.ProjectLoaded());
}

TEST_F(AppCore, LoadFailureBoxIsShownOnTheUiThreadWhileTheEngineThreadWaits) {
    SMessageRecorder boxes;
    CBrenmoorIDEApp app(FakeStartup(engine));
    // The counter is compared with its earlier value, so the test does not depend on where it
    // starts.
    const int before = fake_engine::EventsDelivered();
    fake_engine::PostEvents({{2, 0x201}}, false);
    // Without the event loop the box cannot be shown, and the engine thread is still in the call.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(fake_engine::EventsDelivered(), before);
    EXPECT_TRUE(boxes.Entries().empty());
    // WaitFor runs the event loop, which shows the box; only when that is closed does the callback
    // return and the event count as delivered.
    ASSERT_TRUE(WaitFor([&] { return fake_engine::EventsDelivered() == before + 1; }));
    const auto entries = boxes.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].onUiThread);
    EXPECT_EQ(entries[0].message.text, QStringLiteral("PROJECT LOAD FAILED"));
    EXPECT_EQ(entries[0].message.caption, QStringLiteral("ERROR"));
    EXPECT_EQ(entries[0].message.icon, SIdeMessage::NoIcon);
}

TEST_F(AppCore, EndingTheProgramReleasesAnEngineThreadWaitingForTheBox) {
    SMessageRecorder boxes;
    // Held by pointer so that the test can destroy the application at a chosen moment, after the
    // engine thread has left the callback.
    auto app = std::make_unique<CBrenmoorIDEApp>(FakeStartup(engine));
    const int before = fake_engine::EventsDelivered();
    fake_engine::PostEvents({{2, 0x201}}, false);
    // The engine thread is in the callback before the program ends (without the event loop the
    // box cannot close): an end before that would only clear the callback it never reached.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // A plain sleep instead of WaitFor: running the event loop here would show the box and release
    // the engine thread too early. The deadline of 30 seconds keeps a failure from hanging the
    // test.
    while (fake_engine::EventsInCallback() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(fake_engine::EventsInCallback(), 1);
    EXPECT_EQ(app->ExitInstance(), 0);  // takes the engine's lock: only possible once the thread let go
    EXPECT_TRUE(fake_engine::Called("ClearEventCallback"));
    // The event completes although its box was never answered, so ending the program has freed the
    // thread that was waiting.
    EXPECT_TRUE(WaitFor([&] { return fake_engine::EventsDelivered() == before + 1; }));
    app.reset();
}

// Listener bookkeeping shared with the notification threads.
struct SNotes {
    // Guards both containers below; the listeners write to them from several threads while the
    // test reads.
    std::mutex lock;
    std::map<std::string, int> count;
    std::set<std::thread::id> threads;
};
// Global because the listeners are plain functions whose only argument is the context, and that is
// taken up by the text for the key.
SNotes g_notes;
// Counts under a key made of the listener's letter and its context, such as "A:1", so
// registrations of the same function stay apart. The context must point to a null-terminated
// string.
void ListenerA(void* context) {
    std::lock_guard<std::mutex> guard(g_notes.lock);
    ++g_notes.count[std::string("A:") + static_cast<const char*>(context)];
    g_notes.threads.insert(std::this_thread::get_id());
}
void ListenerB(void* context) {
    std::lock_guard<std::mutex> guard(g_notes.lock);
    ++g_notes.count[std::string("B:") + static_cast<const char*>(context)];
    g_notes.threads.insert(std::this_thread::get_id());
}
// Gives 0 for a key that has not been counted yet. The lookup inserts the missing key, so even
// this read changes the map and needs the lock.
int Notes(const std::string& key) {
    std::lock_guard<std::mutex> guard(g_notes.lock);
    return g_notes.count[key];
}

TEST_F(AppCore, EveryEventReachesEveryRegistrationOnThreadsOfTheirOwn) {
    {
        // The notes of this case only (the process may have run it before).
        std::lock_guard<std::mutex> guard(g_notes.lock);
        g_notes.count.clear();
        g_notes.threads.clear();
    }
    CBrenmoorIDEApp app(FakeStartup(engine));
    // Static, so the contexts stay valid for the notification threads whatever the lifetime of
    // this function's locals.
    static char one[] = "1", two[] = "2";
    app.AddStateListener(&ListenerA, one);
    app.AddStateListener(&ListenerA, two);  // the same callback twice: called twice
    app.AddStateListener(&ListenerB, one);
    app.AddStateListener(nullptr, one);     // ignored
    EXPECT_EQ(app.StateListenerCount(), 3u);

    // SimStopping changes nothing, and still reaches every listener.
    fake_engine::PostEvents({{1, 0x103}}, true);
    // Delivery of the event does not mean that the listeners have run, since they are called on
    // other threads; the counts have to be waited for.
    ASSERT_TRUE(WaitFor([] { return Notes("A:1") == 1 && Notes("A:2") == 1 && Notes("B:1") == 1; }));
    EXPECT_EQ(app.UiState(), SimUiIdle);
    {
        std::lock_guard<std::mutex> guard(g_notes.lock);
        EXPECT_EQ(g_notes.threads.count(std::this_thread::get_id()), 0u);
    }

    // Removing A removes both of its registrations, whatever their context.
    app.RemoveStateListener(&ListenerA);
    EXPECT_EQ(app.StateListenerCount(), 1u);
    // Two events take B from 1 to 3, while both counts of A must stay at 1.
    fake_engine::PostEvents({{1, 0x101}, {1, 0x102}}, true);
    ASSERT_TRUE(WaitFor([] { return Notes("B:1") == 3; }));
    // A late call to A could still be on its way when B reaches 3. The counts of A prove something
    // only after the last detached call has ended.
    ASSERT_TRUE(WaitFor([] { return CBrenmoorIDEApp::DetachedCallsRunning() == 0; }));
    EXPECT_EQ(Notes("A:1"), 1);
    EXPECT_EQ(Notes("A:2"), 1);
}

// The callback is a lambda without captures, so what it shares with the test is static.
TEST_F(AppCore, DetachedCallsRunOnANewThreadAndFreeThemselves) {
    CBrenmoorIDEApp app(FakeStartup(engine));
    static std::atomic<bool> ran{false};
    static std::thread::id where;
    ASSERT_TRUE(app.StartDetachedCall(
        [](void* arg) {
            where = std::this_thread::get_id();
            // The thread id is stored before the flag. The atomic store and the load in WaitFor
            // order the two, so the test reads the id only after it has been written.
            ran.store(arg == &ran);
        },
        &ran));
    ASSERT_TRUE(WaitFor([] { return ran.load() && CBrenmoorIDEApp::DetachedCallsRunning() == 0; }));
    EXPECT_NE(where, std::this_thread::get_id());
}

TEST_F(AppCore, ExitInstanceUnhooksTheEngineAndLaterEventsChangeNothing) {
    CBrenmoorIDEApp app(FakeStartup(engine));
    fake_engine::PostEvents({{1, 0x101}}, true);
    EXPECT_EQ(app.UiState(), SimUiRunning);
    EXPECT_EQ(app.ExitInstance(), 0);
    EXPECT_TRUE(fake_engine::Called("ClearEventCallback"));
    // 0x104 would turn running into idle if the callback were still connected; the state stays as
    // it was at the exit.
    fake_engine::PostEvents({{1, 0x104}}, true);
    EXPECT_EQ(app.UiState(), SimUiRunning);
    // The simulation is not stopped.
    EXPECT_FALSE(fake_engine::Called("Stop:0") || fake_engine::Called("Stop:1"));
}

}  // namespace
