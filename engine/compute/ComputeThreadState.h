#pragma once
// The record of one CPU compute thread: set by the compute thread pool when it makes the thread,
// kept on the thread's own NUMA node, published per node by the pool (`NodeWorkerRecords`, with
// each thread's place in its node in the block's `workerIndexInNode`) so that the spike delay
// buffers find a peer's rings and the serial end of the step finds every thread's spike count.
#include "runtime/RandomStreams.h"

#include "varnel/VarnelTypes.h"

#include <cstddef>

struct SSimulationBlock;
struct SWorkStealQueue;
struct FiringsBuffer;
class BasicThread;

/// Most compute threads of other nodes that one thread drains for.
inline constexpr u32 kMaxRemoteThreads = 255;

struct alignas(64) SComputeThreadState {
    SMwcStreams random;            ///< the thread's four random streams (bookkeeping and stimulation)
    SSimulationBlock* block;       ///< the simulation block
    SWorkStealQueue* workQueue;    ///< the pool's work queue (null without one)
    FiringsBuffer* delayBuffers;   ///< the thread's spike delay buffers; they point back to this record
    BasicThread* handle;           ///< the thread object
    u32 sliceFirst;                ///< first neuron of the thread's fixed slice of the node's neurons
    u32 sliceEnd;                  ///< end of that slice (exclusive); the last slice ends at the node's end
    u32 nodeFirst;                 ///< the compute node's first neuron
    u32 lgnFirst;                  ///< first LGN relay cell of the thread's slice (0 without a visual pathway)
    u32 lgnEnd;                    ///< end of that slice (0 without a visual pathway)
    u8 threadIndex;                ///< the thread's index among all compute threads of the pool
    u8 threadCount;                ///< compute threads of the pool
    u8 numaNode;                   ///< the thread's NUMA node
    u8 indexInNode;                ///< the thread's place among the threads of its node
    u64 spikeEvents;               ///< somatic and dendritic spikes since the serial end last took them
    u8 remoteCount;                ///< compute threads of other nodes dealt to this thread
    u8 remoteThreads[kMaxRemoteThreads];  ///< their thread indices, in dealing order
    u64 ranNanos;                  ///< the scheduler's time the thread ran, as it last read it
    u64 waitedNanos;               ///< the scheduler's time it waited, ready, for a processor, likewise
    u64 runnableSum;               ///< the machine's runnable tasks, summed over the thread's looks
    u32 runnableLooks;             ///< those looks
};
static_assert(offsetof(SComputeThreadState, random) == 0);
static_assert(offsetof(SComputeThreadState, block) == 112);
static_assert(offsetof(SComputeThreadState, delayBuffers) == 128);
static_assert(offsetof(SComputeThreadState, sliceFirst) == 144);
static_assert(offsetof(SComputeThreadState, threadIndex) == 164);
static_assert(offsetof(SComputeThreadState, spikeEvents) == 168);
static_assert(offsetof(SComputeThreadState, remoteCount) == 176);
static_assert(offsetof(SComputeThreadState, remoteThreads) == 177);
static_assert(sizeof(SComputeThreadState) == 512);
