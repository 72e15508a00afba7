/*
 * Reads hardware counters, memory controller traffic, energy and temperature from the kernel's
 * perf events and its sys and proc files. PerfCounters::Open fills descriptors and file paths,
 * Read samples them without changing them, and Close gives them up. Only the core counters are
 * required; memory and energy sources that cannot be used are left out and Open still succeeds.
 * The processor facts and thermal headroom need no open counters. All of them take the two root
 * folders from shared strings guarded by a lock.
 */
#include "platform/PerfEvents.h"

#include <dirent.h>
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace platform {

namespace {

std::mutex rootsLock;
std::string sysRoot = "/sys";
std::string procRoot = "/proc";

int SystemOpen(uint32_t type, uint64_t config, int pid, int cpu, bool inherit) {
    perf_event_attr attr{};
    attr.size = sizeof attr;
    attr.type = type;
    attr.config = config;
    attr.disabled = 0;
    attr.inherit = inherit ? 1 : 0;
    // Counting this process's user-mode work is what an unprivileged process may do.
    attr.exclude_kernel = pid >= 0 ? 1 : 0;
    attr.exclude_hv = 1;
    // This format makes each read return value, enabled time and running time, the three words
    // ReadCounter expects; change both together.
    attr.read_format = PERF_FORMAT_TOTAL_TIME_ENABLED | PERF_FORMAT_TOTAL_TIME_RUNNING;
    // A pid of 0 with cpu -1 follows this process on every processor; a pid of -1 with a cpu
    // counts everything on that processor.
    return int(syscall(SYS_perf_event_open, &attr, pid, cpu, -1, 0));
}

PerfCounters::OpenFn openFunction = &SystemOpen;

std::string Roots(bool sys) {
    std::lock_guard<std::mutex> guard(rootsLock);
    return sys ? sysRoot : procRoot;
}

// A missing, unreadable or empty file gives "", which the callers take as "not available".
std::string ReadLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (in) std::getline(in, line);
    return line;
}

// The names come in the order of the directory, which is not sorted; callers that need a steady
// order put them in a map.
std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

struct Reading {
    uint64_t value, enabled, running;
};

bool ReadCounter(int fd, Reading* out) {
    if (fd < 0) return false;
    uint64_t v[3];
    if (pread(fd, v, sizeof v, 0) != ssize_t(sizeof v)) return false;
    *out = Reading{v[0], v[1], v[2]};
    return true;
}

// A counter read from a multiplexed slot, scaled to the whole enabled time.
uint64_t Scaled(const Reading& r) {
    // A value of 1000 counted during 50 of 200 enabled nanoseconds becomes 4000. A counter that
    // never ran keeps its raw value, which also avoids dividing by zero.
    if (r.running == 0 || r.running >= r.enabled) return r.value;
    return uint64_t(double(r.value) * double(r.enabled) / double(r.running));
}

// The bit field "config:lo-hi" (or "config:n") of a format file: where a term's value goes.
bool FormatField(const std::string& text, unsigned* lo, unsigned* hi) {
    const size_t colon = text.find(':');
    // The word before the colon must be exactly "config": a field in "config1" is refused, as only
    // the config word is passed to the open function.
    if (colon == std::string::npos || text.compare(0, colon, "config") != 0) return false;
    unsigned a = 0, b = 0;
    const int n = sscanf(text.c_str() + colon + 1, "%u-%u", &a, &b);
    // A single number such as "config:21" is a field of one bit, with both ends at 21.
    if (n < 1 || a > 63) return false;
    *lo = a;
    *hi = n == 2 ? b : a;
    return *hi >= *lo && *hi <= 63;
}

// The configuration word of an uncore event such as "event=0x04,umask=0x03", placed by the
// device's format files.
bool EventConfig(const std::string& device, const std::string& event, uint64_t* config) {
    // With event at config:0-7 and umask at config:8-15, "event=0x04,umask=0x03" gives 0x04 | 0x03
    // << 8 = 0x304.
    const std::string text = ReadLine(device + "/events/" + event);
    if (text.empty()) return false;
    uint64_t word = 0;
    std::stringstream terms(text);
    std::string term;
    while (std::getline(terms, term, ',')) {
        const size_t eq = term.find('=');
        const std::string name = term.substr(0, eq);
        // A term without "=" is a flag and counts as 1. Base 0 lets strtoull take both hexadecimal
        // and decimal values.
        const uint64_t value = eq == std::string::npos ? 1 : strtoull(term.c_str() + eq + 1, nullptr, 0);
        unsigned lo, hi;
        if (!FormatField(ReadLine(device + "/format/" + name), &lo, &hi)) return false;
        // A field of all 64 bits needs its own case, because shifting a 64-bit value by 64 is
        // undefined.
        const uint64_t mask = hi - lo == 63 ? ~uint64_t(0) : ((uint64_t(1) << (hi - lo + 1)) - 1);
        word |= (value & mask) << lo;
    }
    *config = word;
    return true;
}

// Bytes per count of an uncore event: its scale in its unit (MiB by the kernel's tables).
double EventBytes(const std::string& device, const std::string& event) {
    const std::string scale = ReadLine(device + "/events/" + event + ".scale");
    const std::string unit = ReadLine(device + "/events/" + event + ".unit");
    // Without scale and unit files a count stands for 64 bytes. A scale of 6.103515625e-5 in MiB
    // comes to the same 64 bytes.
    const double s = scale.empty() ? 64.0 : atof(scale.c_str());
    if (unit == "MiB") return s * 1048576.0;
    if (unit == "KiB") return s * 1024.0;
    return s;
}

}  // namespace

