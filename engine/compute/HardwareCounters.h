#pragma once
// The processor and memory system while a simulation runs: instruction rates, IPC, active-state
// share, memory-controller traffic, package and DRAM power, thermal headroom. A sampling thread
// reads the kernel's performance events every 200 ms and turns each pair of readings into one
// SPmuMetrics record, which the benchmark view copies. Where the kernel offers no counters the
// object stays uninitialised and the view falls back to the estimated bandwidth.
#include "compute/SamplingThread.h"
#include "varnel/VarnelTypes.h"

#include "platform/PerfEvents.h"

#include <memory>
#include <mutex>
#include <string>

struct SSimulationBlock;

/// Most packages of a record.
inline constexpr u32 kPmuMaxSockets = 64;

/// The result of one sample. Figures the machine does not give stay 0 (thermal headroom -1).
struct SPmuMetrics {
    f64 DimmPower[kPmuMaxSockets];    ///< DRAM power per package, W
    f64 DimmPowerTotal;               ///< DRAM power of all packages, W
    f64 CpuPower[kPmuMaxSockets];     ///< package power per package, W
    f64 CpuPowerTotal;                ///< package power of all packages, W
    f64 InstructionsRetired;          ///< instructions retired per second, in units of 2^30
    f64 ActiveCycles;                 ///< unhalted core cycles per second, in units of 2^30
    f64 CoreIpc;                      ///< instructions per unhalted cycle per physical core, or -1
    f64 CoreIpcUtilisation;           ///< CoreIpc as a percentage of the model's maximum IPC
    f64 ExecUsage;                    ///< NominalIpc as a percentage of the model's maximum IPC
    f64 NominalIpc;                   ///< instructions per nominal cycle per physical core, or -1
    f64 C0Residency;                  ///< share of the processors' time active (this process), %
    i32 ThermalHeadroom[kPmuMaxSockets];  ///< degrees below the junction maximum per package, -1 unknown
    f64 ImcReadBandwidth;             ///< memory-controller read bandwidth, GiB/s
    f64 ImcWriteBandwidth;            ///< memory-controller write bandwidth, GiB/s
    u64 NominalFrequency;             ///< nominal (non-turbo) frequency, Hz
    u32 Sockets;                      ///< packages
    u32 PhysicalCores;                ///< logical processors / threads per core
};

/// Whether the hardware counters can be used in this process: the kernel lets it open them.
/// Probed once per start; the answer, and why not, is said once per process.
bool LoadPmuDriver();
/// LoadPmuDriver's last answer.
bool PmuDriverReady();
/// Lets the next LoadPmuDriver say its answer again (tests that try both answers in one process).
void ForgetPmuAnswer();

/// What the machine is, for the figures that depend on it.
struct SPmuMachine {
    u32 cpuModel;            ///< the processor's model number (family 6)
    u32 sockets;             ///< packages
    u32 logicalCores;        ///< logical processors
    u32 threadsPerCore;      ///< logical processors per core
    u64 nominalFrequency;    ///< Hz
    std::string name;        ///< the processor's name
};
/// This machine, read from the system.
SPmuMachine ReadPmuMachine();

/// Computes one record from two readings `elapsedMs` apart.
void ComputePmuMetrics(const SPmuMachine& machine, const platform::PerfSample& before,
                       const platform::PerfSample& after, u32 elapsedMs, const i32* headroom, SPmuMetrics* out);
/// The largest instructions per cycle of a processor model (0 for a model the table lacks).
f64 MaxIpcOfModel(u32 model);

class CIntelPmu {
public:
    /// Opens the counters when LoadPmuDriver said they can be used and starts sampling;
    /// otherwise stays uninitialised.
    CIntelPmu();
    virtual ~CIntelPmu();
    CIntelPmu(const CIntelPmu&) = delete;
    CIntelPmu& operator=(const CIntelPmu&) = delete;

    /// Stops the sampling thread and closes the counters, keeping the object.
    void Shutdown();
    /// Whether the memory controllers' traffic is measured.
    bool MemoryMetricsAvailable() const;
    bool Initialised() const { return initialised; }
    /// A copy of the record completed last.
    SPmuMetrics LastMetrics();
    const SPmuMachine& Machine() const { return machine; }

    /// One sample at `nowMs` with `reading` (the sampling thread's pass; tests call it).
    void Sample(u64 nowMs, const platform::PerfSample& reading);

private:
    std::mutex lock;                ///< guards results and current
    SPmuMetrics results[2]{};
    u32 current = 0;
    bool initialised = false;
    SPmuMachine machine{};
    std::unique_ptr<platform::PerfCounters> counters;
    platform::PerfSample before;
    u64 prevMs = 0;
    bool havePrev = false;
    CSamplingThread sampler;
};
