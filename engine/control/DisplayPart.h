#pragma once
// The engine's display part: the layers that draw and show windows (engine/NeuroDraw,
// engine/visualisation, engine/frontend) are built into a library of their own beside each engine
// build, libBrenmoor64Display<suffix>.so, that the engine loads only when a window is wanted (the
// front end finds a display and the run is not "-noopengl", or a host program with windows asks).
// Its load installs the display entries of the records (frontEndHost, the log reporter's fatal
// message); until then they keep their headless start values, and a headless run maps no window
// system, OpenGL or toolkit library. A program linked with the static engine has the display
// layers in it: their installer has run at start, and loading does nothing.
#include <atomic>
#include <string>

/// Set by the display layers' installer once the display entries are in place.
extern std::atomic<bool> displayPartInstalled;

/// The display part's file for the engine build at `engineFile` (the same folder, the same
/// level): ".../libBrenmoor64_AVX2.so" gives ".../libBrenmoor64Display_AVX2.so"; empty for a file
/// that is no engine build.
std::string DisplayPartFileFor(const std::string& engineFile);

/// Loads the display part of this engine build (once; later calls say whether it is there).
/// False, with the reason in `why`, when it cannot be loaded.
bool LoadDisplayPart(std::string* why = nullptr);

/// The same for a host program that has windows of its own (the desktop program): true when the
/// display entries are installed.
extern "C" __attribute__((visibility("default"))) bool BrenmoorLoadDisplay();
