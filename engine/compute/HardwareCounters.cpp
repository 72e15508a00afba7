/*
 * Turns kernel performance-event counts into power, bandwidth and instruction-rate figures for an
 * interval. A probe first records whether the counters can be opened, and a CIntelPmu constructed
 * without that success stays idle. Otherwise it opens counters of its own and a periodic sampler
 * hands it readings. Two successive readings are differenced into the result slot not being shown,
 * and the slots are then swapped under the lock that LastMetrics takes to copy one out.
 */
#include "compute/HardwareCounters.h"

#include "varnel/VarnelLog.h"

#include "platform/Clock.h"
#include "platform/Thread.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

constexpr u32 kPmuIntervalMs = 200;
constexpr f64 kGiB = 1073741824.0;

std::atomic<bool> driverReady{false};
std::atomic<bool> answerSaid{false};

}  // namespace

// The probe closes with this scope and just its outcome is kept, so this must run before a
// CIntelPmu is constructed.
bool LoadPmuDriver() {
    platform::PerfCounters probe;
    const bool ok = probe.Open();
    driverReady.store(ok);
    // Said once per process: a later start finds the same kernel.
    if (!answerSaid.exchange(true)) {
        if (ok) {
            LogMessage(LogNormal, 0, "PMU: Using the kernel's performance events for the hardware counters");
        } else {
            LogMessage(LogWarning, 0, "PMU: Hardware performance measurement will NOT be available.");
            LogMessage(LogWarning, 0, "PMU: %s.", probe.Reason().c_str());
        }
    }
    return ok;
}

bool PmuDriverReady() { return driverReady.load(); }

// Lets the next LoadPmuDriver log its outcome again; driverReady keeps its value.
void ForgetPmuAnswer() { answerSaid.store(false); }

SPmuMachine ReadPmuMachine() {
    const platform::ProcessorFacts f = platform::ReadProcessorFacts();
    return SPmuMachine{f.model, f.packages, f.logical, f.threadsPerCore, f.nominalHz, f.name};
}

f64 MaxIpcOfModel(u32 model) {
    switch (model) {
        case 26: case 37: case 42: case 44: case 45: case 46: case 47: case 58: case 60: case 61: case 62: case 63:
        case 79: case 86: case 94:
            return 4.0;
        case 28: case 87:
            return 2.0;
        default:
            return 0.0;
    }
}

