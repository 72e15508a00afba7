/*
 * Reads processor, NUMA node, memory and display adapter facts from the kernel's text files, plus
 * a few system calls. Functions that take a root build sysfs paths below it, while the Parse
 * functions work on text already read, so both can run on prepared input. Processor and node lists
 * pass through ReadList into ParseCpuList, whose ascending, duplicate-free result the topology
 * code relies on for its binary search and for taking the last entry as the highest. Nothing is
 * cached between calls.
 */
#include "platform/SysInfo.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <linux/capability.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {
namespace {

// An empty file still counts as read and gives an empty string; failure means the file did not
// open or the stream went bad.
bool ReadFirstLine(const std::string& path, std::string* out) {
    std::ifstream in(path);
    if (!in) return false;
    std::getline(in, *out);
    return !in.bad();
}

bool ReadList(const std::string& path, std::vector<uint32_t>* out) {
    std::string line;
    return ReadFirstLine(path, &line) && ParseCpuList(line, out);
}

// Names "<prefix><number>" in a directory, ascending by number.
std::vector<uint32_t> NumberedEntries(const std::string& dir, const char* prefix) {
    std::vector<uint32_t> numbers;
    DIR* d = opendir(dir.c_str());
    if (!d) return numbers;
    const size_t n = strlen(prefix);
    while (dirent* e = readdir(d)) {
        const char* name = e->d_name;
        if (strncmp(name, prefix, n) != 0 || !name[n]) continue;
        char* end = nullptr;
        unsigned long v = strtoul(name + n, &end, 10);
        // The number must run to the end of the name, so "card0" is taken but "card0-DP-1" stops
        // at the dash and is left out.
        if (*end == 0 && v <= 0xFFFFFFFFul) numbers.push_back(uint32_t(v));
    }
    closedir(d);
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

// The text of /proc/meminfo ("" when it cannot be read).
std::string ReadMeminfo() {
    std::ifstream in("/proc/meminfo");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The value of the first meminfo line that starts with `key` ("Name:"), given in kB, in bytes;
// 0 without such a line.
uint64_t MeminfoBytes(const std::string& meminfo, const char* key) {
    std::istringstream in(meminfo);
    std::string line;
    const size_t n = strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, n, key) == 0) return uint64_t(strtoull(line.c_str() + n, nullptr, 10)) * 1024u;
    return 0;
}

}  // namespace

// Expands a kernel list to ascending numbers without duplicates: "0-2,8,2" gives 0, 1, 2, 8. After
// a false return *out may hold the items before the bad one, so callers must not use it.
bool ParseCpuList(const std::string& text, std::vector<uint32_t>* out) {
    out->clear();
    std::string s;
    for (char c : text)
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') s += c;
    if (s.empty()) return true;  // an empty list (a node without processors)
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, ',')) {
        // Rejects "0,,2"; a single trailing comma passes, since getline yields no item after it.
        if (item.empty()) return false;
        const size_t dash = item.find('-');
        char* end = nullptr;
        errno = 0;
        unsigned long first = strtoul(item.c_str(), &end, 10);
        if (end == item.c_str() || errno != 0) return false;
        unsigned long last = first;
        if (dash != std::string::npos) {
            // The first number has to end exactly at the dash, which turns away "-3" and "1x-3".
            if (end != item.c_str() + dash) return false;
            const char* from = item.c_str() + dash + 1;
            last = strtoul(from, &end, 10);
            if (end == from || errno != 0) return false;
        }
        // Checked before the loop below expands the range, so a huge upper bound cannot fill
        // memory.
        if (*end != 0 || last < first || last > 0xFFFFFu) return false;  // at most about a million processors
        for (unsigned long v = first; v <= last; ++v) out->push_back(uint32_t(v));
    }
    std::sort(out->begin(), out->end());
    out->erase(std::unique(out->begin(), out->end()), out->end());
    return true;
}

