#pragma once
// The processor's hardware counters through the kernel's performance events: instructions,
// core cycles and reference cycles of this process (every thread, present and future), the
// memory controllers' read and write traffic where the kernel offers uncore counters for them,
// and package and DRAM energy from the power-capping interface where it is readable. Everything
// here fails softly: what the kernel refuses is reported, never fatal.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

/// One reading of the counters that were opened (0 for those that were not).
struct PerfSample {
    uint64_t instructions = 0;      ///< instructions retired
    uint64_t cycles = 0;            ///< unhalted core cycles
    uint64_t refCycles = 0;         ///< unhalted reference cycles
    uint64_t timeEnabledNs = 0;     ///< nanoseconds the core counters were enabled
    uint64_t timeRunningNs = 0;     ///< nanoseconds they were counting (less when multiplexed)
    double imcReadBytes = 0.0;      ///< memory-controller read traffic, bytes, all controllers
    double imcWriteBytes = 0.0;     ///< memory-controller write traffic, bytes, all controllers
    std::vector<uint64_t> packageEnergyUj;  ///< energy counter per package, microjoules
    std::vector<uint64_t> dramEnergyUj;     ///< DRAM energy counter per package, microjoules
};

/// The counters of this process and, where offered, of the memory controllers and the packages.
class PerfCounters {
public:
    PerfCounters() = default;
    ~PerfCounters();
    PerfCounters(const PerfCounters&) = delete;
    PerfCounters& operator=(const PerfCounters&) = delete;

    /// Opens every counter it can. True when at least instructions and cycles count; otherwise
    /// Reason() says why in one line (the kernel's paranoia setting, no counters in a virtual
    /// machine, ...).
    bool Open();
    /// Closes everything.
    void Close();
    /// The current values.
    PerfSample Read() const;

    bool CoreCountersOpen() const { return instructionsFd >= 0 && cyclesFd >= 0; }
    bool MemoryCountersOpen() const { return !imcReadFds.empty() && !imcWriteFds.empty(); }
    size_t EnergyPackages() const { return packageEnergyFiles.size(); }
    /// Why the core counters are not open (empty when they are).
    const std::string& Reason() const { return reason; }

    /// The counter roots: /sys, /proc; a test gives folders of its own.
    static void SetRoots(const std::string& sys, const std::string& proc);

    /// A stand-in for the system call (tests): returns a descriptor or -1 with errno set.
    using OpenFn = int (*)(uint32_t type, uint64_t config, int pid, int cpu, bool inherit);
    static void SetOpenFunction(OpenFn fn);

private:
    int instructionsFd = -1, cyclesFd = -1, refCyclesFd = -1;
    std::vector<int> imcReadFds, imcWriteFds;
    double imcReadScale = 0.0, imcWriteScale = 0.0;  ///< bytes per count
    std::vector<std::string> packageEnergyFiles, dramEnergyFiles;
    std::string reason;
};

/// What the system tells of its processors.
struct ProcessorFacts {
    uint32_t model = 0;           ///< model number (family 6 numbering)
    uint32_t packages = 0;        ///< physical packages
    uint32_t logical = 0;         ///< logical processors online
    uint32_t threadsPerCore = 1;  ///< logical processors per core
    uint64_t nominalHz = 0;       ///< base (non-turbo) frequency, 0 when unknown
    std::string name;             ///< the model name
};
/// Reads them from /proc/cpuinfo and /sys (under the roots of PerfCounters::SetRoots).
ProcessorFacts ReadProcessorFacts();
/// Degrees below the junction maximum, per package, from the core temperature sensors; empty
/// when the system has none.
std::vector<int> ReadThermalHeadroom();

}  // namespace platform
