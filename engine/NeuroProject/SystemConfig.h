#pragma once
// The system configuration file: the request/reply port and the compute engines (the built-in
// CPU node and compute-node plug-ins) that the compute manager may use.
#include "varnel/VarnelLog.h"
#include "varnel/VarnelTypes.h"

#include <string>
#include <vector>

namespace tinyxml2 {
class XMLDocument;
}

/// Name of the file, read from the current directory at every project load.
inline constexpr const char* kSystemConfigFileName = "BrenmoorConfig.xml";
/// The system configuration for the GPU node that an installation brings beside it.
inline constexpr const char* kGpuSystemConfigFileName = "BrenmoorConfig.cuda";
/// Request/reply port when the file gives none.
inline constexpr u16 kDefaultRpcPort = 9107;
/// Address the request/reply server binds when the file gives none: this machine only, since
/// the server lets its peers switch neurons, inject current and create shared memory.
inline constexpr const char* kDefaultRpcAddress = "127.0.0.1";
/// Longest `RpcAddress` text accepted.
inline constexpr size_t kMaxRpcAddressLength = 255;

/// Live neuron data maps the engine keeps at once when the configuration does not say
/// (`MaxNeuronMaps`); a map is refused past it.
inline constexpr u32 kDefaultMaxNeuronMaps = 64;
/// Shared memory all live neuron data maps may take together, in MiB, when the configuration does
/// not say (`MaxNeuronMapMemoryMB`); a map that would take more is refused.
inline constexpr u32 kDefaultMaxNeuronMapMemoryMB = 256;

/// Seconds a neuron data map lives without a refresh asked for by its owner when the
/// configuration does not say (`NeuronMapIdleSeconds`): then it is given back, as if its owner
/// had, so that a peer that leaves without giving its maps back holds them only that long.
inline constexpr u32 kDefaultNeuronMapIdleSeconds = 60;

/// How much of the machine the neuron data maps that peers ask for may take.
struct SNeuronMapLimits {
    u32 maxMaps = kDefaultMaxNeuronMaps;                          ///< live maps at once
    u64 maxBytes = u64(kDefaultMaxNeuronMapMemoryMB) << 20;       ///< bytes of all live maps together
    u32 idleSeconds = kDefaultNeuronMapIdleSeconds;               ///< life of a map its owner does not refresh
    /// The share of one request/reply client (one key) of the maps and of their bytes
    /// (`MaxNeuronMapsPerClient`, `MaxNeuronMapMemoryMBPerClient`); 0: half of what the other
    /// clients leave.
    u32 clientMaps = 0;
    u64 clientBytes = 0;
};

/// One compute engine of the configuration, in file order.
struct SComputeEngineEntry {
    u8 id[16];                  ///< interface ID of the node kind, bytes in the order of the text's pairs
    std::string moduleIa32;     ///< text of `module_ia32` (kept; there is no 32-bit build)
    std::string moduleX64;      ///< text of `module_x64`
    u8 enableMultiDevice;       ///< 1 when `EnableMultiDevice` is present and non-zero
    i32 forceCudaDeviceId;      ///< forced device, -1 for none

    /// The shared object that `moduleX64` names ("Name.dll" is "libName.so"; a path stays a path).
    std::string ModuleFile() const;
};

/// `WorkerThreads` absent from the configuration: the worker count stays as it is.
inline constexpr i32 kWorkerThreadsUnset = -1;

/// What the configuration gives a project.
struct SSystemConfig {
    u16 rpcPort = kDefaultRpcPort;                     ///< port of the request/reply server
    std::string rpcAddress = kDefaultRpcAddress;       ///< address the request/reply server binds
    bool rpcWithoutSecret = false;                     ///< serve this machine without a secret
    SNeuronMapLimits neuronMapLimits;                  ///< bounds of the peers' neuron data maps
    i32 workerThreads = kWorkerThreadsUnset;           ///< compute worker threads (0: one per processor)
    std::vector<SComputeEngineEntry> computeEngines;   ///< accepted engines, in file order
};

/// Reads `RpcPort` and appends the engines of `<ComputeEngines>`. Missing `<SystemConfig>` or
/// `<ComputeEngines>` is reported at `failureLevel` (LogFatal ends the process); a bad engine,
/// no engine or a duplicate id at level 3. False on any failure; engines appended before a
/// failing one stay in the list.
bool ParseSystemConfig(const tinyxml2::XMLDocument& document, u16& rpcPort,
                       std::vector<SComputeEngineEntry>& computeEngines, u8 failureLevel = LogFatal);

/// Reads the optional `RpcAddress` of `<SystemConfig>` into `address`: an interface address
/// (IPv4 or IPv6 literal, a host or interface name, or "*" for every interface). Absent: the
/// address is left as it is. False, with a level 3 message and `address` unchanged, for a text
/// that is empty, too long or holds characters no address has.
bool ReadRpcAddress(const tinyxml2::XMLDocument& document, std::string& address);

/// Reads the optional `MaxNeuronMaps`, `MaxNeuronMapMemoryMB` and `NeuronMapIdleSeconds` of
/// `<SystemConfig>` into `limits`; an absent one keeps its value, a negative one reads as 0 (no
/// maps at all; for the idle time, a map that lives only until the next look). So too the
/// optional `MaxNeuronMapsPerClient` and `MaxNeuronMapMemoryMBPerClient` (0 or less: half of
/// what the other clients leave).
void ReadNeuronMapLimits(const tinyxml2::XMLDocument& document, SNeuronMapLimits& limits);

/// Reads the optional `RpcServeWithoutSecret` of `<SystemConfig>`: 1 (or true, yes) lets the
/// request/reply server serve this machine without a secret when it has no usable one, 0 (or
/// false, no) does not. Absent: `allowed` is left as it is. Any other text is reported at level 3
/// and leaves it off: the server then stays off without a secret, as it does by default.
void ReadRpcWithoutSecret(const tinyxml2::XMLDocument& document, bool& allowed);

/// Reads the optional `WorkerThreads` of `<SystemConfig>` into `workers`: the number of compute
/// worker threads a simulation runs (the configuration sheet's count, for machines without a
/// display), 0 or "auto" for one per logical processor. Absent: `workers` is left as it is. Any
/// other text than a whole number from 0 to 65535 or "auto" is reported at level 3 and ignored.
void ReadWorkerThreads(const tinyxml2::XMLDocument& document, i32& workers);

/// Loads the file at `path` and parses it into `config` (reset first). A load error and a
/// failed parse are reported at `failureLevel` with the file's name, as a project load does.
bool LoadSystemConfig(const char* path, SSystemConfig& config, u8 failureLevel = LogFatal);
