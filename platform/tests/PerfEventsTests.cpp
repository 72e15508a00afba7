// The hardware counters through the kernel's performance events: the refusals said plainly, and
// the counters, the memory controllers and the energy files read from a system tree of the test.
#include "platform/PerfEvents.h"

#include <gtest/gtest.h>

#include <linux/perf_event.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace fs = std::filesystem;

namespace {

// One successful call of FakeOpen, kept in call order so that a test can check which process and
// processor a counter was opened for. Refused calls leave no entry.
struct SOpened {
    uint32_t type;
    uint64_t config;
    int pid, cpu;
};
std::vector<SOpened> opened;
// The key holds the event type in its upper 32 bits and the config in the lower ones.
// PERF_TYPE_HARDWARE is 0, so the plain PERF_COUNT_HW_ constants serve as keys for the core
// counters.
std::map<uint64_t, uint64_t> valueOfConfig;  // config -> value the fake counter holds
// The errno FakeOpen fails with; 0 lets it succeed.
int refuseWith = 0;

// A file holding the three words a counter read gives: value, time enabled, time running.
int FakeCounter(uint64_t value, uint64_t enabled, uint64_t running) {
    // The write leaves the file offset at 24, behind the three words, so a plain read of this
    // descriptor would meet the end of the file. The values are seen by a read positioned at
    // offset 0.
    const int fd = memfd_create("counter", 0);
    const uint64_t words[3] = {value, enabled, running};
    if (write(fd, words, sizeof words) != ssize_t(sizeof words)) return -1;
    return fd;
}

// Stands in for the kernel's open call and keeps its convention of -1 with errno set. A config
// without an entry in valueOfConfig counts 0. Hardware events report 5 running of 10 enabled, as
// if they had shared the counter with others, so the reader has to double them; other types ran
// the whole time and stay unscaled.
int FakeOpen(uint32_t type, uint64_t config, int pid, int cpu, bool) {
    if (refuseWith) {
        errno = refuseWith;
        return -1;
    }
    opened.push_back({type, config, pid, cpu});
    const auto it = valueOfConfig.find(config + (uint64_t(type) << 32));
    return FakeCounter(it == valueOfConfig.end() ? 0 : it->second, 10, type == PERF_TYPE_HARDWARE ? 5 : 10);
}

class PerfEventsTest : public ::testing::Test {
protected:
    // The roots, the opener and the three variables above outlive a test, so each one is set
    // afresh here. The process id in the folder name keeps test processes running side by side
    // apart.
    void SetUp() override {
        root = fs::temp_directory_path() / ("brenmoor-perf-" + std::to_string(getpid()));
        fs::remove_all(root);
        Write("proc/sys/kernel/perf_event_paranoid", "2");
        platform::PerfCounters::SetRoots((root / "sys").string(), (root / "proc").string());
        platform::PerfCounters::SetOpenFunction(&FakeOpen);
        opened.clear();
        valueOfConfig.clear();
        refuseWith = 0;
    }
    // TheRealMachineEitherCountsOrSaysWhy has no fixture and works with the opener and roots left
    // here, so both must be put back.
    void TearDown() override {
        platform::PerfCounters::SetOpenFunction(nullptr);
        platform::PerfCounters::SetRoots("/sys", "/proc");
        fs::remove_all(root);
    }
    // Adds the newline that kernel files end with, so the parsers under test have to cope with it.
    void Write(const std::string& file, const std::string& text) {
        fs::create_directories((root / file).parent_path());
        std::ofstream(root / file) << text << "\n";
    }
    fs::path root;
};

TEST_F(PerfEventsTest, RefusalsAreSaidPlainly) {
    const struct {
        int error;
        const char* says;
    } cases[] = {{EACCES, "perf_event_paranoid is 2"}, {EPERM, "perf_event_paranoid is 2"},
                 {ENOENT, "offers no hardware counters"}, {EOPNOTSUPP, "offers no hardware counters"}};
    // The permission errors must quote the level from the test's own proc tree, the "2" written in
    // SetUp. Read is called after the failed Open on purpose: it must give zeros.
    for (const auto& c : cases) {
        refuseWith = c.error;
        platform::PerfCounters counters;
        EXPECT_FALSE(counters.Open());
        EXPECT_FALSE(counters.CoreCountersOpen());
        EXPECT_NE(counters.Reason().find(c.says), std::string::npos) << counters.Reason();
        const platform::PerfSample s = counters.Read();
        EXPECT_EQ(s.instructions, 0u);
    }
}

TEST_F(PerfEventsTest, CountersControllersAndEnergyOfAMachineThatHasThem) {
    valueOfConfig[PERF_COUNT_HW_INSTRUCTIONS] = 1000;
    valueOfConfig[PERF_COUNT_HW_CPU_CYCLES] = 2000;
    valueOfConfig[PERF_COUNT_HW_REF_CPU_CYCLES] = 1500;
    // Two memory controllers of one processor, their events placed by the format files.
    for (const char* imc : {"uncore_imc_0", "uncore_imc_1"}) {
        const std::string d = std::string("sys/bus/event_source/devices/") + imc;
        Write(d + "/type", "17");
        Write(d + "/cpumask", "3");
        // The format files say where each field goes: event in bits 0-7, umask in bits 8-15. So
        // event=0x04,umask=0x03 becomes 0x04 + (0x03 << 8) = 0x0304, and the write event with
        // umask 0x0c becomes 0x0c04, the keys used below.
        Write(d + "/format/event", "config:0-7");
        Write(d + "/format/umask", "config:8-15");
        Write(d + "/events/cas_count_read", "event=0x04,umask=0x03");
        Write(d + "/events/cas_count_read.scale", "6.103515625e-5");
        Write(d + "/events/cas_count_read.unit", "MiB");
        Write(d + "/events/cas_count_write", "event=0x04,umask=0x0c");
        Write(d + "/events/cas_count_write.scale", "6.103515625e-5");
        Write(d + "/events/cas_count_write.unit", "MiB");
    }
    Write("sys/bus/event_source/devices/cpu/type", "4");  // not a memory controller
    valueOfConfig[0x0304 + (uint64_t(17) << 32)] = 100;   // lines read
    valueOfConfig[0x0c04 + (uint64_t(17) << 32)] = 50;    // lines written
    Write("sys/class/powercap/intel-rapl:0/name", "package-0");
    Write("sys/class/powercap/intel-rapl:0/energy_uj", "123456");
    Write("sys/class/powercap/intel-rapl:0/intel-rapl:0:1/name", "dram");
    Write("sys/class/powercap/intel-rapl:0/intel-rapl:0:1/energy_uj", "789");
    // A domain that is neither package nor dram: its 5 must not turn up in either energy list,
    // which hold one entry each.
    Write("sys/class/powercap/intel-rapl:0/intel-rapl:0:0/name", "core");
    Write("sys/class/powercap/intel-rapl:0/intel-rapl:0:0/energy_uj", "5");

    platform::PerfCounters counters;
    ASSERT_TRUE(counters.Open()) << counters.Reason();
    EXPECT_TRUE(counters.Reason().empty());
    EXPECT_TRUE(counters.MemoryCountersOpen());
    EXPECT_EQ(counters.EnergyPackages(), 1u);
    const platform::PerfSample s = counters.Read();
    // Counted for half the enabled time: scaled to the whole.
    EXPECT_EQ(s.instructions, 2000u);
    // 2000 x 10 / 5 = 4000, and 1500 becomes 3000 in the same way.
    EXPECT_EQ(s.cycles, 4000u);
    EXPECT_EQ(s.refCycles, 3000u);
    EXPECT_EQ(s.timeEnabledNs, 10u);
    // 64-byte lines: 6.103515625e-5 MiB each, two controllers.
    EXPECT_DOUBLE_EQ(s.imcReadBytes, 2 * 100 * 64.0);
    EXPECT_DOUBLE_EQ(s.imcWriteBytes, 2 * 50 * 64.0);
    ASSERT_EQ(s.packageEnergyUj.size(), 1u);
    EXPECT_EQ(s.packageEnergyUj[0], 123456u);
    ASSERT_EQ(s.dramEnergyUj.size(), 1u);
    EXPECT_EQ(s.dramEnergyUj[0], 789u);
    // The process's counters for this process on any processor; the controllers' on their cpu.
    ASSERT_GE(opened.size(), 7u);
    // Seven are three core counters plus a read and a write counter on each of two controllers.
    // The order matters here: core counters are opened first, controllers last, on processor 3
    // from their cpumask.
    EXPECT_EQ(opened[0].pid, 0);
    EXPECT_EQ(opened[0].cpu, -1);
    EXPECT_EQ(opened.back().pid, -1);
    EXPECT_EQ(opened.back().cpu, 3);
}

TEST(PerfEvents, TheRealMachineEitherCountsOrSaysWhy) {
    platform::PerfCounters counters;
    if (counters.Open()) {
        // Volatile keeps the loop from being optimized away; each of the 100000 rounds takes
        // several instructions, so the bound below is a low one.
        volatile double x = 1;
        for (int i = 0; i < 100000; ++i) x = x * 1.000001;
        const platform::PerfSample s = counters.Read();
        EXPECT_GT(s.instructions, 100000u);
        EXPECT_GT(s.cycles, 0u);
    } else {
        EXPECT_FALSE(counters.Reason().empty());
    }
}

}  // namespace
