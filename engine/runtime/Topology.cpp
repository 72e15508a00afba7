#include "runtime/Topology.h"

#include "runtime/ProcessSetup.h"

#include "varnel/VarnelLog.h"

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
    fputs("malloc() error!\n", stderr);
    exit(-1);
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

u32 BuildThreadLayout(u32 /*reserved*/, u32 neuronCount, SThreadLayout* layout) {
    if (!layout) return 0;
    FreeThreadLayout(layout);
    memset(layout, 0, sizeof *layout);
    layout->process = platform::CurrentProcessId();

    u32 logical = g_logicalCount;
    if (logical > kMaxUsableWorkers) {
        // Worker indices are 8 bits wide and the tables hold 256 entries: a larger count would
        // wrap indices and overrun the tables once rounded up to a power of two.
        LogMessage(LogWarning, 0,
                   "Number of Logical CPUs is %u. Brenmoor can only use %u Logical CPUs; the others stay idle.",
                   logical, kMaxUsableWorkers);
        logical = kMaxUsableWorkers;
    }
    layout->logicalCount = logical;
    layout->workerCount = logical ? std::bit_ceil(logical) : 0;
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
    const bool useGroups = processInfo.groupsAvailable && LogicalCpuTable.count >= logical;
    platform::SysTopology topo;
    std::string error;
    const bool haveTopo = useGroups ? false : platform::ReadSysTopology(g_sysRoot, &topo, &error);
    std::vector<SNodeRecord> records;
    if (haveTopo) records = NodeRecords(topo);

    // Processors of their own first; the nodes that receive them are the only ones fillers may use.
    bool nodeUsed[kMaxLayoutNodes] = {};
    SGroupAffinity nodeAffinity[kMaxLayoutNodes] = {};
    for (u32 w = 0; w < logical; ++w) {
        SWorkerPlacement& p = layout->workers[w];
        u32 node = 0;
        if (useGroups) {
            const SLogicalCpu& e = LogicalCpuTable.entries[w];
            node = e.node;
            p.affinity = e.affinity;
            p.idealProcessor = e.processorNumber;
        } else if (haveTopo && w < topo.cpus.size()) {
            const platform::SysCpu& c = topo.cpus[w];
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
            p.affinity.group = u16(GroupOf(w));
            p.idealProcessor.group = u16(GroupOf(w));
            p.idealProcessor.number = u8(w % 64);
        }
        if (node >= nodeCount) node %= nodeCount;
        p.node = u16(node);
        p.cpuIndex = w;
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