// Only an unreadable or empty online processor list is a failure. Missing sibling or node files
// leave those parts of the result empty or at their defaults.
bool ReadSysTopology(const std::string& root, SysTopology* out, std::string* error) {
    *out = SysTopology();
    const std::string cpuDir = root + "/devices/system/cpu";
    std::vector<uint32_t> online;
    if (!ReadList(cpuDir + "/online", &online) || online.empty()) {
        if (error) *error = "cannot read " + cpuDir + "/online";
        return false;
    }
    for (uint32_t c : online) {
        SysCpu cpu;
        cpu.cpu = c;
        const std::string topo = cpuDir + "/cpu" + std::to_string(c) + "/topology/";
        // The same list may be present under either name; the second is tried only when the first
        // cannot be read or parsed.
        if (!ReadList(topo + "thread_siblings_list", &cpu.coreSiblings)) ReadList(topo + "core_cpus_list", &cpu.coreSiblings);
        out->cpus.push_back(std::move(cpu));
    }

    const std::string nodeDir = root + "/devices/system/node";
    std::vector<uint32_t> nodes;
    // Without a usable online list, the node directories themselves supply the numbers.
    if (!ReadList(nodeDir + "/online", &nodes)) nodes = NumberedEntries(nodeDir, "node");
    for (uint32_t n : nodes) {
        SysNode node;
        node.node = n;
        std::vector<uint32_t> cpus;
        ReadList(nodeDir + "/node" + std::to_string(n) + "/cpulist", &cpus);
        for (uint32_t c : cpus) {
            // The search needs out->cpus ascending by number, which holds because it was filled in
            // the order of the sorted online list.
            auto it = std::lower_bound(out->cpus.begin(), out->cpus.end(), c,
                                       [](const SysCpu& a, uint32_t b) { return a.cpu < b; });
            if (it == out->cpus.end() || it->cpu != c) continue;  // offline processor
            // The first node to list a processor keeps it; a later node still adds it to its own
            // list.
            if (it->node < 0) it->node = int32_t(n);
            node.cpus.push_back(c);
        }
        out->nodes.push_back(std::move(node));
    }
    return true;
}

// Returns -1 when no node is found. Both sources are ascending, so the last entry is the highest.
int32_t SysHighestNode(const std::string& root) {
    const std::string nodeDir = root + "/devices/system/node";
    std::vector<uint32_t> nodes;
    if (!ReadList(nodeDir + "/online", &nodes)) nodes = NumberedEntries(nodeDir, "node");
    if (nodes.empty()) return -1;
    return int32_t(std::min<uint32_t>(nodes.back(), 0x7FFFFFFF));
}

uint32_t SysOnlineCpuCount(const std::string& root) {
    std::vector<uint32_t> online;
    if (!ReadList(root + "/devices/system/cpu/online", &online)) return 0;
    return uint32_t(online.size());
}

uint64_t SysNodeFreeMemory(const std::string& root, uint32_t node) {
    std::ifstream in(root + "/devices/system/node/node" + std::to_string(node) + "/meminfo");
    std::string line;
    while (std::getline(in, line)) {
        // "Node 0 MemFree:        1234 kB"
        const size_t at = line.find("MemFree:");
        if (at == std::string::npos) continue;
        unsigned long long kb = strtoull(line.c_str() + at + 8, nullptr, 10);
        return uint64_t(kb) * 1024u;
    }
    return 0;
}

std::vector<SysDisplayAdapter> ReadDisplayAdapters(const std::string& root) {
    std::vector<SysDisplayAdapter> adapters;
    const std::string drm = root + "/class/drm";
    for (uint32_t n : NumberedEntries(drm, "card")) {
        SysDisplayAdapter a;
        a.card = "card" + std::to_string(n);
        std::string text;
        // An entry whose vendor file cannot be read is skipped, while a missing boot_vga file
        // merely leaves the adapter not primary.
        if (!ReadFirstLine(drm + "/" + a.card + "/device/vendor", &text)) continue;
        a.vendor = uint32_t(strtoul(text.c_str(), nullptr, 16));
        a.primary = ReadFirstLine(drm + "/" + a.card + "/device/boot_vga", &text) && text.rfind("1", 0) == 0;
        adapters.push_back(a);
    }
    return adapters;
}

