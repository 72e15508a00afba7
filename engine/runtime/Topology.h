#pragma once
// The machine's logical processors, cores and NUMA nodes, counted once per process, and the thread
// layout of a simulation: where every compute worker runs and which neurons every node holds.
#include "varnel/VarnelTypes.h"

#include <cstddef>

/// Processor counts of the machine (part of SProcessInfo).
struct SCpuSummary {
    u32 coreCount;     ///< processor cores
    u32 logicalCount;  ///< logical processors
    u32 highestNode;   ///< highest NUMA node number, 0 when the system cannot say
};
static_assert(sizeof(SCpuSummary) == 12);

/// A processor set within one processor group (Linux has no groups: group = processor / 64).
struct SGroupAffinity {
    u64 mask;         ///< processors of the group, bit k = processor group * 64 + k
    u16 group;        ///< processor group
    u16 reserved[3];  ///< zero
};
static_assert(sizeof(SGroupAffinity) == 16);
static_assert(offsetof(SGroupAffinity, group) == 8);

/// One processor named by group and number within the group.
struct SProcessorNumber {
    u16 group;    ///< processor group
    u8 number;    ///< number within the group (0-63)
    u8 reserved;  ///< zero
};
static_assert(sizeof(SProcessorNumber) == 4);

/// What the process knows about one logical processor.
struct SLogicalCpu {
    u32 index;                         ///< flat processor index
    u32 node;                          ///< NUMA node
    u32 index2;                        ///< the flat index again
    u32 node2;                         ///< the node again
    SGroupAffinity affinity;           ///< the node's processors within this processor's group
    SProcessorNumber processorNumber;  ///< this processor
    u32 reserved[7];                   ///< zero
};
static_assert(offsetof(SLogicalCpu, index2) == 8);
static_assert(offsetof(SLogicalCpu, node2) == 12);
static_assert(offsetof(SLogicalCpu, affinity) == 16);
static_assert(offsetof(SLogicalCpu, processorNumber) == 32);
static_assert(sizeof(SLogicalCpu) == 64);

/// A growable array of SLogicalCpu, one per logical processor by flat index; exists from process
/// start to exit, empty until the scan fills it. A plain record so it needs no constructor to run.
struct SLogicalCpuTable {
    SLogicalCpu* entries;  ///< `count` zero-filled entries
    u32 count;             ///< entries in use
    u32 capacity;          ///< entries allocated
};
extern SLogicalCpuTable LogicalCpuTable;

/// Placement of one compute worker.
struct SWorkerPlacement {
    SGroupAffinity affinity;           ///< processors of the worker's node within its group
    SProcessorNumber idealProcessor;   ///< the worker's own processor (number 0 for a filler)
    u16 node;                          ///< NUMA node
    u32 cpuIndex;                      ///< flat index of its own processor (0 for a filler)
    u8 filler;                         ///< 1 when the worker has no processor of its own
};
static_assert(offsetof(SWorkerPlacement, idealProcessor) == 16);
static_assert(offsetof(SWorkerPlacement, node) == 20);
static_assert(offsetof(SWorkerPlacement, cpuIndex) == 24);
static_assert(offsetof(SWorkerPlacement, filler) == 28);
static_assert(sizeof(SWorkerPlacement) == 32);

/// One NUMA node of the layout.
struct SNodeLayout {
    u64 availableMemory;  ///< free bytes on the node when the layout was built
    u32 firstNeuron;      ///< first neuron index of the node's range
    u32 endNeuron;        ///< end of the node's range (exclusive)
    u16 workerCount;      ///< workers with a processor of their own on this node
    u16 allWorkerCount;   ///< workers of the node including fillers
    u16* workerList;      ///< `workerCount` worker indices
    u16* allWorkerList;   ///< `allWorkerCount` worker indices
};
static_assert(offsetof(SNodeLayout, firstNeuron) == 8);
static_assert(offsetof(SNodeLayout, endNeuron) == 12);
static_assert(offsetof(SNodeLayout, workerCount) == 16);
static_assert(offsetof(SNodeLayout, allWorkerCount) == 18);
static_assert(offsetof(SNodeLayout, workerList) == 24);
static_assert(offsetof(SNodeLayout, allWorkerList) == 32);
static_assert(sizeof(SNodeLayout) == 40);

