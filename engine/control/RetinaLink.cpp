/*
 * Loads the retina library at run time, has its factory make the model, and links that model to
 * the engine in both directions. Spikes and volume textures travel from the retina through small
 * callback wrappers to the compute manager, while the block is given the retina's own target table
 * so that the kernel can deliver those spikes. The library handle, the planned slot counts and the
 * barrier entries are file-level state shared by these functions. Slots must be allocated after
 * the model is created and before terminals are added, because the allocation step records the
 * limits that adding checks.
 */
#include "control/RetinaLink.h"

#include "NeuroProject/NeuroProject.h"
#include "SimulationBlock.h"
#include "circuit/NetworkBuild.h"
#include "compute/ComputeMgr.h"
#include "control/EngineContext.h"
#include "neuronData.h"
#include "optiloom/RetinaInterface.h"
#include "platform/Module.h"
#include "runtime/HomeFile.h"
#include "runtime/ModuleFatalEnd.h"
#include "varnel/ThreadBarrier.h"
#include "varnel/VarnelEvent.h"
#include "varnel/VarnelLog.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#ifndef BRENMOOR_ISA_NAME
// Without a level from the build, RetinaModuleFor maps this name to the plain module.
#define BRENMOOR_ISA_NAME "PLAIN"
#endif

// The retina's target records are the kernel's external sources.
static_assert(sizeof(RgcTargetRecord) == sizeof(SExternalSource));
// RetinaPublishTargets casts the table pointer without converting any record, so a field that
// moves on either side has to stop the build; otherwise the kernel would read a wrong pointer or
// count.
static_assert(offsetof(RgcTargetRecord, targets) == offsetof(SExternalSource, terminals));
static_assert(offsetof(RgcTargetRecord, count) == offsetof(SExternalSource, terminalCount));

