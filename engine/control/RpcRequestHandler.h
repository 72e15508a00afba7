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
#include "varnel/RpcDataMessage.h"

#include <cstdint>

/// The handler installed into the request/reply server; `context` is the CNeuroProject and
/// `peer` the server's number for the peer that asks (its data-map refreshes are served in turn
/// with other peers').
void HandlePeerRpcRequest(void* context, u64 peer, IRpcDataMessage* request, IRpcDataMessage** reply);
/// The same for a peer without a number (0).
void HandleRpcRequest(void* context, IRpcDataMessage* request, IRpcDataMessage** reply);

/// The QueueWorkItem context that stands for a requesting peer.
inline void* RefreshRequester(u64 peer) { return reinterpret_cast<void*>(static_cast<uintptr_t>(peer)); }

/// Largest payload a reply may carry: the protocol's message limit less the header.
inline constexpr u64 kRpcMaxReplyPayload = kRpcMaxMessageSize - kRpcHeaderSize;