inline constexpr u32 kMaxLayoutWorkers = 256;
inline constexpr u32 kMaxLayoutNodes = 128;
/// Workers a layout places: the worker index is 8 bits wide and every index must stay unique.
inline constexpr u32 kMaxUsableWorkers = 128;

/// Placement of the compute workers of one simulation (inside the simulation block).
struct SThreadLayout {
    u64 process;                                  ///< the current process (its id)
    u32 logicalCount;                             ///< logical processors used
    u32 workerCount;                              ///< smallest power of two not below logicalCount
    u32 nodeCount;                                ///< highest NUMA node number + 1, or 1
    u32 fillerCount;                              ///< workerCount - logicalCount
    SWorkerPlacement workers[kMaxLayoutWorkers];  ///< one per worker index
    u8 workerNode[kMaxLayoutWorkers];             ///< the NUMA node of each worker
    SNodeLayout nodes[kMaxLayoutNodes];           ///< one per NUMA node
};
static_assert(offsetof(SThreadLayout, logicalCount) == 8);
static_assert(offsetof(SThreadLayout, workerCount) == 12);
static_assert(offsetof(SThreadLayout, nodeCount) == 16);
static_assert(offsetof(SThreadLayout, fillerCount) == 20);
static_assert(offsetof(SThreadLayout, workers) == 24);
static_assert(offsetof(SThreadLayout, workerNode) == 8216);
static_assert(offsetof(SThreadLayout, nodes) == 8472);
static_assert(sizeof(SThreadLayout) == 13592);

/// Set by the front end's topology switch: BuildThreadLayout prints every worker's placement.
extern u8 showTopology;

/// Counts processors, cores and nodes into `summary` and fills LogicalCpuTable (process set-up).
void QueryCpuTopology(SCpuSummary* summary);

/// Scans the processors into LogicalCpuTable; returns the logical processor count, 0 when the
/// count cannot be confirmed (the table is then left empty).
u32 ScanProcessorTopology();

/// Logical processors and cores found by the last scan (or the fallback after a failed scan).
u32 ScannedLogicalCount();
u32 ScannedCoreCount();

/// The compute workers a simulation runs with when `requested` are asked for: 0 asks for one per
/// logical processor of the machine; any count is at least 1 and at most kMaxUsableWorkers. The
/// one rule for the worker count: the places that take a count from the user (the configuration
/// sheet, the system configuration file) and the start of a simulation pass it through here, so
/// that everything that reads the block's count later can take it as it is.
u32 ValidWorkerCount(u32 requested);
/// One worker per logical processor of the machine, as far as a layout holds them.
u32 MachineWorkerCount();

/// Builds the layout of `workerCount` compute workers (passed through ValidWorkerCount: 0 is one
/// per logical processor) for `neuronCount` neurons. Each worker gets a processor of its own as
/// far as there are processors: with fewer workers than processors they spread over the nodes in
/// proportion to the nodes' processors, one per core before any core's second; workers beyond the
/// processors, and the entries that round the count up to a power of two, are fillers. Each node's
/// neuron range follows its workers with a processor of their own. Returns 0.
u32 BuildThreadLayout(u32 workerCount, u32 neuronCount, SThreadLayout* layout);

/// Frees both worker lists of every node and clears their pointers; null does nothing.
void FreeThreadLayout(SThreadLayout* layout);

/// The /sys tree that topology and display facts are read from: "/sys" unless a test gave another
/// (null restores "/sys"). The string is copied.
void SetSysRoot(const char* root);
const char* SysRoot();
