#pragma once
// The engine context: the owners of one simulation's objects, kept beside its block. The block is
// the simulation's data record that every layer reads; the objects that own resources are types of
// the layers above it and live here, in simulation control, each with one owner and one place in
// the start-up and stop order:
//
//   with the block   controller (the controller that owns the block; null when the console front
//                    end drives the block itself), projectServer (the controller's, or the one the
//                    start makes for a block without one)
//   StartSimulation  computeManager, then perfCounter and intelPmu (MakeTheCounters)
//   StopSimulation   perfCounter once the compute threads and the start-wait thread have stopped,
//                    projectServer outside hosted mode, intelPmu and computeManager last
//   the build        retina and retinaCaptureThread (the network build's createRetina, RetinaLink),
//                    ended by the stop's destroyRetina
//   the display      lgnInputView, the display's own record, published here by the network build
//
// Beside the owners the context keeps the run's settings (runSettings), which StartSimulation makes
// and checks once and hands on to the thread layout, the network build and the compute manager;
// a reader above control finds the settings of the run in hand here. It also keeps the block's
// services (control/SimulationServices.h): the network build and the other parts of a start and a
// stop, which the block's maker gives when it makes the block (CreateSimulationWith,
// RunStandaloneFrontEnd, or a test that makes its own block).
//
// A layer below control never reads the context: what it needs of these objects is handed to it
// (the step hands its manager to the stimulator's hook and to the set step's stop; the network
// build and the step ask simulation control's hooks for the retina). The layers
// above control that make or end an owner reach the context with EngineContextOf; those that only
// read an owner take FindOwner, which makes no context: a window may draw once more after its
// block's context has ended, and finds no owners then.
#include "RunSettings.h"
#include "control/SimulationServices.h"
#include "varnel/VarnelTypes.h"

struct SSimulationBlock;
class CSimulationController;
class CProjectServer;
class CComputeMgr;
class CPerfCounter;
class CIntelPmu;
class CLgnInputView;
class IRetinaInterface;

/// The owners of one simulation beside its block.
struct SEngineContext {
    CSimulationController* controller = nullptr;  ///< the controller that owns the block, or null
    CProjectServer* projectServer = nullptr;      ///< the request/reply server of the block's project
    CComputeMgr* computeManager = nullptr;        ///< the simulation's compute manager
    CPerfCounter* perfCounter = nullptr;          ///< the step and frame counters of the running simulation
    CIntelPmu* intelPmu = nullptr;                ///< the processor's hardware counters, or null
    CLgnInputView* lgnInputView = nullptr;        ///< the selected neuron's LGN input record (the display's own)
    IRetinaInterface* retina = nullptr;           ///< the retina model of the visual pathway, or null
    void* retinaCaptureThread = nullptr;          ///< the retina's capture thread, when it has one
    SRunSettings runSettings;                     ///< the settings of the last start, as it checked them
    /// The parts of the block's starts and stops from elsewhere in the engine, as the block's maker
    /// gave them (the production parts unless it gave others).
    SSimulationServices services = ProductionSimulationServices();
};

/// The context of a block, made empty on the first call for it. Safe from any thread; the
/// context stays where it is until EndEngineContext.
SEngineContext& EngineContextOf(const SSimulationBlock* block);
/// The context of a block, or null when none was made for it (a test's block, for example).
SEngineContext* FindEngineContext(const SSimulationBlock* block);
/// Ends the context of a block; whoever frees a block calls it first, so that a block made later
/// at the same address starts with an empty context. Nothing when it has none. Also ends the
/// block's sensory stimulator, if network construction left one, and forgets the block's project
/// (ProjectOf gives null for it after; the project's owner deletes it).
void EndEngineContext(const SSimulationBlock* block);

/// A copy of the run settings of the block's last start, taken under the contexts' lock, for a
/// reader on a thread of its own (the benchmark view reads the warm-up, the benchmark's frames and
/// its report there); the record's defaults for a block without a context.
SRunSettings RunSettingsInHand(const SSimulationBlock* block);
/// Keeps `settings` as the run settings of the block's context (the start, once it made them),
/// under the same lock.
void KeepRunSettings(const SSimulationBlock* block, const SRunSettings& settings);

/// One owner of a block's context as a reader finds it, without making a context: null when the
/// block has none (one already ended, or a test's block) or the owner is not there.
template <class Owner>
Owner* FindOwner(const SSimulationBlock* block, Owner* SEngineContext::*owner) {
    const SEngineContext* context = FindEngineContext(block);
    return context ? context->*owner : nullptr;
}
