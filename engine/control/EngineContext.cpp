#include "control/EngineContext.h"

#include "NeuroProject/NeuroProject.h"
#include "circuit/SensoryStimulator.h"

#include <map>
#include <memory>
#include <mutex>

namespace {

// Blocks come and go (a host starts one simulation after another, tests make many), so the
// contexts are looked up by their block rather than held in it.
std::mutex& ContextLock() {
    static std::mutex lock;
    return lock;
}

std::map<const SSimulationBlock*, std::unique_ptr<SEngineContext>>& Contexts() {
    static std::map<const SSimulationBlock*, std::unique_ptr<SEngineContext>> contexts;
    return contexts;
}

}  // namespace

SEngineContext& EngineContextOf(const SSimulationBlock* block) {
    std::lock_guard<std::mutex> guard(ContextLock());
    std::unique_ptr<SEngineContext>& context = Contexts()[block];
    if (!context) context = std::make_unique<SEngineContext>();
    return *context;
}

SEngineContext* FindEngineContext(const SSimulationBlock* block) {
    std::lock_guard<std::mutex> guard(ContextLock());
    auto it = Contexts().find(block);
    return it == Contexts().end() ? nullptr : it->second.get();
}

SRunSettings RunSettingsInHand(const SSimulationBlock* block) {
    std::lock_guard<std::mutex> guard(ContextLock());
    auto it = Contexts().find(block);
    return it == Contexts().end() ? SRunSettings{} : it->second->runSettings;
}

void KeepRunSettings(const SSimulationBlock* block, const SRunSettings& settings) {
    std::lock_guard<std::mutex> guard(ContextLock());
    std::unique_ptr<SEngineContext>& context = Contexts()[block];
    if (!context) context = std::make_unique<SEngineContext>();
    context->runSettings = settings;
}

void EndEngineContext(const SSimulationBlock* block) {
    // The stimulator network construction made for the block and the block's entry of its project
    // go with it too: a block freed without a stop would otherwise leave them to the next block
    // made at the same address.
    DestroySensoryStimulator(const_cast<SSimulationBlock*>(block));
    SetProjectOf(block, nullptr);
    std::unique_ptr<SEngineContext> ended;
    {
        std::lock_guard<std::mutex> guard(ContextLock());
        auto it = Contexts().find(block);
        if (it == Contexts().end()) return;
        ended = std::move(it->second);
        Contexts().erase(it);
    }
}
