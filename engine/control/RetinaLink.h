#pragma once
// The engine's side of the retina model: the retina library is loaded from the engine's own
// folder when a simulation drives its visual pathway, the network build creates the model
// through it and gives every ganglion cell its terminals, and the start, the compute manager and
// the stop reach the model through the entries installed here.
#include "varnel/VarnelTypes.h"

#include <string>

struct SSimulationBlock;
struct SRetinaCreateArgs;
struct SAxonTerminal;
class CComputeMgr;
class IRetinaInterface;
struct SRetinaBarrierEntries;

/// Loads the retina library that matches the engine's instruction-set level (the plain build
/// when that one is missing). True when its factory and destroy entries were found; otherwise
/// `error` says why.
bool LoadRetinaLibrary(std::string* error);

/// The module name of the retina build for an engine level name ("PLAIN", "SSE4", "AVX",
/// "AVX2", "AVX512"): the AVX-512 engine takes the AVX2 retina.
std::string RetinaModuleFor(const char* engineLevel);

// The entries the network build, the wiring and the start and stop services hold by default.

/// Loads the library (fatal when it cannot be loaded) and creates the model with the block's and
/// the project's retina settings; the model and its capture thread go to the block's engine context.
void RetinaCreate(SSimulationBlock* block, const SRetinaCreateArgs& args);
/// The model's AllocateCellTargets; the planned slot counts are kept for RetinaAddTerminal.
void RetinaAllocateTargets(SSimulationBlock* block);
/// The model's target table and cell count into the block.
void RetinaPublishTargets(SSimulationBlock* block);
/// Ganglion cell `cell`'s next target slot gets `terminal`; a cell beyond its planned slots is
/// the build's fatal error.
void RetinaAddTerminal(SSimulationBlock* block, u32 cell, const SAxonTerminal& terminal);
/// The model's Start.
void RetinaStart(SSimulationBlock* block);
/// The spike and volume-texture callbacks into the compute manager, and (lock-step) the barrier
/// entries the manager hands over at its first run.
void RetinaConnect(SSimulationBlock* block, CComputeMgr* manager);
/// Hands a lock-step model the compute manager's barrier entries (the manager's first run calls
/// it through computeHooks.retinaBarrier).
void RetinaTakeBarrier(const SSimulationBlock* block, const SRetinaBarrierEntries& entries);
/// The block's retina model, null without one (the network build's retinaModel service).
IRetinaInterface* RetinaOf(const SSimulationBlock* block);
/// The model's Stop.
void RetinaStop(SSimulationBlock* block);
/// DestroyRetinaInterface; clears the retina from the block's engine context.
void RetinaDestroy(SSimulationBlock* block);

/// The terminal slots of ganglion cell `cell` as the growth planned them (what the model
/// allocated); 0 for a cell beyond the table or before the allocation.
u32 RetinaTerminalCapacity(u32 cell);