namespace {

using FactoryFn = decltype(&RetinaInterfaceFactory);
using DestroyFn = decltype(&DestroyRetinaInterface);

// Filled once under the lock and kept for later simulations: RetinaDestroy destroys the model but
// leaves the module loaded. A non-null factory doubles as the sign that loading succeeded.
struct SRetinaLibrary {
    std::mutex lock;
    void* module = nullptr;
    FactoryFn factory = nullptr;
    DestroyFn destroy = nullptr;
};
SRetinaLibrary library;

/// Planned target slots per ganglion cell, taken just before the model allocated them.
std::vector<u32> plannedSlots;

/// The compute manager's barrier entries, kept for the retina's thread (one retina per process).
SRetinaBarrierEntries barrierEntries{};

// The retina's callbacks, each in the retina's own form, passed on to the compute manager.
uint32_t SubmitSpikes(void* context, uint32_t population, uint32_t count, const uint32_t* cells) {
    // The context is the manager pointer that RetinaConnect registered, so the type passed there
    // and the type cast to here must stay the same.
    return static_cast<CComputeMgr*>(context)->SubmitRetinaSpikes(population, count, cells);
}
void SetVolume(uint32_t a, uint32_t b, uint32_t width, uint32_t height, void* context) {
    static_cast<CComputeMgr*>(context)->SetVolumeTexture(a, b, width, height);
}
void UpdateVolume(uint32_t layer, void* context) { static_cast<CComputeMgr*>(context)->UpdateVolumeTexture(layer); }
// The retina handles a token only as a void pointer, so it has to ask for the size; RegisterThread
// casts that memory back to SBarrierToken.
uint32_t TokenSize(void*, uint8_t) { return sizeof(SBarrierToken); }
// The context argument is ignored here and in the next two wrappers; they use the saved entries,
// which must therefore be set before the retina can call them.
uint32_t RegisterThread(void*, uint32_t* index, void* token) {
    return barrierEntries.registerThread(barrierEntries.context, index, static_cast<SBarrierToken*>(token));
}
uint32_t Arrive(void*, uint32_t index, uint32_t phase) { return barrierEntries.arrive(barrierEntries.context, index, phase); }
uint32_t Leave(void*, uint32_t index, uint32_t phase) { return barrierEntries.leave(barrierEntries.context, index, phase); }

// The error_code overload keeps a failed lookup from throwing; such a path simply counts as
// absent.
bool Exists(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

/// The video file the retina plays: the project's path as it stands when it names a file from the
/// current directory; a relative path that names none there is looked up in the home directory,
/// where the engine keeps its other data files (the brain data and the tract caches).
std::string RetinaVideoPath(const char* projectPath) {
    const std::string given = projectPath ? projectPath : "";
    // Empty and absolute paths are returned untouched. A relative "clips/a.avi" that is missing
    // here but present under an enabled home directory comes back as the joined home path.
    if (given.empty() || given[0] == '/' || Exists(given)) return given;
    SHomeDirectory home{};
    CurrentHomeDirectory(&home);
    char joined[kMaxHomeJoinedPath + 1];
    if (home.enabled && JoinHomePath(&home, given.c_str(), joined, sizeof joined) && Exists(joined))
        return joined;
    // Found in neither place, the path goes on as the project wrote it, so the log shows the
    // user's own setting.
    return given;
}

// The entries are copied before the callbacks are installed because the wrappers read the copy.
void HandBarrierToRetina(IRetinaInterface* retina, const SRetinaBarrierEntries& entries) {
    barrierEntries = entries;
    retina->SetBarrierCallbacks(TokenSize, RegisterThread, Arrive, entries.context);
    retina->SetBarrierLeaveCallback(Leave);
}

}  // namespace

// "AVX" gives "Optiloom64_AVX", while null or an unknown level gives plain "Optiloom64".
std::string RetinaModuleFor(const char* engineLevel) {
    const std::string level = engineLevel ? engineLevel : "";
    if (level == "SSE4" || level == "AVX" || level == "AVX2") return "Optiloom64_" + level;
    if (level == "AVX512") return "Optiloom64_AVX2";
    return "Optiloom64";
}

bool LoadRetinaLibrary(std::string* error) {
    std::lock_guard<std::mutex> guard(library.lock);
    if (library.factory) return true;
    std::string name = RetinaModuleFor(BRENMOOR_ISA_NAME);
    void* module = platform::LoadModule(name);
    // The name is reassigned inside the call, so a later error message names the module that was
    // tried last.
    if (!module && name != "Optiloom64") module = platform::LoadModule(name = "Optiloom64");
    if (!module) {
        if (error) *error = name + ": " + platform::ModuleError();
        return false;
    }
    auto factory = reinterpret_cast<FactoryFn>(platform::FindSymbol(module, "RetinaInterfaceFactory"));
    auto destroy = reinterpret_cast<DestroyFn>(platform::FindSymbol(module, "DestroyRetinaInterface"));
    // Both entries are required. On failure the module is unloaded and the shared record stays
    // empty, so a later call starts afresh.
    if (!factory || !destroy) {
        if (error) *error = name + " does not export the retina's factory";
        platform::UnloadModule(module);
        return false;
    }
    // Before the model is made: a fatal error of the retina is the user's to see, as the engine's.
    HandFatalEndToModule(module);
    library.module = module;
    library.factory = factory;
    library.destroy = destroy;
    return true;
}

void RetinaCreate(SSimulationBlock* block, const SRetinaCreateArgs& args) {
    std::string error;
    if (!LoadRetinaLibrary(&error)) {
        LogMessage(LogFatal, 0, "Unable to load the retina library (%s)!", error.c_str());
        return;
    }
    const SProjectParams& p = ProjectOf(block)->params;
    // Only modes 1 and 2 pass; any other setting, such as 3, becomes 0.
    const u8 spikeFileMode = (p.DumpRgcSpikes == 1 || p.DumpRgcSpikes == 2) ? u8(p.DumpRgcSpikes) : 0;
    auto* trigger = static_cast<CVarnelEvent*>(block->retinaTriggerEvent);
    const std::string video = RetinaVideoPath(p.RetinaVideoFile);
    if (args.sourceType == 2) LogMessage(LogNormal, 0, "Retina video source: %s", video.c_str());
    IRetinaInterface* retina = nullptr;
    // The model receives the addresses of the simulation state and step counter, not their values,
    // so the block must stay in place while the model can read them.
    library.factory(&retina, args.showViewer, args.showTweakBar, args.sourceType, block->retinaTimeStep, block->retinaWidth,
                    block->retinaHeight, 0, 320, 240, u32(p.RetinaVideoFPS), &block->simulationState, &block->stepCounter,
                    video.c_str(), block->retinaLockStep, trigger ? trigger->Handle() : nullptr, spikeFileMode,
                    p.DumpRgcPath);
    SEngineContext& context = EngineContextOf(block);
    context.retina = retina;
    context.retinaCaptureThread = retina ? retina->GetCaptureThread() : nullptr;
}

IRetinaInterface* RetinaOf(const SSimulationBlock* block) { return FindOwner(block, &SEngineContext::retina); }

void RetinaTakeBarrier(const SSimulationBlock* block, const SRetinaBarrierEntries& entries) {
    if (IRetinaInterface* retina = RetinaOf(block)) HandBarrierToRetina(retina, entries);
}

void RetinaAllocateTargets(SSimulationBlock* block) {
    IRetinaInterface* retina = RetinaOf(block);
    // Cleared before the null check, so a block without a retina does not inherit the counts of an
    // earlier one.
    plannedSlots.clear();
    if (!retina) return;
    const u32 cells = retina->GetCellCount();
    plannedSlots.resize(cells, 0);
    // The plan must be copied before the allocation: RetinaAddTerminal uses the same count field
    // as its fill position, so the planned number cannot be read from it later. A cell without a
    // record keeps 0.
    for (u32 c = 0; c < cells; ++c)
        if (const RgcTargetRecord* r = retina->GetCellTargetsByIndex(0, c)) plannedSlots[c] = r->count;
    retina->AllocateCellTargets();
}

u32 RetinaTerminalCapacity(u32 cell) { return cell < plannedSlots.size() ? plannedSlots[cell] : 0; }

void RetinaPublishTargets(SSimulationBlock* block) {
    IRetinaInterface* retina = RetinaOf(block);
    // The kernel delivers a ganglion cell's spikes through the external-source table, which is
    // the retina's own table of target records.
    block->externalSources = retina ? reinterpret_cast<SExternalSource*>(retina->GetCellTargetTable()) : nullptr;
    // A null table always goes with a count of 0.
    block->externalSourceCount = block->externalSources ? retina->GetCellCount() : 0;
}

void RetinaAddTerminal(SSimulationBlock* block, u32 cell, const SAxonTerminal& terminal) {
    IRetinaInterface* retina = RetinaOf(block);
    RgcTargetRecord* record = retina ? retina->GetCellTargetsByIndex(0, cell) : nullptr;
    if (!record) {
        LogMessage(LogFatal, 0, "Retinal ganglion cell %u does not exist!", cell);
        return;
    }
    // The atomic increment reserves a slot, so parallel callers adding to one cell get different
    // slots. Relaxed order is enough for that, as nothing else is published through the count.
    const u32 slot = std::atomic_ref<uint32_t>(record->count).fetch_add(1, std::memory_order_relaxed);
    // With 3 planned slots, slots 0 to 2 are accepted and a fourth terminal gets slot 3, which is
    // fatal before anything is written past the array.
    if (slot >= RetinaTerminalCapacity(cell) || !record->targets) {
        LogMessage(LogFatal, 0, "Retinal ganglion cell %u has more targets than the %u planned for it!", cell,
                   RetinaTerminalCapacity(cell));
        return;
    }
    static_assert(sizeof(RgcTarget) == sizeof(SAxonTerminal));
    memcpy(record->targets[slot].bytes, &terminal, sizeof terminal);
}

void RetinaStart(SSimulationBlock* block) {
    if (IRetinaInterface* retina = RetinaOf(block)) retina->Start();
}

// The manager becomes the context of these callbacks, so it must stay alive for as long as the
// retina may call them.
void RetinaConnect(SSimulationBlock* block, CComputeMgr* manager) {
    IRetinaInterface* retina = RetinaOf(block);
    if (!retina) return;
    retina->SetSpikeCallback(SubmitSpikes, manager);
    retina->SetVolumeTextureCallbacks(SetVolume, UpdateVolume, manager);
}

void RetinaStop(SSimulationBlock* block) {
    if (IRetinaInterface* retina = RetinaOf(block)) retina->Stop();
}

void RetinaDestroy(SSimulationBlock* block) {
    IRetinaInterface* retina = RetinaOf(block);
    // The library gets the address of a local copy of the pointer, so the engine context still has
    // to be cleared separately below.
    if (retina && library.destroy) library.destroy(&retina);
    if (SEngineContext* context = FindEngineContext(block)) {
        context->retina = nullptr;
        context->retinaCaptureThread = nullptr;
    }
    // The table belonged to the destroyed model; clearing pointer and count keeps the block from
    // referring to it.
    block->externalSources = nullptr;
    block->externalSourceCount = 0;
    plannedSlots.clear();
}
