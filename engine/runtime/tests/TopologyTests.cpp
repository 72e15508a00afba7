#include "runtime/ProcessSetup.h"
#include "runtime/Topology.h"

#include "varnel/VarnelLog.h"

#include "platform/SysInfo.h"

#include "SysTreeFixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using systree::Range;

void CaptureSink(void* context, const char* text, size_t length) {
    static_cast<std::string*>(context)->append(text, length);
}

// One machine, what its scan must find, and the layout it must get.
struct SLayoutCase {
    const char* name;
    systree::Machine machine;
    u32 neurons;
    u32 logical;                      ///< logical processors of the scan (or of the fallback)
    u32 cores;                        ///< cores of the scan
    u32 workers;                      ///< workerCount of the layout
    u32 nodeCount;                    ///< nodeCount of the layout
    std::vector<u32> workerNode;      ///< node of every worker
    std::map<u32, std::pair<u32, u32>> ranges;  ///< node -> [first, end)
    bool fallback = false;            ///< the count cannot be confirmed (with processor groups)
};

void PrintTo(const SLayoutCase& c, std::ostream* os) { *os << c.name; }

systree::Machine MakeMachine(std::vector<systree::Node> nodes, u32 threadsPerCore = 1) {
    systree::Machine m;
    m.nodes = std::move(nodes);
    m.threadsPerCore = threadsPerCore;
    return m;
}

