#pragma once
// Finding a compute node in a plug-in module: load the module, look up its ComputeNodeFactory
// and ask it for the node with the configured id.
#include "compute/ComputeInterfaces.h"

/// How far LoadComputeNodeModule got.
enum ComputeNodeLoad : u32 {
    ComputeNodeLoaded = 0,          ///< the entry holds the module, the factory, the node and its id
    ComputeNodeModuleMissing = 1,   ///< the module could not be loaded
    ComputeNodeFactoryMissing = 2,  ///< the module has no ComputeNodeFactory
    ComputeNodeFactoryFailed = 3,   ///< the factory returned an error (in *factoryStatus)
};

/// Loads `moduleName` (a path, or a module name looked up beside the program, in ../lib and on
/// the library path), looks up ComputeNodeFactory and calls it with `id`. Fills the entry's
/// module and factory as far as they were found; on success also its node (with the factory's
/// reference) and a new id object holding `id`. A module that was loaded stays loaded, also
/// after a failure.
ComputeNodeLoad LoadComputeNodeModule(const char* moduleName, const IVarnelGuid& id, SComputeNodeEntry* entry,
                                      SVarnelStatus* factoryStatus);
