#pragma once
// The engine's side of a neuron data map: the object library owns the map's format, names and
// shared memory; this class knows the neuron records and makes and refreshes the copies.
#include "varnel/NeuronDataMap.h"

#include <atomic>
#include <memory>
#include <vector>

struct SSimulationBlock;
class CLogRateLimit;

/// What the maps of one compute manager take together while they exist: a map counts from the
/// moment it is made until its shared memory is gone, also while a refresh still holds it after
/// its owner gave it back, so that the limits bound what really exists.
struct SNeuronMapAccount {
    std::atomic<u32> maps{0};   ///< maps that exist
    std::atomic<u64> bytes{0};  ///< their shared memory together
};

/// How long after it is made a map's names stay, unless its peer asks for a refresh first (which
/// it does only after it has opened the map): time enough for any peer to open both.
inline constexpr u64 kNeuronMapNameWindowMs = 10000;

class CEngineNeuronDataMap final : public CNeuronDataMap {
public:
    /// A creator map of the listed neurons of `block`: names, id and event, then the copies
    /// (CreateNeuronMapping) if they take at most `byteBudget` bytes; OpenStatus tells whether
    /// they were made. Refusals are logged within `refusals` when given.
    CEngineNeuronDataMap(SSimulationBlock* block, u32 neuronCount, const u32* neuronIndices,
                         u64 byteBudget = kNeuronMapMaxSize, CLogRateLimit* refusals = nullptr);
    /// Frees the shared memory, then takes the map off its account.
    ~CEngineNeuronDataMap() override;

    /// Sizes, creates and fills the shared memory. 257 for an empty list; 1 (logged) when there
    /// is no network, an index names no neuron of it or is listed twice, or the map would exceed
    /// kNeuronMapMaxSize; 256 (logged) when it would take more than the byte budget or the shared
    /// memory cannot be made. Nothing exists after a failure.
    SVarnelStatus CreateNeuronMapping() override;

    /// When the map was made (steady clock, nanoseconds).
    u64 CreatedAt() const { return createdAt; }

    /// Puts the made map on `account` (once) until it is destroyed.
    void ChargeTo(const std::shared_ptr<SNeuronMapAccount>& account);
    /// The owner asked for a refresh at `now` (steady clock, nanoseconds).
    void Touch(u64 now) { lastAsked.store(now, std::memory_order_relaxed); }
    /// When the owner last asked for a refresh (at first: when the map was made).
    u64 LastAsked() const { return lastAsked.load(std::memory_order_relaxed); }
    /// Whether a refresh of it waits in the refresh queue (the queue's lock guards it).
    bool queued = false;

    /// Copies every mapped neuron's live spike counter and compartment state (gAmpa through
    /// vTraceSum) into the map, then signals the event. Uses only the engine's own counts and
    /// offsets, never what the shared memory holds. 1 when the map has no copies.
    SVarnelStatus Refresh();

private:
    /// Where one mapped neuron's records lie in the map: the engine's own copy, so that a refresh
    /// never relies on counts or offsets that a reader could have written into the shared memory.
    struct SMappedNeuron {
        u32 index;              ///< global neuron index
        u32 compartmentCount;   ///< compartments copied
        u64 compartmentOffset;  ///< byte offset of its first compartment copy
        u64 terminalCount;      ///< axon terminals copied
        u64 terminalOffset;     ///< byte offset of its first terminal copy
    };
    SSimulationBlock* const source;      ///< the block whose neurons are copied
    std::vector<SMappedNeuron> neurons;  ///< layout of every mapped neuron, empty until made
    u64 byteBudget;                      ///< most bytes the map may take
    u64 createdAt;                       ///< steady clock at construction, nanoseconds
    std::atomic<u64> lastAsked;          ///< steady clock of the owner's last refresh request
    CLogRateLimit* refusals;             ///< limits the refusals' log lines (null: all written)
    std::shared_ptr<SNeuronMapAccount> account;  ///< where the map counts while it exists
};

/// Creates an engine map of the listed neurons of `block` that takes at most `byteBudget` bytes:
/// 0 with the map (count 1) in *out, else the status of CreateNeuronMapping and nothing made.
SVarnelStatus CreateEngineNeuronDataMap(SSimulationBlock* block, u32 count, const u32* indices,
                                        CEngineNeuronDataMap** out, u64 byteBudget = kNeuronMapMaxSize,
                                        CLogRateLimit* refusals = nullptr);

/// Drops one reference to a map; the holder of the last one destroys it (the manager's list, or
/// a refresh still waiting for the serial end).
void ReleaseEngineNeuronDataMap(CEngineNeuronDataMap* map);
