#include "control/RpcRequestHandler.h"

#include "control/EngineContext.h"
#include "control/RpcPeerGuard.h"

#include "NeuroProject/NeuroProject.h"
#include "compute/ComputeInterfaces.h"
#include "compute/ComputeMgr.h"
#include "compute/MembraneKernels.h"
#include "NeuronIndex.h"
#include "runtime/OutOfMemory.h"
#include "varnel/NeuronDataMap.h"
#include "varnel/VarnelLog.h"
#include "varnel/VarnelObject.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <vector>

namespace {

/// What a command produces: the status, results 0 to 4 and an optional payload (malloc).
struct SRpcOutcome {
    SVarnelStatus status = StatusBadSize;
    u64 results[5] = {};
    void* payload = nullptr;
    u64 payloadLength = 0;
};

/// The request as the commands read it.
struct SRpcRequestView {
    const SRpcHeader* header;
    const u8* payload;   ///< null when the request has none or it cannot be read
    u64 payloadLength;   ///< 0 when payload is null
};

void* AllocatePayload(u64 bytes) {
    void* buffer = malloc(size_t(bytes));
    if (!buffer) BookkeepingAllocationFailed();
    return buffer;
}

/// Whether the block holds a network that requests may read: a simulation that runs or is paused
/// (a stop sets the state to stopped before it frees the network) and neuron pools to read.
bool NetworkPresent(const SSimulationBlock* block) {
    if (!block) return false;
    if (block->simulationState != SimulationRunning && block->simulationState != SimulationPaused) return false;
    if (block->nodeCount < 2) return block->singleNeuronPool != nullptr;
    for (u32 n = 0; n < block->nodeCount; ++n) {
        if (!block->nodeNeuronPools[n]) return false;
    }
    return true;
}

/// The record of neuron `index` as a peer gave it, or null when the index names no neuron of the
/// network (the engine's own lookups treat a bad index as fatal).
SNeuronRecord* PeerNeuron(const SSimulationBlock* block, u64 index) {
    if (index >= block->NumNeurons || !NeuronIndexValid(block, u32(index))) return nullptr;
    return NeuronRecordFromIndex(block, u32(index));
}

void GetSimulationInfo(const SSimulationBlock* block, SRpcOutcome& out) {
    if (!block || block->simulationState == SimulationStopped) {
        out.status = StatusNotRunning;
        return;
    }
    // The histogram has one entry per delay from 0 to the longest: the delay ring's length.
    const u64 entries = block->delayRingLength;
    out.results[0] = entries;
    out.results[1] = u64(double(block->stepLength) * 1000.0);
    if (entries != 0) {
        out.payloadLength = entries * sizeof(u64);
        out.payload = AllocatePayload(out.payloadLength);
        // A histogram not made yet reads as zeros.
        if (block->delayHistogram) {
            memcpy(out.payload, block->delayHistogram, size_t(out.payloadLength));
        } else {
            memset(out.payload, 0, size_t(out.payloadLength));
        }
    }
    out.status = StatusOk;
}

void SwitchNeuron(const SSimulationBlock* block, const SRpcRequestView& request, bool enable, SRpcOutcome& out) {
    SNeuronRecord* record = PeerNeuron(block, request.header->args[1]);
    if (!record) {
        out.status = StatusInvalidArgument;
        return;
    }
    std::atomic_ref<u8> flags(record->flags);
    if (enable) {
        flags.fetch_and(u8(~NeuronDisabled), std::memory_order_relaxed);
    } else {
        flags.fetch_or(NeuronDisabled, std::memory_order_relaxed);
    }
    out.status = StatusOk;
}

void GetCompartmentCount(const SSimulationBlock* block, const SRpcRequestView& request, SRpcOutcome& out) {
    const SNeuronRecord* record = PeerNeuron(block, request.header->args[1]);
    if (!record) {
        out.status = StatusInvalidArgument;
        return;
    }
    out.results[0] = u64(record->compartmentCount) + 1;
    out.status = StatusOk;
}

void GetCompartments(const SSimulationBlock* block, const SRpcRequestView& request, SRpcOutcome& out) {
    const SNeuronRecord* record = PeerNeuron(block, request.header->args[1]);
    if (!record) {
        out.status = StatusInvalidArgument;
        return;
    }
    const u64 n = record->compartmentCount;
    out.results[0] = n;
    if (n != 0) {
        out.payloadLength = n * sizeof(SCompartment);
        out.payload = AllocatePayload(out.payloadLength);
        if (record->compartments) {
            memcpy(out.payload, record->compartments, size_t(out.payloadLength));
            // Where the engine keeps a compartment's synapses is no peer's business (and would
            // tell it where the engine's heap lies): blanked, as in the neuron data maps.
            auto* copies = static_cast<SCompartment*>(out.payload);
            for (u64 k = 0; k < n; ++k) copies[k].synapseState = nullptr;
        } else {
            memset(out.payload, 0, size_t(out.payloadLength));
        }
    }
    out.status = StatusOk;
}

void QueryNeurons(const CNeuroProject* project, const SRpcRequestView& request, SRpcOutcome& out) {
    const u64 regionCount = request.header->args[1];
    const u64 baseCount = request.header->args[2];
    const u64 typeCount = request.header->args[3];
    if (regionCount | baseCount | typeCount) {
        // Each count is first held against the payload, so the sum below cannot wrap.
        const u64 have = request.payloadLength;
        if (!request.payload || regionCount > have || baseCount > have || typeCount > have ||
            2 * regionCount + 16 * baseCount + 16 * typeCount > have) {
            out.status = StatusBadSize;
            return;
        }
    }
    const u8* p = request.payload;
    const u16* regions = regionCount ? reinterpret_cast<const u16*>(p) : nullptr;
    const auto* baseIds = baseCount ? reinterpret_cast<const u8(*)[16]>(p + 2 * regionCount) : nullptr;
    const auto* typeIds = typeCount ? reinterpret_cast<const u8(*)[16]>(p + 2 * regionCount + 16 * baseCount) : nullptr;

    u32 matches = 0;
    if (!project->QueryNeurons(u32(regionCount), regions, u32(baseCount), baseIds, u32(typeCount), typeIds, &matches,
                               nullptr, 0)) {
        out.status = StatusNotRunning;
        return;
    }
    out.results[0] = matches;
    // A reply beyond the message limit could not be received: the count alone says how many.
    if (u64(matches) * sizeof(u32) > kRpcMaxReplyPayload) {
        out.status = StatusBadSize;
        return;
    }
    if (matches != 0) {
        auto* indices = static_cast<u32*>(AllocatePayload(u64(matches) * sizeof(u32)));
        u32 written = 0;
        project->QueryNeurons(u32(regionCount), regions, u32(baseCount), baseIds, u32(typeCount), typeIds, &written,
                              indices, matches);
        if (written < matches) matches = written;
        out.results[0] = matches;
        out.payload = indices;
        out.payloadLength = u64(matches) * sizeof(u32);
    }
    out.status = StatusOk;
}

/// The block's compute manager as the handler reaches it. The manager's class derives from
/// IComputeMgr first, so the interface sits at the start of the object the context points at.
IComputeMgr* ComputeManagerOf(const SSimulationBlock* block) {
    return reinterpret_cast<IComputeMgr*>(FindOwner(block, &SEngineContext::computeManager));
}

/// Whether `caller` may make a map of `bytes` beside what it and the others hold: false (logged)
/// past its share of the maps or of their memory.
bool WithinShare(const CNeuroProject* project, CRpcMapShares* shares, const SRpcCaller& caller, u64 bytes) {
    if (!shares || !project) return true;
    const SNeuronMapLimits& limits = project->neuronMapLimits;
    u64 mine = 0, mineBytes = 0, others = 0, othersBytes = 0;
    shares->Held(caller.client, &mine, &mineBytes, &others, &othersBytes);
    const u64 mapShare = limits.clientMaps ? std::min<u64>(limits.clientMaps, limits.maxMaps)
                                           : RpcClientShare(limits.maxMaps, others);
    const u64 byteShare = limits.clientBytes ? std::min<u64>(limits.clientBytes, limits.maxBytes)
                                             : RpcClientShare(limits.maxBytes, othersBytes);
    // A share as large as the bound of all is that bound, which the manager holds maps to.
    const bool pastCount = mine + 1 > mapShare && mapShare < limits.maxMaps;
    const bool pastBytes = mineBytes + bytes > byteShare && byteShare < limits.maxBytes;
    if (!pastCount && !pastBytes) return true;
    if (shares->refusals.Admit()) {
        const bool count = pastCount;
        LogMessage(LogWarning, 0,
                   "RPC Server: refused a neuron data map to %s, which holds %llu maps of %llu bytes together: a client "
                   "may hold %llu %s (%s).",
                   caller.clientName, static_cast<unsigned long long>(mine), static_cast<unsigned long long>(mineBytes),
                   static_cast<unsigned long long>(count ? mapShare : byteShare), count ? "maps" : "bytes of maps",
                   (count ? limits.clientMaps : limits.clientBytes)
                       ? (count ? "MaxNeuronMapsPerClient" : "MaxNeuronMapMemoryMBPerClient")
                       : "half of what the other clients leave");
    }
    return false;
}

/// Bytes a map of the listed neurons takes (its records, compartments and terminals), which
/// every index names a neuron of the network by now.
u64 MapBytes(const SSimulationBlock* block, const std::vector<u32>& indices) {
    u64 total = kMapNeuronRecordSize * indices.size();
    for (u32 index : indices) {
        const SNeuronRecord* n = PeerNeuron(block, index);
        total += kMapCompartmentSize * n->compartmentCount + kMapTerminalSize * u64(n->axonTerminalCount);
    }
    return total;
}

void CreateNeuronMapping(SSimulationBlock* block, const CNeuroProject* project, CRpcMapShares* shares,
                         const SRpcCaller& caller, const SRpcRequestView& request, SRpcOutcome& out) {
    const u64 count = request.header->args[1];
    if (count == 0 || count >= block->NumNeurons) {
        out.status = StatusInvalidArgument;
        return;
    }
    if (request.payloadLength < count * sizeof(u32)) {
        out.status = StatusBadSize;
        return;
    }
    if (!request.payload) {
        out.status = StatusInvalidArgument;
        return;
    }
    // The payload need not be aligned for u32: the list is copied before anyone reads it.
    std::vector<u32> indices(count);
    memcpy(indices.data(), request.payload, size_t(count * sizeof(u32)));
    for (u32 index : indices) {
        if (!PeerNeuron(block, index)) {
            out.status = StatusInvalidArgument;
            return;
        }
    }
    IComputeMgr* manager = ComputeManagerOf(block);
    if (!manager) {
        out.status = StatusNotRunning;
        return;
    }
    const u64 bytes = MapBytes(block, indices);
    if (shares) {
        // Maps whose owners stopped refreshing them count for nobody any more.
        if (auto* own = dynamic_cast<CComputeMgr*>(manager)) own->ExpireIdleMaps();
        shares->Prune([&](u64 id) {
            INeuronDataMap* found = nullptr;
            return manager->FindNeuronDataMap(id, &found) == StatusOk && found;
        });
        if (!WithinShare(project, shares, caller, bytes)) {
            out.status = StatusOutOfMemory;
            return;
        }
    }
    INeuronDataMap* map = nullptr;
    const SVarnelStatus made = manager->CreateNeuronDataMap(u32(count), indices.data(), &map);
    if (made != StatusOk || !map) {
        out.status = made != StatusOk ? made : StatusOutOfMemory;
        return;
    }
    SNeuronMapHeader* header = nullptr;
    map->GetHeader(&header);
    if (header) {
        out.results[0] = header->size;
        out.results[1] = header->compartmentTotal;
        out.results[2] = header->terminalTotal;
        out.results[3] = header->id;
        // Where the engine mapped the block stays in the engine: the copied records hold offsets
        // from the map's start, so a reader maps it wherever its own system puts it.
        out.results[4] = 0;
        out.payloadLength = 2 * kRpcMapNameBytes;
        auto* names = static_cast<char*>(AllocatePayload(out.payloadLength));
        memset(names, 0, size_t(out.payloadLength));
        snprintf(names, kRpcMapNameBytes, "%s", header->mapName);
        snprintf(names + kRpcMapNameBytes, kRpcMapNameBytes, "%s", header->eventName);
        out.payload = names;
        out.status = StatusOk;
        if (shares) shares->Add(header->id, caller.client, header->size);
    } else {
        out.status = StatusInvalidArgument;
    }
    // The manager keeps the map; the reference it added for the caller is not needed past here.
    map->Release();
}

void UpdateNeuronMapping(SSimulationBlock* block, u64 peer, const SRpcRequestView& request, SRpcOutcome& out) {
    IComputeMgr* manager = ComputeManagerOf(block);
    if (!manager) {
        out.status = StatusNotRunning;
        return;
    }
    INeuronDataMap* map = nullptr;
    if (manager->FindNeuronDataMap(request.header->args[1], &map) != StatusOk || !map) {
        out.status = StatusNotFound;
        return;
    }
    // The requester goes with the refresh: the serial end serves the peers' refreshes in turn.
    out.status = manager->QueueWorkItem(map, RefreshRequester(peer));
}

void ReleaseNeuronMapping(SSimulationBlock* block, const SRpcRequestView& request, SRpcOutcome& out) {
    IComputeMgr* manager = ComputeManagerOf(block);
    if (!manager) {
        out.status = StatusNotRunning;
        return;
    }
    out.status = manager->ReleaseNeuronDataMap(request.header->args[1]);
}

void SetNeuronParameter(SSimulationBlock* block, const SRpcRequestView& request, SRpcOutcome& out) {
    const u64 neuron = request.header->args[1];
    const u64 compartment = request.header->args[2];
    const SNeuronRecord* record = PeerNeuron(block, neuron);
    if (!record || compartment >= record->compartmentCount) {
        out.status = StatusInvalidArgument;
        return;
    }
    // A current that is not a number, infinite, or beyond what the kernels integrate (a finite
    // -1e30 makes v and u overflow to NaN in a step or two) would poison the compartment.
    f32 value;
    const u32 bits = u32(request.header->args[3]);
    memcpy(&value, &bits, sizeof value);
    if (!std::isfinite(value) || std::fabs(value) > kMaxInjectedCurrent) {
        out.status = StatusInvalidArgument;
        return;
    }
    if (!block->injectedCurrentIndex || !block->injectedCurrents) {
        out.status = StatusNotRunning;
        return;
    }
    const u32 current = u32(request.header->args[3]);
    f32* slot = block->injectedCurrents + block->injectedCurrentIndex[neuron] + compartment;
    std::atomic_ref<u32>(*reinterpret_cast<u32*>(slot)).store(current, std::memory_order_relaxed);
    // After the current: a compute thread that sees the flag also sees the current.
    std::atomic_ref<u32>(block->injectedCurrentFlag).exchange(1, std::memory_order_seq_cst);
    out.status = StatusOk;
}

void Dispatch(CNeuroProject* project, SSimulationBlock* block, CRpcMapShares* shares, const SRpcCaller& caller,
              const SRpcRequestView& request, SRpcOutcome& out) {
    const u64 peer = caller.peer;
    const auto command = static_cast<RpcCommand>(request.header->command);
    switch (command) {
        case RpcCommand::Ping:
            out.status = StatusOk;
            return;
        case RpcCommand::GetSimulationState:
            out.results[0] = block ? block->simulationState : SimulationStopped;
            out.status = StatusOk;
            return;
        case RpcCommand::GetSimulationInfo:
            GetSimulationInfo(block, out);
            return;
        case RpcCommand::EnableNeuron:
        case RpcCommand::DisableNeuron:
        case RpcCommand::GetCompartmentCount:
        case RpcCommand::GetCompartments:
        case RpcCommand::QueryNeurons:
        case RpcCommand::CreateNeuronMapping:
        case RpcCommand::UpdateNeuronMapping:
        case RpcCommand::ReleaseNeuronMapping:
        case RpcCommand::SetNeuronParameter:
            break;
        default:
            out.status = StatusBadSize;
            return;
    }

    if (!NetworkPresent(block)) {
        out.status = StatusNotRunning;
        return;
    }
    switch (command) {
        case RpcCommand::EnableNeuron: SwitchNeuron(block, request, true, out); break;
        case RpcCommand::DisableNeuron: SwitchNeuron(block, request, false, out); break;
        case RpcCommand::GetCompartmentCount: GetCompartmentCount(block, request, out); break;
        case RpcCommand::GetCompartments: GetCompartments(block, request, out); break;
        case RpcCommand::QueryNeurons: QueryNeurons(project, request, out); break;
        case RpcCommand::CreateNeuronMapping: CreateNeuronMapping(block, project, shares, caller, request, out); break;
        case RpcCommand::UpdateNeuronMapping: UpdateNeuronMapping(block, peer, request, out); break;
        case RpcCommand::ReleaseNeuronMapping: ReleaseNeuronMapping(block, request, out); break;
        case RpcCommand::SetNeuronParameter: SetNeuronParameter(block, request, out); break;
        default: break;
    }
}

}  // namespace