void ComputePmuMetrics(const SPmuMachine& m, const platform::PerfSample& a, const platform::PerfSample& b, u32 elapsedMs,
                       const i32* headroom, SPmuMetrics* out) {
    SPmuMetrics r{};
    const f64 K = elapsedMs ? 1000.0 / f64(elapsedMs) : 0.0;
    // Caps the loop at the size of the per-socket arrays, while Sockets below still reports the
    // uncapped number.
    const u32 sockets = std::min(m.sockets, kPmuMaxSockets);
    r.Sockets = m.sockets;
    r.PhysicalCores = m.threadsPerCore ? m.logicalCores / m.threadsPerCore : m.logicalCores;

    // Energy counters in microjoules (they wrap at the zone's range, which a 200 ms sample never reaches).
    auto power = [K](const std::vector<u64>& before, const std::vector<u64>& after, size_t i) {
        // A zone missing from either reading, or a counter that went backwards, counts as 0 W.
        // Otherwise 13,000,000 microjoules over 200 ms are 13 J times K = 5, giving 65 W.
        if (i >= before.size() || i >= after.size() || after[i] < before[i]) return 0.0;
        return f64(after[i] - before[i]) * 1e-6 * K;
    };
    for (u32 i = 0; i < sockets; ++i) {
        r.CpuPower[i] = power(a.packageEnergyUj, b.packageEnergyUj, i);
        r.CpuPowerTotal += r.CpuPower[i];
        r.DimmPower[i] = power(a.dramEnergyUj, b.dramEnergyUj, i);
        r.DimmPowerTotal += r.DimmPower[i];
        r.ThermalHeadroom[i] = headroom ? headroom[i] : -1;
    }

    r.ImcReadBandwidth = (b.imcReadBytes - a.imcReadBytes) * K / kGiB;
    r.ImcWriteBandwidth = (b.imcWriteBytes - a.imcWriteBytes) * K / kGiB;

    const f64 instructions = f64(b.instructions - a.instructions);
    const f64 cycles = f64(b.cycles - a.cycles);
    const f64 refCycles = f64(b.refCycles - a.refCycles);
    // The reference ticks of every logical processor over the interval: what the invariant
    // time-stamp counters of the whole machine would count.
    const f64 ticks = f64(m.nominalFrequency) * f64(elapsedMs) / 1000.0 * f64(m.logicalCores);
    // Both rates are in units of 2^30 per second, not 10^9.
    r.InstructionsRetired = instructions * K / kGiB;
    r.ActiveCycles = cycles * K / kGiB;
    // With 8 logical processors at 3 GHz, 200 ms hold 4.8e9 ticks, so 1.2e9 reference cycles give
    // 25 percent.
    r.C0Residency = ticks > 0.0 ? refCycles / ticks * 100.0 : 0.0;
    // Multiplying by threadsPerCore turns a per-thread ratio into a per-core one: 6e9 instructions
    // in 4e9 cycles with 2 threads per core give 3.0. A value of -1 marks an interval without
    // cycles.
    r.CoreIpc = cycles > 0.0 ? instructions / cycles * f64(m.threadsPerCore) : -1.0;
    r.NominalIpc = ticks > 0.0 ? instructions / ticks * f64(m.threadsPerCore) : -1.0;
    const f64 maxIpc = MaxIpcOfModel(m.cpuModel);
    r.CoreIpcUtilisation = r.CoreIpc / maxIpc * 100.0;
    r.ExecUsage = r.NominalIpc / maxIpc * 100.0;
    r.NominalFrequency = m.nominalFrequency;
    *out = r;
}

CIntelPmu::CIntelPmu() {
    if (!PmuDriverReady()) return;
    counters = std::make_unique<platform::PerfCounters>();
    if (!counters->Open()) {
        LogMessage(LogWarning, 0, "PMU: Access to the hardware counters has been denied (%s).", counters->Reason().c_str());
        counters.reset();
        return;
    }
    // Must be filled before the sampler starts, because Sample reads it.
    machine = ReadPmuMachine();
    initialised = true;
    LogMessage(LogNormal, 0, "PMU: Detected Intel(r) CPU(s): %s", machine.name.c_str());
    // The first reading is the reference of the first sample.
    const auto sample = [this] { Sample(platform::TickCountMs(), counters->Read()); };
    sampler.Start("HardwareCounters", kPmuIntervalMs, sample, sample);
}

CIntelPmu::~CIntelPmu() { Shutdown(); }

void CIntelPmu::Shutdown() {
    // Stopping comes first because the sampling callback dereferences counters, which is released
    // below.
    sampler.Stop();
    initialised = false;
    counters.reset();
}

bool CIntelPmu::MemoryMetricsAvailable() const { return counters && counters->MemoryCountersOpen(); }

SPmuMetrics CIntelPmu::LastMetrics() {
    std::lock_guard<std::mutex> guard(lock);
    return results[current];
}

void CIntelPmu::Sample(u64 now, const platform::PerfSample& reading) {
    // A reading after a long gap only renews the reference: counts over several intervals
    // divided by one would be wrong.
    if (havePrev && now > prevMs && now - prevMs < 5 * kPmuIntervalMs) {
        const std::vector<int> headroom = platform::ReadThermalHeadroom();
        i32 perPackage[kPmuMaxSockets];
        for (u32 i = 0; i < kPmuMaxSockets; ++i) perPackage[i] = i < headroom.size() ? headroom[i] : -1;
        // Taken after the headroom is read, so LastMetrics does not wait for that.
        std::lock_guard<std::mutex> guard(lock);
        ComputePmuMetrics(machine, before, reading, u32(now - prevMs), perPackage, &results[1 - current]);
        current = 1 - current;
    }
    // Runs for skipped gaps too, so the next reading has a fresh reference.
    before = reading;
    prevMs = now;
    havePrev = true;
}
