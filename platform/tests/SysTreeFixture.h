#pragma once
// Builds a small /sys tree in a temporary directory that describes a machine of the test's choice:
// its NUMA nodes, their processors and free memory, threads per core, display adapters.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace systree {

struct Node {
    uint32_t node;               ///< node number (gaps allowed)
    std::vector<uint32_t> cpus;  ///< its processors; empty for a memory-only node
    uint64_t freeKb = 1024;      ///< MemFree of its meminfo
};

struct Adapter {
    uint32_t vendor;  ///< PCI vendor id
    bool primary;     ///< boot_vga
};

struct Machine {
    std::vector<Node> nodes;
    uint32_t threadsPerCore = 1;          ///< consecutive processors of a node share a core
    std::vector<uint32_t> withoutCore;    ///< processors whose core files are missing
    std::vector<Adapter> adapters;
    bool nodeDirectory = true;            ///< false: a kernel without NUMA information
};

inline std::string ListText(std::vector<uint32_t> v) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
    return s;
}

inline void WriteFile(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text << "\n";
}

/// A fresh directory for one tree, removed by the destructor.
class Tree {
public:
    Tree(const std::string& tag, const Machine& m) {
        root_ = std::filesystem::temp_directory_path() /
                ("brenmoor-sys-" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(counter()++));
        std::filesystem::remove_all(root_);
        const auto cpuDir = root_ / "devices/system/cpu";
        const auto nodeDir = root_ / "devices/system/node";
        std::vector<uint32_t> online, nodes;
        for (const Node& n : m.nodes) {
            nodes.push_back(n.node);
            for (size_t i = 0; i < n.cpus.size(); ++i) {
                online.push_back(n.cpus[i]);
                const size_t first = i - i % m.threadsPerCore;
                std::vector<uint32_t> siblings;
                for (size_t k = first; k < first + m.threadsPerCore && k < n.cpus.size(); ++k) siblings.push_back(n.cpus[k]);
                bool skip = false;
                for (uint32_t c : m.withoutCore) skip = skip || c == n.cpus[i];
                const auto topo = cpuDir / ("cpu" + std::to_string(n.cpus[i])) / "topology";
                std::filesystem::create_directories(topo);
                if (!skip) WriteFile(topo / "thread_siblings_list", ListText(siblings));
            }
            if (m.nodeDirectory) {
                WriteFile(nodeDir / ("node" + std::to_string(n.node)) / "cpulist", ListText(n.cpus));
                WriteFile(nodeDir / ("node" + std::to_string(n.node)) / "meminfo",
                          "Node " + std::to_string(n.node) + " MemTotal:     999999 kB\nNode " + std::to_string(n.node) +
                              " MemFree:        " + std::to_string(n.freeKb) + " kB");
            }
        }
        std::sort(online.begin(), online.end());
        WriteFile(cpuDir / "online", ListText(online));
        if (m.nodeDirectory) WriteFile(nodeDir / "online", ListText(nodes));
        for (size_t i = 0; i < m.adapters.size(); ++i) {
            const auto dev = root_ / "class/drm" / ("card" + std::to_string(i)) / "device";
            char vendor[16];
            snprintf(vendor, sizeof vendor, "0x%04x", m.adapters[i].vendor);
            WriteFile(dev / "vendor", vendor);
            WriteFile(dev / "boot_vga", m.adapters[i].primary ? "1" : "0");
            std::filesystem::create_directories(root_ / "class/drm" / ("card" + std::to_string(i) + "-HDMI-A-1"));
        }
    }
    ~Tree() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    std::string Root() const { return root_.string(); }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::filesystem::path root_;
};

/// Processors first..first+count-1.
inline std::vector<uint32_t> Range(uint32_t first, uint32_t count) {
    std::vector<uint32_t> v;
    for (uint32_t i = 0; i < count; ++i) v.push_back(first + i);
    return v;
}

}  // namespace systree
