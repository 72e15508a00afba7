#pragma once
// Facts about the machine: processors, cores and NUMA nodes from /sys, display adapters, huge
// pages and the right to lock memory. Readers of /sys take the root as a parameter ("/sys" on a
// live system) so that tests can describe other machines with a directory tree of their own.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

/// The live system's /sys.
inline constexpr const char* kSysRoot = "/sys";

/// One online logical processor.
struct SysCpu {
    uint32_t cpu = 0;                   ///< the kernel's processor number
    int32_t node = -1;                  ///< NUMA node whose list holds it, -1 when none does
    std::vector<uint32_t> coreSiblings; ///< processors of its core (itself included); empty when unknown
};

/// One online NUMA node.
struct SysNode {
    uint32_t node = 0;          ///< node number
    std::vector<uint32_t> cpus; ///< its online processors, ascending (empty for a memory-only node)
};

struct SysTopology {
    std::vector<SysCpu> cpus;   ///< online processors, ascending by number
    std::vector<SysNode> nodes; ///< online NUMA nodes, ascending; empty when /sys has no node information
};

/// Reads <root>/devices/system/cpu and <root>/devices/system/node. False (with a reason in
/// `error`) when the list of online processors cannot be read.
bool ReadSysTopology(const std::string& root, SysTopology* out, std::string* error);

/// Parses a kernel processor or node list such as "0-3,8,10-11". False on malformed text.
bool ParseCpuList(const std::string& text, std::vector<uint32_t>* out);

/// Highest online NUMA node number under `root`, or -1 when /sys does not say.
int32_t SysHighestNode(const std::string& root);

/// Online processors under `root`, or 0 when /sys does not say.
uint32_t SysOnlineCpuCount(const std::string& root);

/// Free memory of a NUMA node in bytes (its meminfo "MemFree"), or 0 when unknown.
uint64_t SysNodeFreeMemory(const std::string& root, uint32_t node);

/// A display adapter of /sys/class/drm.
struct SysDisplayAdapter {
    std::string card;     ///< "card0", ...
    uint32_t vendor = 0;  ///< PCI vendor id (0x8086 Intel, 0x10de NVIDIA, 0x1002 AMD)
    bool primary = false; ///< the adapter the firmware booted with (boot_vga)
};

/// The display adapters under <root>/class/drm (connector entries such as "card0-HDMI-A-1" skipped).
std::vector<SysDisplayAdapter> ReadDisplayAdapters(const std::string& root);

/// Online processors of the live system (sysconf), at least 1.
uint32_t OnlineProcessorCount();

/// The huge page size in bytes from a /proc/meminfo text ("Hugepagesize:"), 0 when absent.
uint64_t ParseHugePageSize(const std::string& meminfo);

/// The live system's huge page size in bytes, 0 when the kernel offers none.
uint64_t HugePageSize();

/// Whether this process may lock memory (CAP_IPC_LOCK, or no RLIMIT_MEMLOCK limit), which is what
/// large pages need. A failed query returns false, names the failing call in `failedCall` and
/// leaves its error number in `error`.
bool LockMemoryAllowed(int* error, const char** failedCall);

/// This process's id.
uint64_t CurrentProcessId();

/// The room for new commitments in a /proc/meminfo text: available memory ("MemAvailable:")
/// plus free swap ("SwapFree:"), in bytes; 0 when neither is there.
uint64_t ParseAvailableCommit(const std::string& meminfo);

/// The live system's room for new commitments (available memory plus free swap), in bytes.
uint64_t AvailableCommitMemory();

/// Processor time of all processors together, in the kernel's clock ticks.
struct CpuTimes {
    uint64_t busy = 0;   ///< user, nice, system, interrupt and soft-interrupt time
    uint64_t idle = 0;   ///< idle and I/O wait
    uint64_t steal = 0;  ///< time the hypervisor ran something else while a virtual processor wanted to run
};

/// The first line of a /proc/stat text ("cpu  user nice system idle iowait irq softirq steal ...").
/// A kernel that lists fewer fields counts the missing ones as 0; false when the line is missing
/// or not a list of numbers.
bool ParseCpuTimes(const std::string& procStat, CpuTimes* out);

/// The live system's processor times (/proc/stat); false when they cannot be read.
bool ReadCpuTimes(CpuTimes* out);

/// The share of `end` - `start` that the hypervisor took (steal over steal plus busy), from 0 to 1;
/// -1 when neither steal nor busy time passed.
double StealShare(const CpuTimes& start, const CpuTimes& end);

/// The machine's network name, at most `maxLength` characters; "localhost" when it has none.
std::string ComputerName(size_t maxLength);

}  // namespace platform
