#include "runtime/Topology.h"

#include "runtime/ProcessSetup.h"

#include "varnel/VarnelLog.h"
#include "varnel/VarnelMemory.h"

#include "platform/SysInfo.h"

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

SLogicalCpuTable LogicalCpuTable;
u8 showTopology = 0;

namespace {

u32 g_logicalCount = 0;
u32 g_coreCount = 0;
char g_sysRoot[4096] = "/sys";

[[noreturn]] void AllocationFailed() {
    MallocErrorExit();
}

void ResizeCpuTable(u32 count) {
    if (count > LogicalCpuTable.capacity) {
        void* p = realloc(LogicalCpuTable.entries, sizeof(SLogicalCpu) * count);
        if (!p) AllocationFailed();
        LogicalCpuTable.entries = static_cast<SLogicalCpu*>(p);
        LogicalCpuTable.capacity = count;
    }
    if (count) memset(LogicalCpuTable.entries, 0, sizeof(SLogicalCpu) * count);
    LogicalCpuTable.count = count;
}

u32 GroupOf(u32 cpu) { return cpu / 64; }
u64 BitOf(u32 cpu) { return u64(1) << (cpu % 64); }

// The processor count the system states without looking at cores (the fallback).
u32 SystemProcessorCount() {
    u32 n = platform::SysOnlineCpuCount(g_sysRoot);
    return n ? n : platform::OnlineProcessorCount();
}

// The node records of a scan: every node's processors, split by processor group.
struct SNodeRecord {
    u32 node;
    u32 group;
    u64 mask;
};

std::vector<SNodeRecord> NodeRecords(const platform::SysTopology& topo) {
    std::vector<SNodeRecord> records;
    if (topo.nodes.empty()) {
        // A kernel without NUMA information has one node holding every processor.
        for (const auto& c : topo.cpus) {
            if (records.empty() || records.back().group != GroupOf(c.cpu)) records.push_back({0, GroupOf(c.cpu), 0});
            records.back().mask |= BitOf(c.cpu);
        }
        return records;
    }
    for (const auto& n : topo.nodes) {
        for (u32 cpu : n.cpus) {
            if (records.empty() || records.back().node != n.node || records.back().group != GroupOf(cpu))
                records.push_back({n.node, GroupOf(cpu), 0});
            records.back().mask |= BitOf(cpu);
        }
    }
    return records;
}

bool InRecord(const SNodeRecord& r, u32 cpu) { return GroupOf(cpu) == r.group && (r.mask & BitOf(cpu)); }

// The flat indices of the processors that `own` workers run on, ascending. All of them when every
// processor gets a worker; otherwise every node takes its share, in proportion to its processors
// (the largest remainders round up), and within a node the first processor of each core goes
// before any core's second, so that fewer workers than processors still spread over the
// machine's nodes and cores rather than crowd the first of them.
std::vector<u32> ChooseWorkerProcessors(u32 own, u32 logical, const platform::SysTopology* topo) {
    std::vector<u32> chosen;
    const bool known = topo && topo->cpus.size() >= logical;
    if (own >= logical || !known) {
        for (u32 c = 0; c < own; ++c) chosen.push_back(c);
        return chosen;
    }
    struct SCandidate {
        u32 rank;  // place within its core's processors
        u32 flat;
    };
    std::vector<std::vector<SCandidate>> byNode(kMaxLayoutNodes);
    for (u32 c = 0; c < logical; ++c) {
        const platform::SysCpu& cpu = topo->cpus[c];
        const u32 node = cpu.node < 0 ? 0 : u32(cpu.node) % kMaxLayoutNodes;
        u32 rank = 0;
        for (u32 s : cpu.coreSiblings)
            if (s < cpu.cpu) ++rank;
        byNode[node].push_back({rank, c});
    }
    std::vector<u32> quota(kMaxLayoutNodes, 0);
    std::vector<std::pair<u64, u32>> remainders;  // (remainder, node)
    u32 given = 0;
    for (u32 n = 0; n < kMaxLayoutNodes; ++n) {
        if (byNode[n].empty()) continue;
        const u64 share = u64(own) * byNode[n].size();
        quota[n] = u32(share / logical);
        given += quota[n];
        remainders.push_back({share % logical, n});
    }
    std::stable_sort(remainders.begin(), remainders.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    for (size_t i = 0; given < own && i < remainders.size(); ++i, ++given) ++quota[remainders[i].second];
    for (u32 n = 0; n < kMaxLayoutNodes; ++n) {
        std::vector<SCandidate>& list = byNode[n];
        std::stable_sort(list.begin(), list.end(), [](const SCandidate& a, const SCandidate& b) {
            return a.rank != b.rank ? a.rank < b.rank : a.flat < b.flat;
        });
        for (u32 k = 0; k < quota[n] && k < list.size(); ++k) chosen.push_back(list[k].flat);
    }
    std::sort(chosen.begin(), chosen.end());
    return chosen;
}

// The processor sets of the cores, each limited to online processors.
std::vector<std::vector<u32>> CoreRecords(const platform::SysTopology& topo) {
    std::set<u32> online;
    for (const auto& c : topo.cpus) online.insert(c.cpu);
    std::set<std::vector<u32>> cores;
    for (const auto& c : topo.cpus) {
        std::vector<u32> members;
        for (u32 s : c.coreSiblings)
            if (online.count(s)) members.push_back(s);
        if (!members.empty()) cores.insert(members);
    }
    return {cores.begin(), cores.end()};
}

}  // namespace

void SetSysRoot(const char* root) {
    snprintf(g_sysRoot, sizeof g_sysRoot, "%s", root && *root ? root : platform::kSysRoot);
}

const char* SysRoot() { return g_sysRoot; }

u32 ScannedLogicalCount() { return g_logicalCount; }
u32 ScannedCoreCount() { return g_coreCount; }

u32 ScanProcessorTopology() {
    LogicalCpuTable.count = 0;
    g_logicalCount = 0;
    g_coreCount = 0;
    const bool groups = processInfo.groupsAvailable != 0;
    platform::SysTopology topo;
    std::string error;
    if (!platform::ReadSysTopology(g_sysRoot, &topo, &error)) {
        if (groups) {
            fputs("Error in Windows function 'GetLogicalProcessorInformationEx': \n", stderr);
            fflush(stderr);
        }
        return 0;
    }
    const std::vector<std::vector<u32>> cores = CoreRecords(topo);
    // Each core counts its processors as they are; assuming two per SMT core would misread
    // machines with four threads per core (or mixed cores) and drop to the fallback.
    u32 logical = 0;
    for (const auto& core : cores) logical += u32(core.size());
    const u32 coreCount = u32(cores.size());
    const std::vector<SNodeRecord> records = NodeRecords(topo);
    const u32 online = u32(topo.cpus.size());

    if (groups) {
        const u32 groupCount = GroupOf(topo.cpus.back().cpu) + 1;
        if (groupCount == 0) {
            LogMessage(LogFatal, u32(-1), "System returned invalid number of processor groups (0)");
            return 0;
        }
        std::vector<u32> active(groupCount, 0), base(groupCount + 1, 0);
        for (const auto& c : topo.cpus) ++active[GroupOf(c.cpu)];
        for (u32 g = 0; g < groupCount; ++g) base[g + 1] = base[g] + active[g];
        if (logical != base[groupCount]) {
            printf("Error in processor group size counting: %u!=%u\n", logical, base[groupCount]);
            for (u32 g = 0; g < groupCount; ++g) printf("Group: %uReported # CPUs: %u\n", g, active[g]);
            fflush(stdout);
            return 0;
        }
        ResizeCpuTable(logical);
        for (const SNodeRecord& r : records) {
            if (r.group >= groupCount) continue;
            for (u32 c = base[r.group]; c < base[r.group + 1] && c < logical; ++c) {
                const u32 cpu = topo.cpus[c].cpu;
                if (!InRecord(r, cpu)) continue;
                SLogicalCpu& e = LogicalCpuTable.entries[c];
                e.index = e.index2 = c;
                e.node = e.node2 = r.node;
                e.affinity.mask = r.mask;
                e.affinity.group = u16(r.group);
                e.processorNumber.group = u16(r.group);
                e.processorNumber.number = u8(cpu % 64);
            }
        }
    } else {
        ResizeCpuTable(logical);
        for (const SNodeRecord& r : records) {
            for (u32 c = 0; c < logical && c < online; ++c) {
                if (!InRecord(r, topo.cpus[c].cpu)) continue;
                SLogicalCpu& e = LogicalCpuTable.entries[c];
                e.index = e.index2 = c;
                e.node = e.node2 = r.node;
            }
        }
    }
    g_logicalCount = logical;
    g_coreCount = coreCount;
    return logical;
}

void QueryCpuTopology(SCpuSummary* summary) {
    *summary = SCpuSummary{};
    const i32 highest = platform::SysHighestNode(g_sysRoot);
    summary->highestNode = highest < 0 ? 0 : u32(highest);
    const u32 logical = ScanProcessorTopology();
    if (logical != 0 && g_coreCount != 0) {
        summary->logicalCount = logical;
        summary->coreCount = g_coreCount;
        return;
    }
    LogMessage(LogWarning, 0, "Unable to count CPUs on this system. Will use GetSystemInfo() Win32 API.");
    const u32 n = SystemProcessorCount();
    summary->logicalCount = summary->coreCount = n;
    g_logicalCount = g_coreCount = n;
}

void FreeThreadLayout(SThreadLayout* layout) {
    if (!layout) return;
    for (SNodeLayout& n : layout->nodes) {
        free(n.workerList);
        free(n.allWorkerList);
        n.workerList = nullptr;
        n.allWorkerList = nullptr;
    }
}

u32 MachineWorkerCount() {
    const u32 logical = g_logicalCount ? g_logicalCount : platform::OnlineProcessorCount();
    return std::clamp<u32>(logical, 1, kMaxUsableWorkers);
}

u32 ValidWorkerCount(u32 requested) {
    if (requested == 0) return MachineWorkerCount();
    return std::min(requested, kMaxUsableWorkers);
}

u32 BuildThreadLayout(u32 workerCount, u32 neuronCount, SThreadLayout* layout) {
    if (!layout) return 0;
    FreeThreadLayout(layout);
    memset(layout, 0, sizeof *layout);
    layout->process = platform::CurrentProcessId();

    u32 machine = g_logicalCount;
    if (machine > kMaxUsableWorkers) {
        // Worker indices are 8 bits wide and the tables hold 256 entries: a larger count would
        // wrap indices and overrun the tables once rounded up to a power of two.
        LogMessage(LogWarning, 0,
                   "Number of Logical CPUs is %u. Brenmoor can only use %u Logical CPUs; the others stay idle.",
                   machine, kMaxUsableWorkers);
        machine = kMaxUsableWorkers;
    }
    // The workers asked for, each on a processor of its own as far as there are processors; any
    // beyond them are fillers, as are the entries that round the count up to a power of two.
    const u32 workers = machine ? ValidWorkerCount(workerCount) : 0;
    const u32 logical = std::min(workers, machine);
    layout->logicalCount = logical;
    layout->workerCount = workers ? std::bit_ceil(workers) : 0;
    layout->fillerCount = layout->workerCount - logical;
    const i32 highest = platform::SysHighestNode(g_sysRoot);
    u32 nodeCount = highest < 0 ? 1 : u32(highest) + 1;
    if (nodeCount > kMaxLayoutNodes) {
        LogMessage(LogWarning, 0, "Highest NUMA node is %u. Brenmoor can only use %u NUMA nodes.", nodeCount - 1,
                   kMaxLayoutNodes);
        nodeCount = kMaxLayoutNodes;
    }
    layout->nodeCount = nodeCount;

    // After the counting fallback the table is empty or short: place from /sys directly then.
    const bool useGroups = processInfo.groupsAvailable && LogicalCpuTable.count >= machine;
    platform::SysTopology topo;
    std::string error;
    const bool readTopo = platform::ReadSysTopology(g_sysRoot, &topo, &error);
    const bool haveTopo = !useGroups && readTopo;
    std::vector<SNodeRecord> records;
    if (haveTopo) records = NodeRecords(topo);
    const std::vector<u32> processors = ChooseWorkerProcessors(logical, machine, readTopo ? &topo : nullptr);

    // Processors of their own first; the nodes that receive them are the only ones fillers may use.
    bool nodeUsed[kMaxLayoutNodes] = {};
    SGroupAffinity nodeAffinity[kMaxLayoutNodes] = {};
    for (u32 w = 0; w < logical; ++w) {
        SWorkerPlacement& p = layout->workers[w];
        const u32 flat = processors[w];
        u32 node = 0;
        if (useGroups) {
            const SLogicalCpu& e = LogicalCpuTable.entries[flat];
            node = e.node;
            p.affinity = e.affinity;
            p.idealProcessor = e.processorNumber;
        } else if (haveTopo && flat < topo.cpus.size()) {
            const platform::SysCpu& c = topo.cpus[flat];
            node = c.node < 0 ? 0 : u32(c.node);
            // Linux names processors beyond 63 by group, so the mask is the node's processors
            // within this processor's group rather than within group 0.
            u64 mask = 0;
            for (const SNodeRecord& r : records)
                if (InRecord(r, c.cpu)) mask = r.mask;
            p.affinity.mask = mask ? mask : BitOf(c.cpu);
            p.affinity.group = u16(GroupOf(c.cpu));
            p.idealProcessor.group = u16(GroupOf(c.cpu));
            p.idealProcessor.number = u8(c.cpu % 64);
        } else {
            p.affinity.mask = ~u64(0);
            p.affinity.group = u16(GroupOf(flat));
            p.idealProcessor.group = u16(GroupOf(flat));
            p.idealProcessor.number = u8(flat % 64);
        }
        if (node >= nodeCount) node %= nodeCount;
        p.node = u16(node);
        p.cpuIndex = flat;
        p.filler = 0;
        layout->workerNode[w] = u8(node);
        if (!nodeUsed[node]) nodeAffinity[node] = p.affinity;
        nodeUsed[node] = true;
        ++layout->nodes[node].workerCount;
        ++layout->nodes[node].allWorkerCount;
    }
    // Fillers go round the nodes that have processors: a node without any (memory only, or a gap
    // in the numbering) has no processor to run them and no workers to divide its share among.
    u32 usedNodes[kMaxLayoutNodes];
    u32 usedCount = 0;
    for (u32 n = 0; n < nodeCount; ++n)
        if (nodeUsed[n]) usedNodes[usedCount++] = n;
    for (u32 w = logical; w < layout->workerCount; ++w) {
        SWorkerPlacement& p = layout->workers[w];
        const u32 node = usedNodes[w % usedCount];
        p.node = u16(node);
        p.cpuIndex = 0;
        p.filler = 1;
        p.affinity = nodeAffinity[node];
        p.idealProcessor.group = p.affinity.group;
        p.idealProcessor.number = 0;
        layout->workerNode[w] = u8(node);
        ++layout->nodes[node].allWorkerCount;
    }

    if (showTopology) {
        for (u32 w = 0; w < layout->workerCount; ++w) {
            const SWorkerPlacement& p = layout->workers[w];
            printf("Thread %u, node: %u, group: %u, ideal cpu: %u, mask: 0x%" PRIx64 ", filler: %u\n", w, p.node,
                   p.affinity.group, p.idealProcessor.number, p.affinity.mask, p.filler);
        }
        fflush(stdout);
    }

    for (u32 n = 0; n < nodeCount; ++n) {
        SNodeLayout& node = layout->nodes[n];
        if (node.workerCount) {
            node.workerList = static_cast<u16*>(calloc(node.workerCount, sizeof(u16)));
            if (!node.workerList) AllocationFailed();
        }
        if (node.allWorkerCount) {
            node.allWorkerList = static_cast<u16*>(calloc(node.allWorkerCount, sizeof(u16)));
            if (!node.allWorkerList) AllocationFailed();
        }
        node.workerCount = 0;
        node.allWorkerCount = 0;
    }
    for (u32 w = 0; w < layout->workerCount; ++w) {
        SNodeLayout& node = layout->nodes[layout->workers[w].node];
        if (!layout->workers[w].filler) node.workerList[node.workerCount++] = u16(w);
        node.allWorkerList[node.allWorkerCount++] = u16(w);
    }

    for (u32 n = 0; n < nodeCount; ++n) layout->nodes[n].availableMemory = platform::SysNodeFreeMemory(g_sysRoot, n);

    if (logical == 0) return 0;
    const double perProcessor = double(neuronCount) / double(logical);
    u32 running = 0;
    u32 lastUsed = usedCount ? usedNodes[usedCount - 1] : 0;
    for (u32 n = 0; n < nodeCount; ++n) {
        SNodeLayout& node = layout->nodes[n];
        node.firstNeuron = running;
        running += u32(double(node.workerCount) * perProcessor);
        node.endNeuron = std::min(running, neuronCount);
        // The rounding remainder goes to the last node that has workers; nodes after it (without
        // processors) keep an empty range.
        if (n == lastUsed) {
            node.endNeuron = neuronCount;
            running = neuronCount;
        }
    }
    return 0;
}
