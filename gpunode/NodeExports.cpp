// The plug-in's exports: the factory the engine finds by name, and the data word that asks the
// driver of a dual-GPU laptop to run CUDA work on the discrete GPU.
#include "gpunode/KilnworksNode.h"

#include "varnel/VarnelExports.h"
#include "varnel/VarnelLog.h"

#include <cstring>
#include <new>

extern "C" {
VARNEL_API u32 NvOptimusEnablementCuda = 1;
}

// The plug-in keeps its own copy of the log: the engine that loads it hands its fatal end, so that
// the node's fatal errors reach the engine's message and end as the engine's own.
extern "C" VARNEL_API void TakeHostFatalEnd(const SHostFatalEnd* host) { InstallHostFatalEnd(host); }

extern "C" VARNEL_API SVarnelStatus ComputeNodeFactory(const IVarnelGuid* iid, void** out) {
    if (!out) return StatusInvalidArgument;
    IVarnelGuid* own = nullptr;
    if (VarnelGuidFactory(&own) != StatusOk || !own) return StatusOutOfMemory;
    own->AddRef();
    own->Parse(kGpuComputeNodeIdText, u32(strlen(kGpuComputeNodeIdText)));
    if (!iid || !iid->Equals(*own)) {
        own->Release();
        return StatusNoInterface;
    }
    auto* node = new (std::nothrow) KilnworksNode(CreateDefaultRuntime());
    if (!node) {
        own->Release();
        return StatusOutOfMemory;
    }
    node->AddRef();
    const SVarnelStatus status = node->QueryInterface(out, *own);
    own->Release();
    node->Release();
    return status;
}
