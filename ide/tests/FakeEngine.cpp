// The stand-in engine of the desktop program's tests (see FakeEngine.h). It behaves as the engine
// does where the program can tell: commands run on worker threads of its own that post their
// events under the controller lock, a load frees the project tree, and the visualisation's Start
// makes the activity dialog from the host's template and, on a display, a window that announces
// itself to the host.
#include "FakeEngine.h"

#include "EngineApi.h"

#include "platform/X11Host.h"

#include <QApplication>
#include <QFile>
#include <QPlainTextEdit>
#include <QPointer>
#include <QUiLoader>
#include <QWidget>

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace {

// The child pointers do not own anything: the nodes belong to the SFakeTree that made them. The
// readers hand out c_str() of these strings, so a name or text pointer is good only until that
// tree is freed.
struct SFakeNode {
    std::string name, text;
    u64 flags = 0;
    std::vector<SFakeNode*> children;
};

struct SFakeTree {
    SFakeNode* root = nullptr;
    // Each node is its own allocation, so the raw pointers in root and in the children lists stay
    // valid when this vector grows.
    std::vector<std::unique_ptr<SFakeNode>> nodes;
    // A null parent leaves the new node unattached. BuildTree uses that for the root and stores
    // the result in `root` itself.
    SFakeNode* Add(SFakeNode* parent, std::string name, std::string text, u64 flags) {
        nodes.push_back(std::make_unique<SFakeNode>());
        SFakeNode* n = nodes.back().get();
        n->name = std::move(name);
        n->text = std::move(text);
        n->flags = flags;
        if (parent) parent->children.push_back(n);
        return n;
    }
};

struct SFakeProject {
    std::atomic<bool> loaded{false};
    SFakeTree* tree = nullptr;
};

// Records and configuration, shared by the fake's threads and the tests.
struct SState {
    // Not recursive, and the innermost lock: the controller's locks are taken before it, and no
    // event is posted while it is held. Code holding it must not call Record, LiveNode or
    // BuildTree, which lock it again.
    std::mutex lock;
    fake_engine::SConfig config;
    std::vector<std::string> calls;
    std::string lastPath;
    std::vector<std::string> treeFiles;
    std::set<const void*> liveNodes;  // nodes of the current tree (and the tree itself)
    int staleReads = 0;
    int nodeReads = 0;
    void* logWindowGiven = nullptr;     // what SetLogWindow was handed
    // Becomes null by itself when the widget is destroyed, which is how WriteLog learns that the
    // window has gone.
    QPointer<QPlainTextEdit> logEdit;  // that, when it is a live edit window of the program
    uint64_t hostWindow = 0;
    uint64_t window = 0;
    std::vector<uint32_t> keys;
    std::vector<int> buttons;
};

SState& State() {
    // Never deleted, so detached workers can still use it while the process shuts down.
    static SState* s = new SState();
    return *s;
}

std::atomic<int> g_threads{0};
// Counts callbacks that have returned, while g_entered counts those begun. Their difference is
// what EventsInCallback reports.
std::atomic<int> g_delivered{0};
std::atomic<int> g_entered{0};
std::atomic<bool> g_windowStop{false};

void Record(const std::string& call) {
    std::lock_guard<std::mutex> guard(State().lock);
    State().calls.push_back(call);
}

// Runs `body` on a thread of the fake; joins it when `wait`.
template <class Body>
void RunOnThread(Body body, bool wait) {
    // Raised on the calling thread before the worker exists, so ThreadsRunning cannot miss a
    // worker that has been started but not yet scheduled.
    g_threads.fetch_add(1);
    std::thread t([body] {
        body();
        // Reached also when the body returns early, as Start's does after a failed load, because
        // that return leaves only the inner lambda.
        g_threads.fetch_sub(1);
    });
    if (wait) {
        // The caller blocks here with whatever locks it holds. A thread that holds the
        // controller's stateLock_ must not ask to wait, since the worker needs that lock to
        // finish.
        t.join();
    } else {
        t.detach();
    }
}

// Commands take commandLock_ first and stateLock_ second, while workers take only stateLock_.
// state_ is 0 when stopped, 1 when running and 2 when paused. A worker holds stateLock_ for its
// whole job, so the events of one job are not mixed with those of another.
class CFakeSimulation final : public ISimulationController {
public:
    bool Initialize() override {
        Record("Initialize");
        return true;
    }
    // Runs on the caller's thread and only notes the path. The tree is built later, by the worker
    // of the next Start.
    bool LoadProject(const std::string& path) override {
        std::lock_guard<std::recursive_mutex> command(commandLock_);
        {
            std::lock_guard<std::mutex> guard(State().lock);
            State().calls.push_back("LoadProject:" + path);
            State().lastPath = path;
        }
        // Waits for a worker that is still starting a run, so the tree is not freed while it is
        // being built.
        std::lock_guard<std::recursive_mutex> guard(stateLock_);
        // A running or paused run is ended first, so its listener hears SimStopping and SimStopped
        // while the old tree still exists.
        if (state_ != 0) {
            PostEvent(kSimulationEventCategory, SimStopping);
            state_ = 0;
            PostEvent(kSimulationEventCategory, SimStopped);
        }
        // Done before ProjectPathSet is posted, so a listener that reacts to that event no longer
        // finds the old tree.
        FreeTree();
        readPending_ = true;
        PostEvent(2, ProjectPathSet);
        return true;
    }
    void GetState(int* out) override {
        if (out) *out = state_.load();
    }
    void GetStepCount(u64* out) override {
        if (out) *out = 0;
    }
    // After a load the worker posts SimStarting, ProjectLoaded, SimRunning, or SimStarting,
    // ProjectLoadFailed on failure. Without a new load it posts only SimStarting and SimRunning
    // and keeps the tree. The current state is not tested, so a Start also takes a paused run back
    // to 1.
    void Start(bool wait) override {
        std::lock_guard<std::recursive_mutex> command(commandLock_);
        Record("Start:" + std::to_string(wait ? 1 : 0));
        RunOnThread(
            [this] {
                std::lock_guard<std::recursive_mutex> guard(stateLock_);
                PostEvent(kSimulationEventCategory, SimStarting);
                if (readPending_) {
                    // Lowered before the outcome is known, so a failed read is not tried again
                    // until another LoadProject.
                    readPending_ = false;
                    bool fail;
                    {
                        // The setting is copied in a scope of its own so that the lock is released
                        // before PostEvent and BuildTree. The callback may call back into code
                        // that records, and BuildTree takes this same lock.
                        std::lock_guard<std::mutex> s(State().lock);
                        fail = State().config.failLoad;
                    }
                    if (fail) {
                        PostEvent(2, ProjectLoadFailed);
                        state_ = 0;
                        return;
                    }
                    BuildTree();
                    PostEvent(2, ProjectLoaded);
                }
                bool hold;
                {
                    std::lock_guard<std::mutex> s(State().lock);
                    hold = State().config.holdRunAfterStart;
                }
                // A held run is in state 2 although SimRunning is posted next. ReleaseRun, or a
                // Resume, then moves it to 1.
                state_ = hold ? 2 : 1;
                PostEvent(kSimulationEventCategory, SimRunning);
            },
            wait);
    }
    void Stop(bool wait) override {
        std::lock_guard<std::recursive_mutex> command(commandLock_);
        Record("Stop:" + std::to_string(wait ? 1 : 0));
        if (state_ == 0) return;
        RunOnThread(
            [this] {
                std::lock_guard<std::recursive_mutex> guard(stateLock_);
                // Tested again because another worker may have stopped the run since the first
                // test. Two quick Stop(false) calls can both see 1 and start workers: the first
                // posts the two events, the second finds 0 and posts none.
                if (state_ == 0) return;
                PostEvent(kSimulationEventCategory, SimStopping);
                state_ = 0;
                PostEvent(kSimulationEventCategory, SimStopped);
            },
            wait);
    }
    void Pause() override {
        // Recorded before Move looks at the state, so Calls shows that a pause was requested, not
        // that it took effect.
        Record("Pause");
        Move(1, 2, SimPaused);
    }
    void Resume() override {
        Record("Resume");
        Move(2, 1, SimRunning);
    }
    u32 GetParameter(u32 id, u32, u32 size, void* buffer) override {
        std::lock_guard<std::recursive_mutex> command(commandLock_);
        Record("GetParameter:" + std::to_string(id));
        if (id != kParameterStimulusPanel) return 0;
        // A null buffer with size 0 asks for the size needed, and the answer is 8 bytes for the
        // pointer. A null buffer with another size is refused.
        if (!buffer) return size == 0 ? 8 : kParameterBufferTooSmall;
        if (size < sizeof(void*)) return kParameterBufferTooSmall;
        // Copies the pointer itself, not the dialog. It is null when no dialog was made, and the
        // result is still 0.
        memcpy(buffer, &panel, sizeof(void*));
        return 0;
    }
    u32 SendCommand(u32) override { return 0; }
    void SetEventCallback(SimulationEventCallback fn, void* context) override {
        Record("SetEventCallback");
        std::lock_guard<std::recursive_mutex> guard(stateLock_);
        callback_ = fn;
        context_ = context;
    }
    void ClearEventCallback() override {
        Record("ClearEventCallback");
        // PostEvent holds this lock during the callback, so a clear from another thread waits for
        // a callback in progress, and afterwards the old one is not entered again. The lock is
        // recursive, so a callback may also clear itself.
        std::lock_guard<std::recursive_mutex> guard(stateLock_);
        callback_ = nullptr;
        context_ = nullptr;
    }
    void OnCreated() override {}
    void Release() override {}

    void PostEvent(int category, int code) {
        // Workers already hold this lock when they post, which is why it must be recursive.
        std::lock_guard<std::recursive_mutex> guard(stateLock_);
        if (!callback_) return;
        // The event lives on this stack frame, so the callback must copy what it wants to keep.
        SSimulationEvent event{nullptr, 0, context_, category, code};
        g_entered.fetch_add(1);
        callback_(&event);
        g_delivered.fetch_add(1);
    }
    std::recursive_mutex& StateLock() { return stateLock_; }

    // A pause or resume: from state `from` to `to` on a worker that posts `code`; nothing in
    // another state.
    void Move(int from, int to, int code) {
        std::lock_guard<std::recursive_mutex> command(commandLock_);
        if (state_ != from) return;
        RunOnThread(
            [this, to, code] {
                std::lock_guard<std::recursive_mutex> guard(stateLock_);
                state_ = to;
                PostEvent(kSimulationEventCategory, code);
            },
            false);
    }

    // Called by Start's worker under stateLock_. The root holds "Project", with one node per file,
    // and "Values", with two entries. The three default files give 8 nodes, so liveNodes gains 9
    // addresses with the tree's own.
    void BuildTree() {
        std::vector<std::string> files;
        std::string path;
        {
            std::lock_guard<std::mutex> s(State().lock);
            files = State().treeFiles;
            path = State().lastPath;
        }
        if (files.empty()) files = {path, "/tmp/brenmoor fake/Anatomy.xml", "/tmp/NeuronLibrary.xml"};
        auto* tree = new SFakeTree();
        tree->root = tree->Add(nullptr, path, "", 0x1);
        SFakeNode* project = tree->Add(tree->root, "Project", "", 0x2);
        for (const std::string& file : files) {
            const size_t slash = file.rfind('/');
            // The name is the part after the last slash and the text is the full path:
            // "/tmp/NeuronLibrary.xml" has its last slash at 4, so substr(5) gives
            // "NeuronLibrary.xml". A path without a slash is its own name.
            tree->Add(project, slash == std::string::npos ? file : file.substr(slash + 1), file, 0x1003);
        }
        SFakeNode* values = tree->Add(tree->root, "Values", "", 0x2);
        tree->Add(values, std::string(300, 'n'), "", 0);
        tree->Add(values, "NumNeurons = 2048", "", 0);
        {
            std::lock_guard<std::mutex> s(State().lock);
            // Registered before project_.tree is set. A reader that picked up the tree earlier
            // would be counted as making a stale read.
            State().liveNodes.insert(tree);
            for (auto& n : tree->nodes) State().liveNodes.insert(n.get());
        }
        project_.tree = tree;
        project_.loaded.store(true);
    }
    void FreeTree() {
        // Undoes BuildTree in reverse: the project stops reporting loaded, the tree is unhooked,
        // its addresses leave liveNodes, and only then is the memory freed. Unregistering after
        // the delete would let LiveNode approve a freed node.
        project_.loaded.store(false);
        SFakeTree* tree = project_.tree;
        project_.tree = nullptr;
        if (!tree) return;
        {
            std::lock_guard<std::mutex> s(State().lock);
            State().liveNodes.erase(tree);
            for (auto& n : tree->nodes) State().liveNodes.erase(n.get());
        }
        delete tree;
    }

    // SimulationControllerProject hands out this member's address as an opaque handle. It stays
    // the same across loads, and only the tree inside is replaced.
    SFakeProject project_;
    void* panel = nullptr;
    // Atomic because GetState and ReleaseRun use it without taking stateLock_.
    std::atomic<int> state_{0};

private:
    std::recursive_mutex stateLock_;
    std::recursive_mutex commandLock_;
    bool readPending_ = false;
    SimulationEventCallback callback_ = nullptr;
    void* context_ = nullptr;
};

// The controller created last. The visualisation and the test functions work on this one, and a
// second CreateSimulation replaces it while the earlier object stays in Kept.
CFakeSimulation* g_simulation = nullptr;

// The program never releases the controllers: they stay reachable here to the end of the process.
std::vector<void*>& Kept() {
    static auto* kept = new std::vector<void*>();
    return *kept;
}

// ---- The window on the display ---------------------------------------------------------------

void WindowThread(uint64_t parent, uint32_t magic) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (!c || xcb_connection_has_error(c)) {
        if (c) xcb_disconnect(c);
        return;
    }
    xcb_get_geometry_reply_t* geometry =
        xcb_get_geometry_reply(c, xcb_get_geometry(c, xcb_window_t(parent)), nullptr);
    // Falls back to 64 when the parent cannot be queried or reports zero, since X refuses to
    // create a window with a zero width or height.
    const uint16_t w = geometry && geometry->width ? geometry->width : 64;
    const uint16_t h = geometry && geometry->height ? geometry->height : 64;
    free(geometry);
    const xcb_window_t window = xcb_generate_id(c);
    // The values must follow the order of the mask bits: background pixel first, then event mask.
    const uint32_t values[] = {0x2E7D32u, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                              XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                              XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, xcb_window_t(parent), 0, 0, w, h, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK,
                      values);
    xcb_map_window(c, window);
    xcb_clear_area(c, 0, window, 0, 0, 0, 0);
    // The reply is not used. Waiting for it flushes the requests above and proves the server has
    // handled them, so the window exists before the host is told of it.
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    {
        std::lock_guard<std::mutex> s(State().lock);
        // Stored before the handshake, so Window() already answers when the host reacts to it.
        State().window = window;
    }
    platform::SendHostHandshake(parent, magic, window);
    while (!g_windowStop.load()) {
        // Polls with a short sleep instead of blocking, so that g_windowStop is noticed even when
        // no events arrive.
        xcb_generic_event_t* e = xcb_poll_for_event(c);
        if (!e) {
            if (xcb_connection_has_error(c)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        // The top bit marks an event sent by another client with SendEvent. Masking it treats both
        // kinds alike: 0x82 becomes 2, XCB_KEY_PRESS.
        const uint8_t type = e->response_type & 0x7F;
        {
            std::lock_guard<std::mutex> s(State().lock);
            // Only presses are recorded, though releases are selected too, so one keystroke adds
            // one key code.
            if (type == XCB_KEY_PRESS) State().keys.push_back(reinterpret_cast<xcb_key_press_event_t*>(e)->detail);
            if (type == XCB_BUTTON_PRESS)
                State().buttons.push_back(reinterpret_cast<xcb_button_press_event_t*>(e)->detail);
        }
        free(e);
    }
    xcb_destroy_window(c, window);
    // Another round trip, so the server has destroyed the window before the id is cleared and
    // DestroyWindow's join returns.
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
    std::lock_guard<std::mutex> s(State().lock);
    State().window = 0;
}

std::thread* g_windowThread = nullptr;  // joined by DestroyWindow, never destroyed while running

class CFakeVisualisation final : public IVisController {
public:
    // Must run on the GUI thread, because it creates widgets. It returns 1 even when no dialog or
    // window could be made.
    int Start(u64 parentWindow) override {
        Record("VisStart");
        fake_engine::SConfig config;
        {
            std::lock_guard<std::mutex> s(State().lock);
            State().hostWindow = parentWindow;
            // Copied so that no lock is held while the dialog is built and shown, which can run
            // program code that ends in Record.
            config = State().config;
        }
        if (config.makePanel && g_simulation) {
            // The activity dialog comes from the host program's own template, where the engine
            // looks for it.
            QFile file(QStringLiteral(":/brenmoor/dialogs/109.ui"));
            if (file.open(QIODevice::ReadOnly)) {
                // Finds a widget only if this process owns the window. Otherwise the result is
                // null and the dialog gets no parent.
                QWidget* host = QWidget::find(WId(parentWindow));
                QUiLoader loader;
                QWidget* panel = loader.load(&file, host ? host->window() : nullptr);
                if (panel) {
                    // Makes the dialog a window of its own. With a parent and without this flag it
                    // would be drawn inside the host window.
                    panel->setWindowFlag(Qt::Tool);
                    panel->show();
                }
                g_simulation->panel = panel;
            }
        }
        if (config.makeWindow && getenv("DISPLAY")) {
            // An earlier DestroyWindow leaves the flag raised. It must be lowered before the
            // thread starts, or the new window's loop would end at once.
            g_windowStop.store(false);
            g_windowThread = new std::thread(WindowThread, parentWindow, config.magic);
        }
        return 1;
    }
    void AttachSimulation(ISimulationController*) override { Record("AttachSimulation"); }
    void DetachSimulation() override {}
    void Reserved() override {}
    int SetLogWindow(void* editWindow) override {
        Record("SetLogWindow");
        // As the engine takes it: a widget of the program's, looked up among the live ones.
        QPlainTextEdit* edit = nullptr;
        // The given pointer is only compared, not followed, so an address that is no live widget
        // leaves `edit` null. So does a widget of another class.
        for (QWidget* w : QApplication::allWidgets())
            if (static_cast<void*>(w) == editWindow) edit = qobject_cast<QPlainTextEdit*>(w);
        std::lock_guard<std::mutex> s(State().lock);
        State().logWindowGiven = editWindow;
        State().logEdit = edit;
        return 1;
    }
    void OnCreated() override {}
    void Release() override {}
};

// Tree readers: every node is looked up among the live ones first, so that a read of a freed
// node is counted rather than carried out.
bool LiveNode(const void* node) {
    int delay;
    {
        std::lock_guard<std::mutex> s(State().lock);
        delay = State().config.readDelayMs;
    }
    // Sleeps without the lock and before the lookup, so another thread can free the tree meanwhile
    // and the read is then counted as stale.
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    std::lock_guard<std::mutex> s(State().lock);
    // Counts stale reads too, and reads of the tree itself: three live reads and one freed give 4
    // here and 1 in staleReads.
    ++State().nodeReads;
    if (State().liveNodes.count(node)) return true;
    ++State().staleReads;
    return false;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) ISimulationController* CreateSimulation() {
    g_simulation = new CFakeSimulation();
    Kept().push_back(g_simulation);
    return g_simulation;
}

#ifndef FAKE_ENGINE_WITHOUT_VISUALISATION
__attribute__((visibility("default"))) IVisController* CreateVisualization() {
    auto* vis = new CFakeVisualisation();
    Kept().push_back(vis);
    return vis;
}
#endif

__attribute__((visibility("default"))) CNeuroProject* SimulationControllerProject(ISimulationController* controller) {
    return controller == g_simulation && g_simulation ? reinterpret_cast<CNeuroProject*>(&g_simulation->project_)
                                                      : nullptr;
}
__attribute__((visibility("default"))) u32 SimulationControllerSetHomeDirectory(ISimulationController* controller,
                                                                                const char* path) {
    if (controller != g_simulation || !g_simulation || !path) return 1;
    Record(std::string("SetHomeDirectory:") + path);
    return 0;
}
__attribute__((visibility("default"))) u8 NeuroProjectIsLoaded(const void* project) {
    return project && static_cast<const SFakeProject*>(project)->loaded.load() ? 1 : 0;
}
__attribute__((visibility("default"))) const void* NeuroProjectTree(const void* project) {
    // Reads the project and not a node, so it is not counted. The tree pointer is checked when it
    // is passed to ProjectTreeRoot.
    return project ? static_cast<const SFakeProject*>(project)->tree : nullptr;
}
__attribute__((visibility("default"))) const void* ProjectTreeRoot(const void* tree) {
    // Null is tested first, here and in the readers below, so a null argument counts neither as a
    // read nor as a stale one.
    return tree && LiveNode(tree) ? static_cast<const SFakeTree*>(tree)->root : nullptr;
}
__attribute__((visibility("default"))) u32 ProjectTreeChildCount(const void* node) {
    return node && LiveNode(node) ? u32(static_cast<const SFakeNode*>(node)->children.size()) : 0;
}
__attribute__((visibility("default"))) const void* ProjectTreeChild(const void* node, u32 index) {
    if (!node || !LiveNode(node)) return nullptr;
    const auto* n = static_cast<const SFakeNode*>(node);
    return index < n->children.size() ? n->children[index] : nullptr;
}
__attribute__((visibility("default"))) const char* ProjectTreeNodeName(const void* node) {
    return node && LiveNode(node) ? static_cast<const SFakeNode*>(node)->name.c_str() : "";
}
__attribute__((visibility("default"))) const char* ProjectTreeNodeText(const void* node) {
    return node && LiveNode(node) ? static_cast<const SFakeNode*>(node)->text.c_str() : "";
}
__attribute__((visibility("default"))) u64 ProjectTreeNodeFlags(const void* node) {
    return node && LiveNode(node) ? static_cast<const SFakeNode*>(node)->flags : 0;
}

}  // extern "C"

namespace fake_engine {

// The reference bypasses State().lock, so writing through it while the fake's threads run would
// race with their reads. It stays valid after Reset, which assigns in place.
SConfig& Config() { return State().config; }

void Reset() {
    // The live nodes, the windows and the log edit are kept, since a loaded tree or an open window
    // outlasts a reset. The event counters also run on, so a test should compare them with an
    // earlier value.
    std::lock_guard<std::mutex> s(State().lock);
    State().config = SConfig();
    State().calls.clear();
    State().lastPath.clear();
    State().treeFiles.clear();
    State().staleReads = 0;
    State().nodeReads = 0;
    State().keys.clear();
    State().buttons.clear();
}

std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> s(State().lock);
    return State().calls;
}

bool Called(const std::string& call) {
    // Compares the whole text, so "Start" does not match a recorded "Start:1".
    for (const std::string& c : Calls())
        if (c == call) return true;
    return false;
}

std::string LastProjectPath() {
    std::lock_guard<std::mutex> s(State().lock);
    return State().lastPath;
}

void PostEvents(const std::vector<std::pair<int, int>>& events, bool wait) {
    CFakeSimulation* simulation = g_simulation;
    if (!simulation) return;
    RunOnThread(
        [simulation, events] {
            // Held for the whole batch, so no event of another thread comes between these. The
            // lambda has its own copy of the list, so the caller's may go away when it does not
            // wait.
            std::lock_guard<std::recursive_mutex> guard(simulation->StateLock());
            for (const auto& [category, code] : events) simulation->PostEvent(category, code);
        },
        wait);
}

void ReleaseRun() {
    if (g_simulation) {
        int held = 2;
        // Changes 2 to 1 and nothing else, so a stopped run stays stopped. It takes no lock and so
        // does not wait for a callback in progress.
        g_simulation->state_.compare_exchange_strong(held, 1);
    }
}

int EventsDelivered() { return g_delivered.load(); }
int EventsInCallback() { return g_entered.load() - g_delivered.load(); }
int ThreadsRunning() { return g_threads.load(); }

void SetTreeFiles(const std::vector<std::string>& files) {
    std::lock_guard<std::mutex> s(State().lock);
    State().treeFiles = files;
}

int StaleReads() {
    std::lock_guard<std::mutex> s(State().lock);
    return State().staleReads;
}

int NodeReads() {
    std::lock_guard<std::mutex> s(State().lock);
    return State().nodeReads;
}

bool TreeBuilt() { return g_simulation && g_simulation->project_.loaded.load() && g_simulation->project_.tree; }

void* LogWindow() {
    std::lock_guard<std::mutex> s(State().lock);
    return State().logWindowGiven;
}

bool WriteLog(const std::string& text) {
    QPointer<QPlainTextEdit> edit;
    {
        std::lock_guard<std::mutex> s(State().lock);
        edit = State().logEdit;
    }
    if (!edit) return false;
    QString line = QString::fromStdString(text);
    // The edit breaks lines at the newline alone, so "a\r\n" is passed on as "a\n".
    line.remove(QLatin1Char('\r'));
    // On the window's own thread, as the engine appends.
    QMetaObject::invokeMethod(
        edit.data(),
        [edit, line] {
            // Tested again because the widget may be destroyed between the queueing and this call.
            // The true returned to the caller means queued, not yet written.
            if (!edit) return;
            // Text is inserted at the cursor, so the cursor is first moved to the end, which also
            // drops a selection that the insert would replace.
            edit->moveCursor(QTextCursor::End);
            edit->insertPlainText(line);
        },
        Qt::QueuedConnection);
    return true;
}

uint64_t HostWindow() {
    std::lock_guard<std::mutex> s(State().lock);
    return State().hostWindow;
}

uint64_t Window() {
    std::lock_guard<std::mutex> s(State().lock);
    return State().window;
}

bool WindowSize(int* width, int* height) {
    const uint64_t window = Window();
    if (!window) return false;
    // Uses a connection of its own, as the window thread keeps its connection to itself. On
    // failure the outputs are left untouched.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (!c || xcb_connection_has_error(c)) {
        if (c) xcb_disconnect(c);
        return false;
    }
    xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, xcb_window_t(window)), nullptr);
    const bool ok = g != nullptr;
    if (g) {
        *width = g->width;
        *height = g->height;
    }
    free(g);
    xcb_disconnect(c);
    return ok;
}

std::vector<uint32_t> KeysReceived() {
    std::lock_guard<std::mutex> s(State().lock);
    return State().keys;
}

std::vector<int> ButtonsReceived() {
    std::lock_guard<std::mutex> s(State().lock);
    return State().buttons;
}

void DestroyWindow() {
    // The order matters: raise the flag, join, then delete, because deleting a thread that is
    // still joinable ends the process. State().lock must not be held here, since the window thread
    // takes it before it ends. Without a window this does nothing more than raise the flag.
    g_windowStop.store(true);
    if (g_windowThread && g_windowThread->joinable()) g_windowThread->join();
    delete g_windowThread;
    g_windowThread = nullptr;
}

}  // namespace fake_engine
