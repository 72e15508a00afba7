/*
 * Turns a module name and an id into a compute node by load, symbol lookup and factory call,
 * storing each result at once, so an early return leaves the entry's later fields untouched.
 */
#include "compute/ComputeNodeModule.h"

#include "runtime/ModuleFatalEnd.h"

#include "platform/Module.h"

#include <new>

ComputeNodeLoad LoadComputeNodeModule(const char* moduleName, const IVarnelGuid& id, SComputeNodeEntry* entry,
                                      SVarnelStatus* factoryStatus) {
    // A missing module or factory leaves this StatusOk, so only the return value tells of those
    // failures.
    if (factoryStatus) *factoryStatus = StatusOk;
    if (!moduleName || !*moduleName) return ComputeNodeModuleMissing;
    void* module = platform::LoadModule(moduleName);
    if (!module) return ComputeNodeModuleMissing;
    // Before the node is made: a fatal error of the node is the user's to see, as the engine's.
    HandFatalEndToModule(module);
    entry->module = module;
    auto factory = reinterpret_cast<ComputeNodeFactoryFn>(platform::FindSymbol(module, kComputeNodeFactoryName));
    if (!factory) return ComputeNodeFactoryMissing;
    entry->factory = factory;
    void* out = nullptr;
    const SVarnelStatus status = factory(&id, &out);
    if (factoryStatus) *factoryStatus = status;
    if (status != StatusOk || !out) {
        // StatusOk with a null node becomes StatusNotFound, so a failed factory call never reports
        // success here.
        if (factoryStatus && status == StatusOk) *factoryStatus = StatusNotFound;
        return ComputeNodeFactoryFailed;
    }
    entry->node = static_cast<IComputeNode*>(out);
    // If this allocation fails, entry->id is null and the load still counts as done.
    auto* copy = new (std::nothrow) CVarnelGuid();
    if (copy) {
        copy->CopyFrom(id);
        copy->AddRef();
    }
    entry->id = copy;
    return ComputeNodeLoaded;
}
