/*
 * Reads the installed GPUs through the runtime interface and settles which device ids the node
 * computes on. SelectDevices leaves early with a count of 0 when no device can be used, takes ids
 * from 0 upwards for a multi-device run, and otherwise settles on one id, either forced by the
 * user or found by comparing multiprocessor counts. FillNodeInfo then describes the first chosen
 * device, using ConvertSmVersionToCores for its core count. PartitionRange is independent of the
 * choice and only splits a count over a number of devices.
 */
#include "gpunode/DeviceSelection.h"

#include "varnel/VarnelLog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

struct SCoresPerSm {
    u32 version;  // 16 x major + minor
    u32 cores;
};

// The last row doubles as the fallback for unlisted capabilities, so a row appended at the end
// also changes what those count as.
constexpr SCoresPerSm kCoresPerSm[] = {
    {0x30, 192}, {0x32, 192}, {0x35, 192}, {0x37, 192}, {0x50, 128}, {0x52, 128}, {0x53, 128},
    {0x60, 64},  {0x61, 128}, {0x62, 128}, {0x70, 64},  {0x72, 64},  {0x75, 64},
};

// Declared separately to carry the format attribute, which lets the compiler check the arguments
// against the format string.
void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    fflush(stdout);
}

}  // namespace

u32 ConvertSmVersionToCores(u32 major, u32 minor) {
    // Major and minor each take one hex digit: capability 7.5 gives 16 * 7 + 5 = 117 = 0x75, which
    // finds 64 cores. 8.6 gives 0x86, which has no row and falls through to the last row's 64.
    const u32 version = 16 * major + minor;
    for (const SCoresPerSm& row : kCoresPerSm)
        if (row.version == version) return row.cores;
    const u32 fallback = kCoresPerSm[sizeof kCoresPerSm / sizeof kCoresPerSm[0] - 1].cores;
    Print("MapSMtoCores for SM %d.%d is undefined.  Default to use %d Cores/SM\n", int(major), int(minor), int(fallback));
    return fallback;
}

void FillNodeInfo(const SDeviceProperties& p, SComputeNodeInfo* info) {
    // Clears the fields that are not assigned below, so nothing from an earlier use of the record
    // remains.
    memset(info, 0, sizeof *info);
    memcpy(info->deviceName, p.name, sizeof info->deviceName - 1);
    // A name that fills the field is cut to leave room for this terminator.
    info->deviceName[sizeof info->deviceName - 1] = 0;
    // Capability 6.1 with 20 multiprocessors gives 128 * 20 = 2560 cores.
    info->processingCores = ConvertSmVersionToCores(p.major, p.minor) * p.multiProcessorCount;
    info->coreClockKHz = p.clockRateKHz;
    info->memoryClockKHz = p.memoryClockRateKHz * 2;
    info->memoryBusWidth = p.memoryBusWidth;
    // The width is in bits, hence the division by 8. A 5,000,000 kHz clock on a 256-bit bus gives
    // 5,000,000 * 32 * 2 = 320,000,000 kB/s.
    info->memoryBandwidth = p.memoryClockRateKHz * (p.memoryBusWidth / 8) * 2;
}

SDeviceChoice SelectDevices(IDeviceRuntime& runtime, const SDeviceSettings& settings, const DeviceLogFn& log,
                            SComputeNodeInfo* info) {
    SDeviceChoice choice;
    u32 present = 0;
    const char* reason = nullptr;
    // Without a device the node must not claim one: the engine then simulates on another node.
    if (!runtime.GetDeviceCount(&present, &reason) || present == 0) {
        char text[512];
        snprintf(text, sizeof text,
                 "Kilnworks: No CUDA-capable device is available (%s). The CUDA compute engine will not be used.",
                 reason && *reason ? reason : "no device found");
        log(LogError, text);
        return choice;
    }
    if (present > 1) {
        if (!settings.multiDevice) {
            log(LogNormal,
                "Multiple CUDA-capable GPU devices detected but Brenmoor is not configured to use more than 1 GPU. To "
                "enable support for multiple GPUs, please set <EnableMultiDevice> field to 1 in BrenmoorConfig.xml");
        } else if (settings.retina) {
            log(LogFatal,
                "Multiple CUDA devices are not supported for retinal simulations yet. Either disable Multi GPU support "
                "by setting <EnableMultiDevice> field to 0 or use <ForceCudaDeviceId> field in BrenmoorConfig.xml");
            return choice;
        } else {
            log(LogNormal,
                "Multiple CUDA-capable GPU devices detected and will be used concurrently. To restrict compute on a "
                "single CUDA device ID, please use <ForceCudaDeviceId> field in BrenmoorConfig.xml");
        }
    }
    SDeviceProperties p{};
    if (settings.multiDevice && !settings.forced) {
        // Capped because ids has room for kMaxDevices entries; devices beyond that stay unused.
        choice.count = present < kMaxDevices ? present : kMaxDevices;
        for (u32 i = 0; i < choice.count; ++i) choice.ids[i] = i;
        // Only device 0 is described, even when several are used. If its properties can't be read,
        // info stays as the caller passed it.
        if (runtime.GetDeviceProperties(0, &p)) FillNodeInfo(p, info);
        return choice;
    }
    u32 device = 0;
    if (present > 1) {
        u32 most = 0;
        // Lets the first readable device win even if it reports 0 multiprocessors. With counts 10,
        // 20, 20 the loop ends on device 1; if no device can be read, device 0 stands.
        bool found = false;
        for (u32 i = 0; i < present; ++i) {
            SDeviceProperties q{};
            if (!runtime.GetDeviceProperties(i, &q)) continue;
            // A later device wins only with strictly more multiprocessors: ties keep the earlier.
            if (!found || q.multiProcessorCount > most) {
                device = i;
                most = q.multiProcessorCount;
                found = true;
            }
        }
    }
    if (!settings.forced || settings.forcedId >= present) {
        runtime.GetDeviceProperties(device, &p);
        Print("Kilnworks: using CUDA device %u (%s) for computation", device, p.name);
    }
    if (settings.forced) {
        // Ids start at 0, so with 2 devices a forced id of 2 is already out of range and the
        // device found above is kept.
        if (settings.forcedId < present) {
            device = settings.forcedId;
            runtime.GetDeviceProperties(device, &p);
            Print("Kilnworks: using CUDA device %u (%s) for computation\n", device, p.name);
        } else {
            Print("Kilnworks: Desired device ID (%u) is bigger than the number of CUDA devices present on the system "
                  "(%u), defaulting to CUDA device ID: %u\n",
                  settings.forcedId, present, device);
        }
    }
    choice.count = 1;
    choice.ids[0] = device;
    if (runtime.GetDeviceProperties(device, &p)) FillNodeInfo(p, info);
    return choice;
}

// 10 neurons on 3 devices give counts 3, 3, 4 starting at 0, 3, 6; 2 neurons on 3 devices give 0,
// 0, 2. Only the last count grows, so the starts already written stay valid.
void PartitionRange(u32 count, u32 devices, u32* first, u32* counts) {
    // Guards both the division and the index devices - 1.
    if (devices == 0) return;
    u32 sum = 0;
    for (u32 i = 0; i < devices; ++i) {
        first[i] = sum;
        counts[i] = count / devices;
        sum += counts[i];
    }
    if (sum < count) counts[devices - 1] += count - sum;
}
