#pragma once
// The engine's request handler: carries out the commands of the request/reply protocol against
// the simulation that the project currently describes and builds the reply.
//
// Every request that touches the network holds the block's state lock for its whole length and
// is answered StatusNotRunning while no network exists (no simulation, or one still being built),
// so a stop, which changes the state under that lock before it frees the network, waits for the
// request in hand and the next one finds no network. Every neuron index and count that comes from
// a peer is checked against the network before anything is read, and a current must be a finite
// number the kernels can integrate (at most kMaxInjectedCurrent either way). Neuron data maps
// are made, kept within the configuration's bounds, refreshed and dropped by the simulation's
// compute manager: `ReleaseNeuronMapping` (0x3001, args[1] the map's key, answered 0 or
// StatusNotFound) lets a peer give a map back before the simulation ends. No reply carries an
// address of the engine's.
//
// Within those bounds every client (one key: CVarnelRpcServer's SRpcCaller) has a share: at most
// the configuration's set share of maps and of their memory, or, where it sets none, half of
// what the other clients leave, so that one client refreshing without end can never hold the
// maps another needs. A map past its client's share is refused with StatusOutOfMemory, as one
// past the bounds of all.
#include "control/VarnelRpcServer.h"
#include "varnel/LogRateLimit.h"
#include "varnel/RpcDataMessage.h"

#include <cstdint>
#include <vector>

/// The handler installed into the request/reply server; `context` is the CNeuroProject and
/// `peer` the server's number for the peer that asks (its data-map refreshes are served in turn
/// with other peers').
void HandlePeerRpcRequest(void* context, u64 peer, IRpcDataMessage* request, IRpcDataMessage** reply);
/// The same for a peer without a number (0).
void HandleRpcRequest(void* context, IRpcDataMessage* request, IRpcDataMessage** reply);

/// The neuron data maps each client has made, as far as they still exist, for the shares. Used
/// on the server's thread only.
class CRpcMapShares {
public:
    struct SEntry {
        u64 id;      ///< the map's key
        u64 client;  ///< who made it
        u64 bytes;   ///< its shared memory
    };
    /// Forgets the maps `exists` no longer finds (given back, expired, or of an earlier run).
    template <class Exists>
    void Prune(Exists exists) {
        std::erase_if(maps, [&](const SEntry& e) { return !exists(e.id); });
    }
    /// Maps and bytes of `client`, and of all other clients.
    void Held(u64 client, u64* mine, u64* mineBytes, u64* others, u64* othersBytes) const;
    void Add(u64 id, u64 client, u64 bytes) { maps.push_back({id, client, bytes}); }
    size_t Size() const { return maps.size(); }

    std::vector<SEntry> maps;
    CLogRateLimit refusals{"RPC Server: neuron data maps refused past a client's share"};
};

/// The handler with the caller and the shares of the project's server: as HandlePeerRpcRequest,
/// and a client's maps are held to its share (`shares` null: to the bounds of all alone).
void HandleClientRpcRequest(void* context, CRpcMapShares* shares, const SRpcCaller& caller, IRpcDataMessage* request,
                            IRpcDataMessage** reply);

/// The QueueWorkItem context that stands for a requesting peer.
inline void* RefreshRequester(u64 peer) { return reinterpret_cast<void*>(static_cast<uintptr_t>(peer)); }

/// Largest payload a reply may carry: the protocol's message limit less the header.
inline constexpr u64 kRpcMaxReplyPayload = kRpcMaxMessageSize - kRpcHeaderSize;