void CRpcMapShares::Held(u64 client, u64* mine, u64* mineBytes, u64* others, u64* othersBytes) const {
    *mine = *mineBytes = *others = *othersBytes = 0;
    for (const SEntry& e : maps) {
        (e.client == client ? *mine : *others) += 1;
        (e.client == client ? *mineBytes : *othersBytes) += e.bytes;
    }
}

void HandleRpcRequest(void* context, IRpcDataMessage* request, IRpcDataMessage** reply) {
    HandlePeerRpcRequest(context, 0, request, reply);
}

void HandlePeerRpcRequest(void* context, u64 peer, IRpcDataMessage* request, IRpcDataMessage** reply) {
    SRpcCaller caller;
    caller.peer = peer;
    caller.client = peer | 1;
    caller.clientName = "a peer";
    HandleClientRpcRequest(context, nullptr, caller, request, reply);
}

void HandleClientRpcRequest(void* context, CRpcMapShares* shares, const SRpcCaller& caller, IRpcDataMessage* request,
                            IRpcDataMessage** reply) {
    if (!request || !reply) return;
    auto* project = static_cast<CNeuroProject*>(context);
    SRpcHeader* header = nullptr;
    request->GetHeader(&header);
    if (!header) return;

    SRpcRequestView view{header, nullptr, 0};
    void* data = nullptr;
    if (header->payloadLength != 0 && request->GetData(&data) == StatusOk && data) {
        view.payload = static_cast<const u8*>(data);
        view.payloadLength = header->payloadLength;
    }

    SRpcOutcome out;
    SSimulationBlock* block = project ? project->block : nullptr;
    if (header->command == u32(RpcCommand::Ping) || !block) {
        Dispatch(project, block, shares, caller, view, out);
    } else {
        LockSimulationState(block);
        Dispatch(project, block, shares, caller, view, out);
        UnlockSimulationState(block);
    }

    IRpcDataMessage* message = nullptr;
    if (CreateRpcDataMessage(&message) != StatusOk || !message) {
        free(out.payload);
        return;
    }
    if (message->SetReply(header->command, header->tag, out.status, out.results[0], out.results[1], out.results[2],
                          out.results[3], out.results[4], 0, 0, 0, out.payloadLength) != StatusOk) {
        free(out.payload);
        DestroyVarnelObject(message);
        return;
    }
    if (out.payloadLength != 0) {
        void* target = nullptr;
        message->GetData(&target);
        if (target) memcpy(target, out.payload, size_t(out.payloadLength));
    }
    free(out.payload);
    *reply = message;
}