std::vector<u32> Repeat(u32 node, u32 count) { return std::vector<u32>(count, node); }
std::vector<u32> Join(std::vector<u32> a, const std::vector<u32>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<SLayoutCase> LayoutCases() {
    std::vector<SLayoutCase> cases;
    cases.push_back({"OneNodeSixProcessors", MakeMachine({{0, Range(0, 6)}}), 600, 6, 6, 8, 1,
                     Repeat(0, 8), {{0, {0, 600}}}});
    cases.push_back({"TwoNodesFourAndTwo", MakeMachine({{0, Range(0, 4)}, {1, Range(4, 2)}}), 1000, 6, 6, 8, 2,
                     {0, 0, 0, 0, 1, 1, 0, 1}, {{0, {0, 666}}, {1, {666, 1000}}}});
    cases.push_back({"ThreeProcessorsTwoNodes", MakeMachine({{0, Range(0, 2)}, {1, Range(2, 1)}}), 90, 3, 3, 4, 2,
                     {0, 0, 1, 1}, {{0, {0, 60}}, {1, {60, 90}}}});
    cases.push_back({"TwoThreadsPerCore", MakeMachine({{0, Range(0, 8)}}, 2), 100, 8, 4, 8, 1, Repeat(0, 8),
                     {{0, {0, 100}}}});
    // Four threads per core count as four, not two: the scan agrees with the processor count.
    cases.push_back({"FourThreadsPerCore", MakeMachine({{0, Range(0, 8)}}, 4), 100, 8, 2, 8, 1, Repeat(0, 8),
                     {{0, {0, 100}}}});
    // Node 1 has memory but no processors: fillers go to nodes 0 and 2 only, node 1 gets no neurons.
    cases.push_back({"NodeWithoutProcessors", MakeMachine({{0, Range(0, 4)}, {1, {}}, {2, Range(4, 2)}}), 1000, 6, 6,
                     8, 3, {0, 0, 0, 0, 2, 2, 0, 2}, {{0, {0, 666}}, {1, {666, 666}}, {2, {666, 1000}}}});
    // The last node is the one without processors: the remainder stays with the node before it.
    cases.push_back({"LastNodeWithoutProcessors", MakeMachine({{0, Range(0, 3)}, {1, {}}}), 1000, 3, 3, 4, 2,
                     Repeat(0, 4), {{0, {0, 1000}}, {1, {1000, 1000}}}});
    // 130 processors: the layout holds 128 workers (8-bit worker indices), the rest stay idle.
    cases.push_back({"HundredThirtyProcessors", MakeMachine({{0, Range(0, 65)}, {1, Range(65, 65)}}), 1280000, 130,
                     130, 128, 2, Join(Repeat(0, 65), Repeat(1, 63)), {{0, {0, 650000}}, {1, {650000, 1280000}}}});
    // A processor whose core the kernel does not describe: with processor groups the count is not
    // confirmed, so the system's processor count and the placement from /sys are used.
    {
        SLayoutCase c{"UnconfirmedCount", MakeMachine({{0, Range(0, 4)}}), 40, 4, 4, 4, 1, Repeat(0, 4),
                      {{0, {0, 40}}}};
        c.machine.withoutCore = {3};
        c.fallback = true;
        cases.push_back(c);
    }
    {
        SLayoutCase c{"NoNumaInformation", MakeMachine({{0, Range(0, 5)}}), 50, 5, 5, 8, 1, Repeat(0, 8),
                      {{0, {0, 50}}}};
        c.machine.nodeDirectory = false;
        cases.push_back(c);
    }
    return cases;
}

class TopologyFixture : public ::testing::Test {
protected:
    void TearDown() override {
        SetSysRoot(nullptr);
        processInfo.groupsAvailable = savedGroups;
        showTopology = 0;
        SetLogConsoleSink(nullptr, nullptr);
        QueryCpuTopology(&processInfo.cpuSummary);
        FreeThreadLayout(&layout);
    }
    // Scans `root` (with or without processor groups) and builds the layout; returns the log text.
    std::string ScanAndBuild(const std::string& root, bool groups, u32 neurons) {
        SetSysRoot(root.c_str());
        processInfo.groupsAvailable = groups ? 1 : 0;
        std::string log;
        SetLogConsoleSink(CaptureSink, &log);
        QueryCpuTopology(&summary);
        BuildThreadLayout(0, neurons, &layout);
        SetLogConsoleSink(nullptr, nullptr);
        return log;
    }

    u8 savedGroups = processInfo.groupsAvailable;
    SCpuSummary summary{};
    SThreadLayout layout{};
};

class LayoutTable : public TopologyFixture, public ::testing::WithParamInterface<std::tuple<SLayoutCase, bool>> {};

TEST_P(LayoutTable, ScanAndLayout) {
    const SLayoutCase& c = std::get<0>(GetParam());
    const bool groups = std::get<1>(GetParam());
    systree::Tree tree(c.name, c.machine);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const std::string log = ScanAndBuild(tree.Root(), groups, c.neurons);
    const std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();

    const bool fallback = c.fallback && groups;
    // Without groups the older scan does not compare counts; it counts the cores it can see.
    const u32 expectLogical = c.fallback && !groups ? c.logical - 1 : c.logical;
    const u32 expectCores = c.fallback && !groups ? c.cores - 1 : c.cores;
    EXPECT_EQ(summary.logicalCount, expectLogical);
    EXPECT_EQ(summary.coreCount, fallback ? c.logical : expectCores);
    EXPECT_EQ(LogicalCpuTable.count, fallback ? 0u : expectLogical);
    if (fallback) {
        EXPECT_NE(out.find("Error in processor group size counting: 3!=4\nGroup: 0Reported # CPUs: 4\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(log.find("Unable to count CPUs on this system. Will use GetSystemInfo() Win32 API."),
                  std::string::npos);
    } else {
        EXPECT_EQ(log.find("Unable to count CPUs"), std::string::npos) << log;
    }
    if (c.logical > kMaxUsableWorkers) {
        EXPECT_NE(log.find("Number of Logical CPUs is 130."), std::string::npos) << log;
    }
    if (c.fallback && !groups) return;  // a different machine as far as the older scan can tell

    const u32 used = std::min(c.logical, kMaxUsableWorkers);
    ASSERT_EQ(layout.logicalCount, used);
    ASSERT_EQ(layout.workerCount, c.workers);
    EXPECT_EQ(layout.fillerCount, c.workers - used);
    EXPECT_EQ(layout.nodeCount, c.nodeCount);
    EXPECT_EQ(layout.process, platform::CurrentProcessId());

    std::map<u32, u32> own, all;
    for (u32 w = 0; w < layout.workerCount; ++w) {
        const SWorkerPlacement& p = layout.workers[w];
        SCOPED_TRACE("worker " + std::to_string(w));
        EXPECT_EQ(p.node, c.workerNode[w]);
        EXPECT_EQ(layout.workerNode[w], c.workerNode[w]);
        EXPECT_EQ(p.filler, w >= used ? 1 : 0);
        EXPECT_EQ(p.cpuIndex, w >= used ? 0u : w);
        EXPECT_NE(p.affinity.mask, 0u);
        if (w < used) {
            // The worker's own processor lies in its node's set.
            EXPECT_EQ(p.idealProcessor.group, w / 64);
            EXPECT_EQ(p.idealProcessor.number, w % 64);
            EXPECT_EQ(p.affinity.group, w / 64);
            EXPECT_TRUE(p.affinity.mask & (u64(1) << (w % 64)));
            ++own[p.node];
        } else {
            EXPECT_EQ(p.idealProcessor.number, 0);
        }
        ++all[p.node];
    }
    for (u32 n = 0; n < layout.nodeCount; ++n) {
        SCOPED_TRACE("node " + std::to_string(n));
        const SNodeLayout& node = layout.nodes[n];
        EXPECT_EQ(node.workerCount, own[n]);
        EXPECT_EQ(node.allWorkerCount, all[n]);
        for (u32 i = 0; i < node.workerCount; ++i) EXPECT_EQ(layout.workers[node.workerList[i]].filler, 0);
        for (u32 i = 1; i < node.allWorkerCount; ++i) EXPECT_LT(node.allWorkerList[i - 1], node.allWorkerList[i]);
        if (node.allWorkerCount == 0) {
            EXPECT_EQ(node.workerList, nullptr);
            EXPECT_EQ(node.allWorkerList, nullptr);
        }
        auto range = c.ranges.find(n);
        ASSERT_NE(range, c.ranges.end());
        EXPECT_EQ(node.firstNeuron, range->second.first);
        EXPECT_EQ(node.endNeuron, range->second.second);
        const systree::Node* described = nullptr;
        for (const auto& d : c.machine.nodes)
            if (d.node == n) described = &d;
        if (described && c.machine.nodeDirectory) {
            EXPECT_EQ(node.availableMemory, described->freeKb * 1024);
        }
    }
}

std::string CaseName(const ::testing::TestParamInfo<LayoutTable::ParamType>& info) {
    return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Groups" : "NoGroups");
}

INSTANTIATE_TEST_SUITE_P(Machines, LayoutTable, ::testing::Combine(::testing::ValuesIn(LayoutCases()), ::testing::Bool()),
                         CaseName);

TEST_F(TopologyFixture, GroupTableOfAMachineBeyondSixtyFourProcessors) {
    systree::Tree tree("groups", MakeMachine({{0, Range(0, 65)}, {1, Range(65, 65)}}));
    ScanAndBuild(tree.Root(), true, 1000);
    ASSERT_EQ(LogicalCpuTable.count, 130u);
    struct Entry {
        u32 index, node, group, number;
        u64 mask;
    };
    const Entry expect[] = {
        {0, 0, 0, 0, ~u64(0)},              // node 0 holds all of group 0
        {64, 0, 1, 0, 0x1},                 // and processor 64 of group 1
        {65, 1, 1, 1, ~u64(0) << 1},        // node 1: the rest of group 1
        {129, 1, 2, 1, 0x3},                // and processors 128, 129 in group 2
    };
    for (const Entry& e : expect) {
        const SLogicalCpu& c = LogicalCpuTable.entries[e.index];
        SCOPED_TRACE(e.index);
        EXPECT_EQ(c.index, e.index);
        EXPECT_EQ(c.index2, e.index);
        EXPECT_EQ(c.node, e.node);
        EXPECT_EQ(c.node2, e.node);
        EXPECT_EQ(c.affinity.group, e.group);
        EXPECT_EQ(c.affinity.mask, e.mask);
        EXPECT_EQ(c.processorNumber.group, e.group);
        EXPECT_EQ(c.processorNumber.number, e.number);
    }
    EXPECT_EQ(layout.workers[127].affinity.group, 1);
    EXPECT_EQ(layout.workers[127].idealProcessor.number, 63);
}

// Without the group functions the older scan fills only the index and node fields.
TEST_F(TopologyFixture, TableWithoutGroupsHoldsIndexAndNodeOnly) {
    systree::Tree tree("nogroups", MakeMachine({{0, Range(0, 2)}, {1, Range(2, 2)}}));
    ScanAndBuild(tree.Root(), false, 10);
    ASSERT_EQ(LogicalCpuTable.count, 4u);
    const SLogicalCpu& c = LogicalCpuTable.entries[3];
    EXPECT_EQ(c.index, 3u);
    EXPECT_EQ(c.index2, 3u);
    EXPECT_EQ(c.node, 1u);
    EXPECT_EQ(c.node2, 1u);
    EXPECT_EQ(c.affinity.mask, 0u);
    EXPECT_EQ(c.processorNumber.number, 0);
    EXPECT_EQ(layout.workers[3].affinity.mask, 0xCu);  // placed from /sys all the same
}

TEST_F(TopologyFixture, UnreadableTreeFallsBackToTheSystemCount) {
    testing::internal::CaptureStderr();
    const std::string log = ScanAndBuild("/nonexistent-brenmoor-sys", true, 100);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Error in Windows function 'GetLogicalProcessorInformationEx': \n"), std::string::npos);
    EXPECT_NE(log.find("Unable to count CPUs on this system."), std::string::npos);
    const u32 n = platform::OnlineProcessorCount();
    EXPECT_EQ(summary.logicalCount, n);
    EXPECT_EQ(summary.coreCount, n);
    EXPECT_EQ(summary.highestNode, 0u);
    EXPECT_EQ(LogicalCpuTable.count, 0u);
    EXPECT_EQ(layout.logicalCount, std::min(n, kMaxUsableWorkers));
    EXPECT_EQ(layout.nodeCount, 1u);
    EXPECT_EQ(layout.workers[0].affinity.mask, ~u64(0));
    EXPECT_EQ(layout.nodes[0].firstNeuron, 0u);
    EXPECT_EQ(layout.nodes[0].endNeuron, 100u);
}

TEST_F(TopologyFixture, TopologySwitchPrintsEveryWorker) {
    systree::Tree tree("print", MakeMachine({{0, Range(0, 6)}}));
    showTopology = 1;
    testing::internal::CaptureStdout();
    ScanAndBuild(tree.Root(), true, 60);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Thread 0, node: 0, group: 0, ideal cpu: 0, mask: 0x3f, filler: 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Thread 7, node: 0, group: 0, ideal cpu: 0, mask: 0x3f, filler: 1\n"), std::string::npos) << out;
}

// The count a user asks for is the count laid out: fewer workers than processors spread over the
// nodes in proportion to their processors, one per core before a core's second; more than the
// processors are fillers; 0 is one per processor; the layout holds at most kMaxUsableWorkers.
TEST_F(TopologyFixture, TheWorkerCountAskedForIsLaidOut) {
    // Two nodes of six and two processors, two threads per core (cores {0,1}, {2,3}, ...).
    systree::Tree tree("asked", MakeMachine({{0, Range(0, 6)}, {1, Range(6, 2)}}, 2));
    struct SCase {
        u32 asked;
        u32 own, entries;                 ///< workers with a processor, layout entries
        std::vector<u32> processors;      ///< the own workers' processors
        std::vector<u32> ownPerNode;      ///< their count per node
    } cases[] = {
        {0, 8, 8, {0, 1, 2, 3, 4, 5, 6, 7}, {6, 2}},
        {8, 8, 8, {0, 1, 2, 3, 4, 5, 6, 7}, {6, 2}},
        {4, 4, 4, {0, 2, 4, 6}, {3, 1}},  // the first of each core, 3 : 1 as the nodes' processors
        // 2.25 : 0.75 of three: the whole parts give 2 and 0, the larger remainder node 1's third.
        {3, 3, 4, {0, 2, 6}, {2, 1}},
        {2, 2, 2, {0, 2}, {2, 0}},  // 1.5 : 0.5, equal remainders: the first node first
        {12, 8, 16, {0, 1, 2, 3, 4, 5, 6, 7}, {6, 2}},  // 8 with a processor of their own, 8 fillers
        {1000, 8, kMaxUsableWorkers, {0, 1, 2, 3, 4, 5, 6, 7}, {6, 2}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE("asked " + std::to_string(c.asked));
        ScanAndBuild(tree.Root(), true, 800);
        BuildThreadLayout(c.asked, 800, &layout);
        EXPECT_EQ(ValidWorkerCount(c.asked), c.asked == 0 ? 8u : std::min(c.asked, kMaxUsableWorkers));
        ASSERT_EQ(layout.logicalCount, c.own);
        ASSERT_EQ(layout.workerCount, c.entries);
        EXPECT_EQ(layout.fillerCount, c.entries - c.own);
        std::vector<u32> processors;
        for (u32 w = 0; w < c.own; ++w) {
            EXPECT_EQ(layout.workers[w].filler, 0);
            processors.push_back(layout.workers[w].cpuIndex);
            EXPECT_EQ(layout.workers[w].idealProcessor.number, layout.workers[w].cpuIndex);
        }
        EXPECT_EQ(processors, c.processors);
        for (u32 w = c.own; w < c.entries; ++w) EXPECT_EQ(layout.workers[w].filler, 1) << w;
        for (u32 n = 0; n < 2; ++n) EXPECT_EQ(layout.nodes[n].workerCount, c.ownPerNode[n]) << "node " << n;
        // The neurons follow the workers with a processor: all on node 0 when node 1 has none.
        EXPECT_EQ(layout.nodes[0].endNeuron, c.ownPerNode[1] == 0 ? 800u : u32(c.ownPerNode[0] * (800.0 / c.own)));
        EXPECT_EQ(layout.nodes[1].endNeuron, 800u);
    }
}

TEST_F(TopologyFixture, FreeingTwiceAndNullAreHarmless) {
    systree::Tree tree("free", MakeMachine({{0, Range(0, 2)}}));
    ScanAndBuild(tree.Root(), true, 10);
    EXPECT_NE(layout.nodes[0].workerList, nullptr);
    FreeThreadLayout(&layout);
    EXPECT_EQ(layout.nodes[0].workerList, nullptr);
    EXPECT_EQ(layout.nodes[0].allWorkerList, nullptr);
    FreeThreadLayout(&layout);
    FreeThreadLayout(nullptr);
    EXPECT_EQ(BuildThreadLayout(0, 10, nullptr), 0u);
    // A second build over a used layout starts from clean counts.
    BuildThreadLayout(0, 10, &layout);
    BuildThreadLayout(0, 10, &layout);
    EXPECT_EQ(layout.nodes[0].workerCount, 2);
    EXPECT_EQ(layout.nodes[0].allWorkerCount, 2);
}

// This machine as /sys describes it agrees with lscpu.
TEST_F(TopologyFixture, ThisMachineAgreesWithLscpu) {
    FILE* p = popen("lscpu -p=CPU,CORE,NODE 2>/dev/null", "r");
    if (!p) GTEST_SKIP() << "lscpu cannot be run";
    std::vector<std::tuple<u32, u32, u32>> rows;
    char line[256];
    while (fgets(line, sizeof line, p)) {
        if (line[0] == '#') continue;
        unsigned cpu = 0, core = 0, node = 0;
        const int n = sscanf(line, "%u,%u,%u", &cpu, &core, &node);
        if (n >= 2) rows.emplace_back(cpu, core, n == 3 ? node : 0);
    }
    if (pclose(p) != 0 || rows.empty()) GTEST_SKIP() << "lscpu gave no answer";

    SetSysRoot(nullptr);
    processInfo.groupsAvailable = savedGroups;
    QueryCpuTopology(&summary);
    std::set<u32> cores;
    for (const auto& r : rows) cores.insert(std::get<1>(r));
    EXPECT_EQ(summary.logicalCount, rows.size());
    EXPECT_EQ(summary.coreCount, cores.size());
    ASSERT_EQ(LogicalCpuTable.count, rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const SLogicalCpu& e = LogicalCpuTable.entries[i];
        EXPECT_EQ(e.index, i);
        EXPECT_EQ(e.node, std::get<2>(rows[i])) << "cpu " << std::get<0>(rows[i]);
        if (processInfo.groupsAvailable) {
            EXPECT_EQ(u32(e.processorNumber.group) * 64 + e.processorNumber.number, std::get<0>(rows[i]));
        }
    }
}

}  // namespace
