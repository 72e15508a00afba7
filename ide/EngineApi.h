#pragma once
// What the desktop program uses of the engine library: the two controllers, their events and the
// readers of the project tree. The program never links the engine: it loads one build at run time
// and finds every entry by name, so these are the shapes of what it finds.
#include "control/SimulationController.h"
#include "control/VisController.h"

#include "varnel/VarnelTypes.h"

#include <cstdint>

class CNeuroProject;
class CProjectTree;
struct SProjectTreeNode;

// The two controllers are the engine's own interfaces (ISimulationController, IVisController),
// so that their slot order and argument types cannot drift apart from the engine's. What the
// program hands the visualisation controller: Start takes the view's native window id (an X
// window), SetLogWindow the log window widget itself (a QPlainTextEdit of this process), and the
// engine's 3-D window announces itself to the view with the host handshake (HostHandshakeMagic).

/// GetParameter id of the activity dialog's window (answered with a `QWidget*` of the dialog the
/// engine made from the host's template).
inline constexpr u32 ControllerParamActivityWindow = kParameterStimulusPanel;

/// What the simulation controller's GetState reports of a run that is going and of a paused one
/// (0 is stopped, 3 a start building the network).
inline constexpr int kEngineRunning = 1;
inline constexpr int kEnginePaused = 2;

/// Bits of a project tree node's flags that the program looks at.
inline constexpr u64 kTreeNodeFolder = 0x2;
inline constexpr u64 kTreeNodeFile = 0x1000;

/// The engine's entries, by the names it exports them under.
extern "C" {
using CreateSimulationFn = ISimulationController* (*)();
using CreateVisualizationFn = IVisController* (*)();
using ControllerProjectFn = CNeuroProject* (*)(ISimulationController*);
using ProjectIsLoadedFn = u8 (*)(const CNeuroProject*);
using ProjectTreeFn = const CProjectTree* (*)(const CNeuroProject*);
using TreeRootFn = const SProjectTreeNode* (*)(const CProjectTree*);
using NodeChildCountFn = u32 (*)(const SProjectTreeNode*);
using NodeChildFn = const SProjectTreeNode* (*)(const SProjectTreeNode*, u32);
using NodeTextFn = const char* (*)(const SProjectTreeNode*);
using NodeFlagsFn = u64 (*)(const SProjectTreeNode*);
/// Sets the folder the engine reads its brain data and tract caches from (0 when taken).
using SetHomeDirectoryFn = u32 (*)(ISimulationController*, const char*);
}

/// The readers of the engine's project tree (all null when the build lacks any of them).
struct SProjectTreeReaders {
    ControllerProjectFn controllerProject = nullptr;
    ProjectIsLoadedFn isLoaded = nullptr;
    ProjectTreeFn tree = nullptr;
    TreeRootFn root = nullptr;
    NodeChildCountFn childCount = nullptr;
    NodeChildFn child = nullptr;
    NodeTextFn name = nullptr;
    NodeTextFn text = nullptr;
    NodeFlagsFn flags = nullptr;

    bool Complete() const {
        return controllerProject && isLoaded && tree && root && childCount && child && name && text && flags;
    }
};
