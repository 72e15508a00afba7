/*
 * Checks the readers of processor lists, memory figures, display adapters and processor times.
 * Literal strings pin down the parsing rules, while a temporary tree built by systree::Tree stands
 * in for /sys wherever a function takes a root path. A few calls read the running machine instead,
 * so they assert only loose bounds that hold on any host.
 */
#include "platform/SysInfo.h"

#include "SysTreeFixture.h"

#include <gtest/gtest.h>

namespace {

TEST(SysInfo, ParsesProcessorLists) {
    struct Case {
        const char* text;
        bool ok;
        std::vector<uint32_t> list;
    };
    // An empty list is valid, since a memory-only node has one. Order in the text is free but the
    // result is ascending: "5,1-2" gives 1, 2, 5. The last case must be refused, not expanded into
    // a hundred million entries.
    const Case cases[] = {
        {"0", true, {0}},
        {"0-3\n", true, {0, 1, 2, 3}},
        {"0-1,4,6-7", true, {0, 1, 4, 6, 7}},
        {"", true, {}},
        {"\n", true, {}},
        {"5,1-2", true, {1, 2, 5}},
        {"3-1", false, {}},
        {"1,,2", false, {}},
        {"a-b", false, {}},
        {"1-", false, {}},
        {"0-99999999", false, {}},
    };
    for (const Case& c : cases) {
        // The stale 42 shows that a successful parse replaces the old contents, even with an empty
        // list.
        std::vector<uint32_t> out{42};
        EXPECT_EQ(platform::ParseCpuList(c.text, &out), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(out, c.list) << c.text;
        }
    }
}

TEST(SysInfo, ReadsAnInjectedTree) {
    systree::Machine m;
    m.nodes = {{0, {0, 1, 2, 3}, 2048}, {1, {}, 4096}, {2, {4, 5}, 8}};
    // Pairs the processors within each node as {0,1}, {2,3} and {4,5}, so processor 2 has the
    // siblings 2 and 3.
    m.threadsPerCore = 2;
    systree::Tree tree("read", m);
    platform::SysTopology topo;
    std::string error;
    ASSERT_TRUE(platform::ReadSysTopology(tree.Root(), &topo, &error)) << error;
    ASSERT_EQ(topo.cpus.size(), 6u);
    EXPECT_EQ(topo.cpus[2].coreSiblings, (std::vector<uint32_t>{2, 3}));
    EXPECT_EQ(topo.cpus[4].node, 2);
    ASSERT_EQ(topo.nodes.size(), 3u);
    EXPECT_TRUE(topo.nodes[1].cpus.empty());
    EXPECT_EQ(platform::SysHighestNode(tree.Root()), 2);
    EXPECT_EQ(platform::SysOnlineCpuCount(tree.Root()), 6u);
    // meminfo counts in kB and the result is in bytes. A node that does not exist, such as 9,
    // reads as 0.
    EXPECT_EQ(platform::SysNodeFreeMemory(tree.Root(), 1), 4096u * 1024u);
    EXPECT_EQ(platform::SysNodeFreeMemory(tree.Root(), 9), 0u);

    EXPECT_FALSE(platform::ReadSysTopology(tree.Root() + "/missing", &topo, &error));
    // -1 keeps "no node found" apart from a machine whose highest node is 0.
    EXPECT_EQ(platform::SysHighestNode(tree.Root() + "/missing"), -1);
}

TEST(SysInfo, DisplayAdaptersAndMachineFacts) {
    systree::Machine m;
    m.nodes = {{0, {0}}};
    m.adapters = {{0x10de, false}, {0x8086, true}};
    systree::Tree tree("drm", m);
    auto adapters = platform::ReadDisplayAdapters(tree.Root());
    // The tree also holds a connector directory beside each card, such as card0-HDMI-A-1, which
    // must not be counted as an adapter.
    ASSERT_EQ(adapters.size(), 2u);
    EXPECT_EQ(adapters[0].vendor, 0x10deu);
    EXPECT_FALSE(adapters[0].primary);
    EXPECT_EQ(adapters[1].vendor, 0x8086u);
    EXPECT_TRUE(adapters[1].primary);

    EXPECT_EQ(platform::ParseHugePageSize("MemTotal: 1 kB\nHugepagesize:       2048 kB\n"), 2097152u);
    EXPECT_EQ(platform::ParseHugePageSize("MemTotal: 1 kB\n"), 0u);
    // Adds MemAvailable and SwapFree, 3 + 2 = 5 kB; the two totals do not count.
    EXPECT_EQ(platform::ParseAvailableCommit("MemTotal: 9 kB\nMemAvailable:  3 kB\nSwapTotal: 8 kB\nSwapFree: 2 kB\n"),
              5u * 1024u);
    EXPECT_EQ(platform::ParseAvailableCommit("MemTotal: 9 kB\n"), 0u);
    EXPECT_GT(platform::AvailableCommitMemory(), 0u);
    EXPECT_FALSE(platform::ComputerName(511).empty());
    EXPECT_LE(platform::ComputerName(3).size(), 3u);
    // Both start with values that success has to overwrite. The returned answer is ignored because
    // it depends on the host.
    int error = -1;
    const char* failed = "x";
    platform::LockMemoryAllowed(&error, &failed);
    EXPECT_EQ(failed, nullptr);  // both queries work for any process
    EXPECT_EQ(error, 0);
    EXPECT_GE(platform::OnlineProcessorCount(), 1u);
}

}  // namespace

TEST(SysInfo, ProcessorTimesAndTheHostsShare) {
    platform::CpuTimes t;
    ASSERT_TRUE(platform::ParseCpuTimes("cpu  100 5 20 900 10 3 2 40 0 0\ncpu0 50 2 10 450 5 1 1 20 0 0\n", &t));
    // Busy is 100 + 5 + 20 + 3 + 2, without the 40 stolen; idle is 900 + 10.
    EXPECT_EQ(t.busy, 130u);
    EXPECT_EQ(t.idle, 910u);
    EXPECT_EQ(t.steal, 40u);
    // An older kernel's four fields: no steal column, counted as none.
    ASSERT_TRUE(platform::ParseCpuTimes("cpu 7 0 3 50\n", &t));
    EXPECT_EQ(t.busy, 10u);
    // t still held 40 from the parse before, so a missing column must reset the field.
    EXPECT_EQ(t.steal, 0u);
    for (const char* bad : {"", "cpu0 1 2 3 4\n", "cpu 1 2 3\n", "cpu 1 2 x 4\n", "cpu 1 -2 3 4\n",
                            "cpu 99999999999999999999999 1 1 1\n", "intr 5 6 7 8\n"})
        EXPECT_FALSE(platform::ParseCpuTimes(bad, &t)) << '"' << bad << '"';

    platform::CpuTimes a, b;
    a.busy = 1000, a.steal = 100;
    b.busy = 1300, b.steal = 200;
    // Stolen time over busy plus stolen time: 100 / (300 + 100). With no time between the readings
    // there is no share, hence -1 below.
    EXPECT_DOUBLE_EQ(platform::StealShare(a, b), 0.25);
    EXPECT_DOUBLE_EQ(platform::StealShare(a, a), -1.0);
    // Counters that went backwards (another reading's) give no negative time.
    EXPECT_DOUBLE_EQ(platform::StealShare(b, a), -1.0);

    ASSERT_TRUE(platform::ReadCpuTimes(&t));
    EXPECT_GT(t.busy + t.idle, 0u);
}