uint32_t OnlineProcessorCount() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? uint32_t(n) : 1u;
}

// In bytes: "Hugepagesize: 2048 kB" gives 2097152, and text without that line gives 0.
uint64_t ParseHugePageSize(const std::string& meminfo) { return MeminfoBytes(meminfo, "Hugepagesize:"); }

uint64_t HugePageSize() { return ParseHugePageSize(ReadMeminfo()); }

uint64_t ParseAvailableCommit(const std::string& meminfo) {
    return MeminfoBytes(meminfo, "MemAvailable:") + MeminfoBytes(meminfo, "SwapFree:");
}

uint64_t AvailableCommitMemory() { return ParseAvailableCommit(ReadMeminfo()); }

bool ParseCpuTimes(const std::string& procStat, CpuTimes* out) {
    std::istringstream in(procStat);
    std::string line;
    if (!std::getline(in, line)) return false;
    std::istringstream fields(line);
    std::string name;
    if (!(fields >> name) || name != "cpu") return false;
    // user nice system idle iowait irq softirq steal: at least the first four.
    uint64_t v[8] = {};
    int count = 0;
    for (; count < 8; ++count) {
        std::string word;
        if (!(fields >> word)) break;
        // Digits only, because strtoull would accept a sign and wrap "-1" to a huge value.
        if (word.empty() || word.find_first_not_of("0123456789") != std::string::npos) return false;
        errno = 0;
        v[count] = strtoull(word.c_str(), nullptr, 10);
        if (errno == ERANGE) return false;
    }
    if (count < 4) return false;
    // Fields the line lacks stay 0. For "cpu 10 0 5 80 5" busy is 15, idle 85 and steal 0.
    out->busy = v[0] + v[1] + v[2] + v[5] + v[6];
    out->idle = v[3] + v[4];
    out->steal = v[7];
    return true;
}

bool ReadCpuTimes(CpuTimes* out) {
    std::ifstream in("/proc/stat");
    std::string line;
    if (!in || !std::getline(in, line)) return false;
    return ParseCpuTimes(line, out);
}

// Share of wanted processor time that was stolen between two samples: busy up by 60 and steal up
// by 20 gives 0.25. A counter that went backwards counts as no change, and -1 means neither
// advanced.
double StealShare(const CpuTimes& start, const CpuTimes& end) {
    const uint64_t busy = end.busy > start.busy ? end.busy - start.busy : 0;
    const uint64_t steal = end.steal > start.steal ? end.steal - start.steal : 0;
    if (busy + steal == 0) return -1.0;
    return double(steal) / double(busy + steal);
}

std::string ComputerName(size_t maxLength) {
    char name[256] = {};
    // The last byte is held back and stays zero, so a cut-off name is still terminated.
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == 0) return "localhost";
    std::string text(name);
    if (text.size() > maxLength) text.resize(maxLength);
    return text;
}

// False with *error at 0 means the process lacks the right; a nonzero *error means the call named
// in *failedCall failed.
bool LockMemoryAllowed(int* error, const char** failedCall) {
    if (error) *error = 0;
    if (failedCall) *failedCall = nullptr;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
        if (error) *error = errno;
        if (failedCall) *failedCall = "capget";
        return false;
    }
    // Capabilities are spread over 32-bit words, hence the division for the word and the remainder
    // for the bit.
    if (data[CAP_IPC_LOCK / 32].effective & (1u << (CAP_IPC_LOCK % 32))) return true;
    rlimit limit;
    if (getrlimit(RLIMIT_MEMLOCK, &limit) != 0) {
        if (error) *error = errno;
        if (failedCall) *failedCall = "getrlimit";
        return false;
    }
    return limit.rlim_cur == RLIM_INFINITY;
}

uint64_t CurrentProcessId() { return uint64_t(getpid()); }

}  // namespace platform
