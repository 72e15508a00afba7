// The speed measurement of a running simulation: the performance counter's samples, and the
// hardware counters through the kernel's performance events (refused, and on counters of the
// test's own).
#include "LogCapture.h"
#include "SimulationBlock.h"
#include "compute/tests/RunStateBlock.h"
#include "compute/HardwareCounters.h"
#include "compute/PerfCounter.h"

#include "platform/PerfEvents.h"

#include <gtest/gtest.h>

#include <linux/perf_event.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

namespace {

// ---- Performance counter -------------------------------------------------------------------

TEST(PerfCounter, RealTimeFactorAndBandwidthEstimate) {
    EXPECT_FLOAT_EQ(RealTimeFactor(200, 200, 1.0f), 1.0f);  // real time at 1 ms steps
    EXPECT_FLOAT_EQ(RealTimeFactor(400, 200, 0.5f), 1.0f);
    EXPECT_FLOAT_EQ(RealTimeFactor(100, 0, 1.0f), 0.0f);
    // 48 bytes per compartment update and 12 + 16 per synapse, GiB, scaled by elapsed / 1000 x 32.
    const double A = 3.0e8, B = 2.0e6;
    const double expected = (48.0 * B + 28.0 * A) / 1073741824.0 * 0.2 * 32.0;
    EXPECT_NEAR(EstimatedBandwidth(u64(A), u64(B), 200), expected, expected * 1e-6);
}

TEST(PerfCounter, SamplesOfARunPauseAndResume) {
    SRunStateBlock s;
    CPerfCounter counter(&s.b, false);
    s.Running(true);
    s.b.stepCounter = 0;
    counter.Sample(1000);  // references only
    EXPECT_EQ(counter.Snapshot().SpeedSampleCount, 0u);

    s.b.stepCounter = 200;
    s.b.cumulativeAxonTerminals = 1000000;
    s.b.cumulativeTotalC = 10000;
    counter.Sample(1200);
    SPerfCounterStats st = counter.Snapshot();
    EXPECT_EQ(st.SpeedSampleCount, 1u);
    EXPECT_FLOAT_EQ(st.Speed, 1.0f);
    EXPECT_FLOAT_EQ(st.AvgSpeed, 1.0f);
    EXPECT_FLOAT_EQ(st.EstimatedBandwidth, EstimatedBandwidth(1000000, 10000, 200));
    EXPECT_EQ(s.b.cumulativeAxonTerminals, 0u);  // taken and reset
    EXPECT_EQ(s.b.cumulativeTotalC, 0u);

    counter.Sample(1400);  // no step completed: the last speed counts again
    st = counter.Snapshot();
    EXPECT_EQ(st.SpeedSampleCount, 2u);
    EXPECT_FLOAT_EQ(st.AvgSpeed, 1.0f);

    s.b.stepCounter = 300;
    counter.Sample(1600);  // 100 steps since the last sample that saw one: 400 ms
    st = counter.Snapshot();
    EXPECT_FLOAT_EQ(st.Speed, 0.25f);
    EXPECT_FLOAT_EQ(st.AvgSpeed, 2.25f / 3.0f);

    s.Running(false);  // paused: the speed statistics stand
    s.b.stepCounter = 900;
    counter.Sample(1800);
    EXPECT_EQ(counter.Snapshot().SpeedSampleCount, 3u);
    s.Running(true);
    counter.Sample(2000);  // new references, the last speed once more
    st = counter.Snapshot();
    EXPECT_EQ(st.SpeedSampleCount, 4u);
    EXPECT_FLOAT_EQ(st.Speed, 0.25f);

    // Frames: the rate from the frame count between samples, the average frame time.
    counter.CountFrame(1.0e6);
    counter.CountFrame(3.0e6);
    s.b.stepCounter = 1000;
    counter.Sample(2200);
    st = counter.Snapshot();
    EXPECT_EQ(st.FrameCount, 2u);
    EXPECT_DOUBLE_EQ(st.AvgFrameCycles, 2.0e6);
    EXPECT_FLOAT_EQ(st.Fps, 10.0f);  // 2 frames in the 200 ms since the references
}

TEST(PerfCounter, ItsThreadStopsWithIt) {
    SRunStateBlock s;
    auto* counter = new CPerfCounter(&s.b);
    s.Running(true);
    delete counter;  // returns at once: the thread sleeps on its stop signal
    SUCCEED();
}

// ---- Hardware counters ---------------------------------------------------------------------

int FakeCounter(uint64_t value) {
    const int fd = memfd_create("counter", 0);
    const uint64_t words[3] = {value, 10, 10};
    if (write(fd, words, sizeof words) != ssize_t(sizeof words)) return -1;
    return fd;
}

class HardwareCounters : public LogCaptureTest {};

TEST_F(HardwareCounters, RefusedCountersAreSaidPlainlyOnce) {
    platform::PerfCounters::SetOpenFunction([](uint32_t, uint64_t, int, int, bool) {
        errno = EACCES;
        return -1;
    });
    ForgetPmuAnswer();
    EXPECT_FALSE(LoadPmuDriver());
    EXPECT_FALSE(PmuDriverReady());
    EXPECT_NE(log.find("PMU: Hardware performance measurement will NOT be available."), std::string::npos)
        << log;
    EXPECT_NE(log.find("perf_event_paranoid"), std::string::npos) << log;
    log.clear();
    EXPECT_FALSE(LoadPmuDriver());
    EXPECT_TRUE(log.empty()) << log;  // once per process
    CIntelPmu pmu;
    EXPECT_FALSE(pmu.Initialised());
    EXPECT_FALSE(pmu.MemoryMetricsAvailable());
    platform::PerfCounters::SetOpenFunction(nullptr);
}

TEST_F(HardwareCounters, CountersThatCountGiveTheirRates) {
    platform::PerfCounters::SetOpenFunction([](uint32_t type, uint64_t config, int, int, bool) {
        if (type != PERF_TYPE_HARDWARE) {
            errno = ENOENT;
            return -1;
        }
        return FakeCounter(config + 1);
    });
    ForgetPmuAnswer();
    ASSERT_TRUE(LoadPmuDriver());
    EXPECT_NE(log.find("PMU: Using the kernel's performance events"), std::string::npos) << log;
    {
        CIntelPmu pmu;
        EXPECT_TRUE(pmu.Initialised());
        EXPECT_NE(log.find("PMU: Detected Intel(r) CPU(s):"), std::string::npos) << log;
        pmu.Shutdown();
        EXPECT_FALSE(pmu.Initialised());
    }
    platform::PerfCounters::SetOpenFunction(nullptr);
    ForgetPmuAnswer();
}

TEST(PmuMetrics, OfTwoReadings) {
    SPmuMachine m{62, 2, 16, 2, 2000000000ull, "test"};
    platform::PerfSample a, b;
    a.instructions = 1000;
    b.instructions = 1000 + 4000000000ull;
    a.cycles = 0;
    b.cycles = 2000000000ull;
    b.refCycles = 3200000000ull;  // 200 ms x 2 GHz x 16 processors = 6.4e9 ticks: half of them
    a.imcReadBytes = 0;
    b.imcReadBytes = 0.2 * 1073741824.0;  // 1 GiB/s over 200 ms
    b.imcWriteBytes = 0.1 * 1073741824.0;
    a.packageEnergyUj = {1000000, 2000000};
    b.packageEnergyUj = {1000000 + 20000000, 2000000 + 10000000};  // 20 J and 10 J in 200 ms
    a.dramEnergyUj = {0, 0};
    b.dramEnergyUj = {1000000, 0};
    const i32 headroom[2] = {30, 25};
    SPmuMetrics r;
    ComputePmuMetrics(m, a, b, 200, headroom, &r);
    EXPECT_EQ(r.Sockets, 2u);
    EXPECT_EQ(r.PhysicalCores, 8u);
    EXPECT_DOUBLE_EQ(r.CpuPower[0], 100.0);
    EXPECT_DOUBLE_EQ(r.CpuPower[1], 50.0);
    EXPECT_DOUBLE_EQ(r.CpuPowerTotal, 150.0);
    EXPECT_DOUBLE_EQ(r.DimmPower[0], 5.0);
    EXPECT_NEAR(r.ImcReadBandwidth, 1.0, 1e-12);
    EXPECT_NEAR(r.ImcWriteBandwidth, 0.5, 1e-12);
    EXPECT_NEAR(r.InstructionsRetired, 4.0e9 * 5 / 1073741824.0, 1e-9);
    EXPECT_NEAR(r.C0Residency, 50.0, 1e-9);
    EXPECT_NEAR(r.CoreIpc, 4.0, 1e-12);  // 2 per thread, two threads per core
    EXPECT_NEAR(r.CoreIpcUtilisation, 100.0, 1e-9);  // model 62: at most 4
    EXPECT_EQ(r.ThermalHeadroom[1], 25);
    EXPECT_EQ(r.NominalFrequency, 2000000000ull);
    // No cycles: no IPC.
    b.cycles = 0;
    ComputePmuMetrics(m, a, b, 200, nullptr, &r);
    EXPECT_EQ(r.CoreIpc, -1.0);
    EXPECT_EQ(r.ThermalHeadroom[0], -1);
    EXPECT_EQ(MaxIpcOfModel(28), 2.0);
    EXPECT_EQ(MaxIpcOfModel(167), 0.0);
}

}  // namespace
