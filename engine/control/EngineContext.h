#pragma once
// The engine context: the owners of one simulation's objects, kept beside its block. The block is
// the simulation's data record that every layer reads; the objects that own resources (the
// controller, the request/reply server, the compute manager, the counters, ...) are types of the
// layers above it and live here, in simulation control, where each has one owner and one place in
// the start-up and stop order:
//
//   made with the block  the controller that owns the block (null when the console front end
//                        drives the block itself)
//   StartSimulation      (the order of the start's steps; StopSimulation ends them in reverse)
//
// A layer below control never reads the context: what it needs of these objects is passed to it
// (a parameter, a member set when it is made, or an interface it declares and control fills).
// The layers above control find a block's context with EngineContextOf.
#include "varnel/VarnelTypes.h"

struct SSimulationBlock;
class CSimulationController;
class CProjectServer;
class CComputeMgr;
class CPerfCounter;
class CIntelPmu;
class CLgnInputView;

/// The owners of one simulation beside its block.
struct SEngineContext {
    CSimulationController* controller = nullptr;  ///< the controller that owns the block, or null
    CProjectServer* projectServer = nullptr;      ///< the request/reply server of the block's project
    CComputeMgr* computeManager = nullptr;        ///< the simulation's compute manager
    CPerfCounter* perfCounter = nullptr;          ///< the step and frame counters of the running simulation
    CIntelPmu* intelPmu = nullptr;                ///< the processor's hardware counters, or null
    CLgnInputView* lgnInputView = nullptr;        ///< the selected neuron's LGN input record (the display's own)
};

/// The context of a block, made empty on the first call for it. Safe from any thread; the
/// context stays where it is until EndEngineContext.
SEngineContext& EngineContextOf(const SSimulationBlock* block);
/// The context of a block, or null when none was made for it (a test's block, for example).
SEngineContext* FindEngineContext(const SSimulationBlock* block);
/// Ends the context of a block; whoever frees a block calls it first, so that a block made later
/// at the same address starts with an empty context. Nothing when it has none.
void EndEngineContext(const SSimulationBlock* block);