void PerfCounters::SetRoots(const std::string& sys, const std::string& proc) {
    std::lock_guard<std::mutex> guard(rootsLock);
    sysRoot = sys;
    procRoot = proc;
}

void PerfCounters::SetOpenFunction(OpenFn fn) { openFunction = fn ? fn : &SystemOpen; }

PerfCounters::~PerfCounters() { Close(); }

// Leaves every descriptor at -1 and every list empty, so it can be called again, by Open or by the
// destructor, without closing anything twice.
void PerfCounters::Close() {
    for (int* fd : {&instructionsFd, &cyclesFd, &refCyclesFd}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    for (std::vector<int>* fds : {&imcReadFds, &imcWriteFds}) {
        for (int fd : *fds) close(fd);
        fds->clear();
    }
    packageEnergyFiles.clear();
    dramEnergyFiles.clear();
}

bool PerfCounters::Open() {
    Close();
    reason.clear();
    const std::string sys = Roots(true), proc = Roots(false);

    // The core counters of this process, inherited by the threads it makes from now on.
    errno = 0;
    instructionsFd = openFunction(PERF_TYPE_HARDWARE, PERF_COUNT_HW_INSTRUCTIONS, 0, -1, true);
    // Kept at once, because the next two opens may overwrite errno and the reason below depends on
    // the first failure.
    const int instructionsError = errno;
    cyclesFd = openFunction(PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES, 0, -1, true);
    refCyclesFd = openFunction(PERF_TYPE_HARDWARE, PERF_COUNT_HW_REF_CPU_CYCLES, 0, -1, true);
    if (!CoreCountersOpen()) {
        const std::string paranoid = ReadLine(proc + "/sys/kernel/perf_event_paranoid");
        if (instructionsError == EACCES || instructionsError == EPERM) {
            reason = "the kernel does not let this process use performance events (perf_event_paranoid is " +
                     (paranoid.empty() ? std::string("unknown") : paranoid) + ")";
        } else {
            reason = "this machine offers no hardware counters (" + std::string(strerror(instructionsError)) +
                     "; a virtual machine often has none)";
        }
        // Drops those core counters that did open. The reason text survives, since Close does not
        // touch it.
        Close();
        return false;
    }

    // The memory controllers, one counter per controller on the processor its device names.
    const std::string devices = sys + "/bus/event_source/devices";
    for (const std::string& name : Entries(devices)) {
        if (name.rfind("uncore_imc", 0) != 0) continue;
        const std::string dir = devices + "/" + name;
        // A missing type file reads as 0, which the check below takes as a device that cannot be
        // used.
        const uint32_t type = uint32_t(strtoul(ReadLine(dir + "/type").c_str(), nullptr, 10));
        // When the mask lists several processors, as in "0,18", atoi stops at the comma and the
        // first one is used.
        const int cpu = atoi(ReadLine(dir + "/cpumask").c_str());
        uint64_t readConfig = 0, writeConfig = 0;
        if (!type || !EventConfig(dir, "cas_count_read", &readConfig) || !EventConfig(dir, "cas_count_write", &writeConfig))
            continue;
        const int r = openFunction(type, readConfig, -1, cpu, false);
        const int w = r >= 0 ? openFunction(type, writeConfig, -1, cpu, false) : -1;
        // A controller counts only with both its read and its write counter; a lone read counter
        // is closed again.
        if (r < 0 || w < 0) {
            if (r >= 0) close(r);
            continue;
        }
        imcReadFds.push_back(r);
        imcWriteFds.push_back(w);
        imcReadScale = EventBytes(dir, "cas_count_read");
        imcWriteScale = EventBytes(dir, "cas_count_write");
    }

    // Package and DRAM energy, where the power-capping files can be read.
    const std::string rapl = sys + "/class/powercap";
    std::map<std::string, std::string> packages;  // zone -> its energy file, in name order
    for (const std::string& zone : Entries(rapl)) {
        const std::string dir = rapl + "/" + zone;
        if (ReadLine(dir + "/name").rfind("package", 0) != 0) continue;
        // An energy file this process may not read looks empty here, and its package is skipped.
        if (ReadLine(dir + "/energy_uj").empty()) continue;
        // Stores the folder of the zone. The map sorts the zones as text, so the packages have the
        // same order at each Open.
        packages[zone] = dir;
    }
    for (const auto& [zone, dir] : packages) {
        packageEnergyFiles.push_back(dir + "/energy_uj");
        std::string dram;
        for (const std::string& sub : Entries(dir))
            if (sub.rfind(zone + ":", 0) == 0 && ReadLine(dir + "/" + sub + "/name") == "dram")
                dram = dir + "/" + sub + "/energy_uj";
        // Pushed even when empty, so that one index means the same package in both lists; Read
        // reports 0 for an empty path.
        dramEnergyFiles.push_back(dram);
    }
    return true;
}

// A counter that cannot be read leaves its field as PerfSample starts it. The core values are
// scaled for multiplexing, while the controllers' counts are summed and turned into bytes.
PerfSample PerfCounters::Read() const {
    PerfSample s;
    Reading r{};
    if (ReadCounter(instructionsFd, &r)) {
        s.instructions = Scaled(r);
        s.timeEnabledNs = r.enabled;
        s.timeRunningNs = r.running;
    }
    if (ReadCounter(cyclesFd, &r)) s.cycles = Scaled(r);
    if (ReadCounter(refCyclesFd, &r)) s.refCycles = Scaled(r);
    for (int fd : imcReadFds)
        if (ReadCounter(fd, &r)) s.imcReadBytes += double(r.value) * imcReadScale;
    for (int fd : imcWriteFds)
        if (ReadCounter(fd, &r)) s.imcWriteBytes += double(r.value) * imcWriteScale;
    for (const std::string& f : packageEnergyFiles) s.packageEnergyUj.push_back(strtoull(ReadLine(f).c_str(), nullptr, 10));
    for (const std::string& f : dramEnergyFiles)
        s.dramEnergyUj.push_back(f.empty() ? 0 : strtoull(ReadLine(f).c_str(), nullptr, 10));
    return s;
}

ProcessorFacts ReadProcessorFacts() {
    ProcessorFacts f;
    const std::string sys = Roots(true), proc = Roots(false);
    std::ifstream info(proc + "/cpuinfo");
    std::string line;
    double cpuMhz = 0.0;
    while (std::getline(info, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = line.substr(0, colon);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
        // Skips the colon and the space after it; a line that ends at the colon gives an empty
        // value.
        const std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
        // Each processor block starts with this line, so a count of 1 below means the first block.
        if (key == "processor") ++f.logical;
        else if (key == "model" && f.logical == 1) f.model = uint32_t(strtoul(value.c_str(), nullptr, 10));
        else if (key == "model name" && f.name.empty()) f.name = value;
        else if (key == "cpu MHz" && cpuMhz == 0.0) cpuMhz = atof(value.c_str());
    }
    // Packages and threads per core from the topology of each processor.
    std::map<std::string, int> packages;
    uint32_t siblingsOfFirst = 0;
    for (const std::string& cpu : Entries(sys + "/devices/system/cpu")) {
        // Accepts "cpu0" or "cpu12" but not "cpufreq" or "cpuidle", which lie in the same folder.
        if (cpu.rfind("cpu", 0) != 0 || cpu.size() < 4 || cpu[3] < '0' || cpu[3] > '9') continue;
        const std::string topo = sys + "/devices/system/cpu/" + cpu + "/topology";
        const std::string package = ReadLine(topo + "/physical_package_id");
        // The map serves as a set: processors that share a package id count as one package.
        if (!package.empty()) packages[package] = 1;
        if (cpu == "cpu0") {
            const std::string list = ReadLine(topo + "/thread_siblings_list");
            // "0,16" or "0-1": the count of entries.
            uint32_t n = list.empty() ? 1 : 1;
            // "0,16" has one comma and gives 2; "0-1" gives 1 - 0 + 1 = 2 in the step below.
            for (char c : list) n += c == ',' ? 1 : 0;
            if (const size_t dash = list.find('-'); dash != std::string::npos)
                n = uint32_t(atoi(list.c_str() + dash + 1) - atoi(list.c_str()) + 1);
            siblingsOfFirst = n;
        }
    }
    f.packages = packages.empty() ? 1 : uint32_t(packages.size());
    f.threadsPerCore = siblingsOfFirst ? siblingsOfFirst : 1;
    // The base frequency: the driver's, else the one the model name states, else the current one.
    const std::string base = ReadLine(sys + "/devices/system/cpu/cpu0/cpufreq/base_frequency");
    if (!base.empty()) {
        // The driver states kilohertz, so 2500000 becomes 2500000000 Hz.
        f.nominalHz = strtoull(base.c_str(), nullptr, 10) * 1000ull;
    } else if (const size_t at = f.name.find('@'); at != std::string::npos) {
        // For a name ending in "@ 2.50GHz", atof skips the space, reads 2.50 and stops at the
        // letters, which gives 2500000000 Hz.
        f.nominalHz = uint64_t(atof(f.name.c_str() + at + 1) * 1e9);
    } else {
        f.nominalHz = uint64_t(cpuMhz * 1e6);
    }
    return f;
}

// Gives one whole number of degrees for each coretemp device, in the text order of the hwmon
// folder names. The list is empty when no such sensor can be read.
std::vector<int> ReadThermalHeadroom() {
    std::vector<int> out;
    const std::string hwmon = Roots(true) + "/class/hwmon";
    std::map<std::string, int> byName;
    for (const std::string& h : Entries(hwmon)) {
        const std::string dir = hwmon + "/" + h;
        if (ReadLine(dir + "/name") != "coretemp") continue;
        const std::string input = ReadLine(dir + "/temp1_input");
        std::string limit = ReadLine(dir + "/temp1_crit");
        if (limit.empty()) limit = ReadLine(dir + "/temp1_max");
        if (input.empty() || limit.empty()) continue;
        // The files hold thousandths of a degree: a limit of 100000 and a reading of 45500 leave
        // 54. The result is negative above the limit.
        byName[h] = (atoi(limit.c_str()) - atoi(input.c_str())) / 1000;
    }
    for (const auto& [name, headroom] : byName) out.push_back(headroom);
    return out;
}

}  // namespace platform
