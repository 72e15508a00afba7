#pragma once
// A stand-in for the engine library in the desktop program's tests: both controller factories, the
// project tree's readers and the window handshake, with its own worker threads posting events
// under its own controller lock as the engine does. The tests link it, and the program loads the
// same file by its engine build names, so both reach one instance.
#include <cstdint>
#include <string>
#include <vector>

namespace fake_engine {

struct SConfig {
    bool failLoad = false;          ///< a start that reads the project posts ProjectLoadFailed
    bool makeWindow = false;        ///< the visualisation's Start makes a window on the display
    uint32_t magic = 0x42524E4Du;   ///< the handshake's first word
    int readDelayMs = 0;            ///< each tree node read waits this long (to widen races)
    bool makePanel = true;          ///< Start makes the activity dialog from the host's template
    /// A start reports the run (SimRunning) but holds it paused until ReleaseRun, as the engine
    /// holds a run until its window lets it go.
    bool holdRunAfterStart = false;
};

/// The configuration (change it before the program binds the engine).
SConfig& Config();
/// Clears the records (the last project path too) and the configuration.
void Reset();

/// Calls the program made, in order: "Initialize", "LoadProject:<path>", "Start:<wait>",
/// "Stop:<wait>", "Pause", "Resume", "GetParameter:<id>", "SetEventCallback", "ClearEventCallback",
/// "AttachSimulation", "SetLogWindow", "VisStart", "SetHomeDirectory:<path>".
std::vector<std::string> Calls();
/// Whether `call` was made.
bool Called(const std::string& call);
/// The path bytes of the last LoadProject.
std::string LastProjectPath();

/// Lets a run held by holdRunAfterStart go (no event, as the engine's window does it).
void ReleaseRun();

/// Posts events (category, code pairs) from a new thread of the fake under its controller lock;
/// waits for that thread when `wait`.
void PostEvents(const std::vector<std::pair<int, int>>& events, bool wait);
/// The number of events delivered to a callback so far.
int EventsDelivered();
/// The number of events whose callback has been entered and has not yet returned.
int EventsInCallback();
/// Threads of the fake that are still running.
int ThreadsRunning();

/// File paths the next built tree names (replaces the defaults).
void SetTreeFiles(const std::vector<std::string>& files);
/// Tree nodes read after the tree that held them was freed.
int StaleReads();
/// Tree nodes read so far.
int NodeReads();
/// Whether the fake holds a loaded project with a tree.
bool TreeBuilt();

/// What the program gave SetLogWindow (null before), and a line written to it as the engine
/// writes: queued to the window's thread; false (nothing written) unless the program gave a live
/// QPlainTextEdit.
void* LogWindow();
bool WriteLog(const std::string& text);

/// The host window given to the visualisation's Start (0 before).
uint64_t HostWindow();
/// The fake's own window on the display (0 without one), its size, the key codes and wheel
/// buttons it received, and destroying it.
uint64_t Window();
bool WindowSize(int* width, int* height);
std::vector<uint32_t> KeysReceived();
std::vector<int> ButtonsReceived();
void DestroyWindow();

}  // namespace fake_engine
