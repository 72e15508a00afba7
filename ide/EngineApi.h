#pragma once
// What the desktop program uses of the engine library: the two controllers, their events and the
// readers of the project tree. The program never links the engine: it loads one build at run time
// and finds every entry by name, so these are the shapes of what it finds.
#include "control/SimulationController.h"

#include "varnel/VarnelTypes.h"

#include <cstdint>

class CNeuroProject;
class CProjectTree;
struct SProjectTreeNode;
struct SLogWindow;

/// The visualisation controller (operations in slot order). Window handles are the display's
/// window ids; the log window is the log reporter's window record (`SLogWindow`), which the
/// engine copies.
class IVisController {
public:
    /// Starts the visualisation thread with its window inside `parentWindow`; 1 started, 0 failed.
    virtual int Start(u64 parentWindow) = 0;
    virtual void AttachSimulation(ISimulationController* simulation) = 0;
    virtual void DetachSimulation() = 0;
    virtual void Reserved() = 0;
    /// Engine log lines go to `logWindow` (a `const SLogWindow*`) from now on; always 1.
    virtual int SetLogWindow(const void* logWindow) = 0;
    virtual void OnCreated() = 0;
    virtual void Release() = 0;
    virtual ~IVisController() = default;
};

/// The value the engine's window and its host share to recognise the window handshake.
inline constexpr u32 HostHandshakeMagic = 0x42524E4Du;

/// GetParameter id of the activity dialog's window (answered with a `QWidget*` of the dialog the
/// engine made from the host's template).
inline constexpr u32 ControllerParamActivityWindow = kParameterStimulusPanel;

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
