// Device selection on emulated device lists, the node information record and the division of the
// node's range among the devices.
#include "GpuTestSupport.h"

#include "gpunode/DeviceSelection.h"

namespace {

// Collects what the selection logs, as pairs of level and text. The function from Fn captures this
// object's address, so the object must outlive every use of it and must not be moved meanwhile.
struct SLogged {
    std::vector<std::pair<u8, std::string>> lines;
    DeviceLogFn Fn() {
        return [this](u8 level, const char* text) { lines.emplace_back(level, text); };
    }
    // The level must match exactly, but the text may be any part of the line, so the cases can
    // give just the start of a long message.
    bool Has(u8 level, const std::string& text) const {
        for (const auto& l : lines)
            if (l.first == level && l.second.find(text) != std::string::npos) return true;
        return false;
    }
};

TEST(Selection, CoresPerMultiprocessorComeFromTheTableOrItsLastRow) {
    // Each row is major version, minor version and expected cores. A version found in the table
    // must print nothing, so the output is captured anew for each row.
    const u32 known[][3] = {{3, 0, 192}, {3, 7, 192}, {5, 3, 128}, {6, 0, 64}, {6, 1, 128}, {7, 0, 64}, {7, 5, 64}};
    for (const auto& k : known) {
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(ConvertSmVersionToCores(k[0], k[1]), k[2]) << k[0] << "." << k[1];
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    }
    ::testing::internal::CaptureStdout();
    // 8.6 is not in the table: the answer falls back to the last row's 64 cores, and the fallback
    // is announced on standard output.
    EXPECT_EQ(ConvertSmVersionToCores(8, 6), 64u);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "MapSMtoCores for SM 8.6 is undefined.  Default to use 64 Cores/SM\n");
}

TEST(Selection, DevicesAreChosenByTheSettings) {
    const char* notConfigured = "Multiple CUDA-capable GPU devices detected but Brenmoor is not configured";
    const char* concurrently = "Multiple CUDA-capable GPU devices detected and will be used concurrently";
    const char* retinal = "Multiple CUDA devices are not supported for retinal simulations yet";
    // One selection: the multiprocessor count of each emulated device, the settings, then the
    // expected device ids, the exact standard output and the logged line. An empty list of ids
    // means that the selection refused.
    struct Case {
        const char* what;
        std::vector<u32> multiProcessors;
        SDeviceSettings settings;
        std::vector<u32> chosen;
        std::string printed;
        u8 logLevel;       // 0: nothing logged
        const char* logged;
    };
    auto settings = [](u8 multi, u8 forced, u32 id, u8 retina) {
        SDeviceSettings s;
        s.multiDevice = multi;
        s.forced = forced;
        s.forcedId = id;
        s.retina = retina;
        return s;
    };
    // Without a forced id the device with the most multiprocessors wins and a tie keeps the lower
    // index: {10, 20, 20} gives 1. A forced id must be below the device count, so 3 of 3 falls
    // back to that same choice, with both messages printed. A valid forced id also narrows a
    // multi-device run to one device.
    const Case cases[] = {
        {"one device", {30}, settings(0, 0, 0, 0), {0}, "Kilnworks: using CUDA device 0 (Emulated 0) for computation", 0, nullptr},
        {"ties keep the first", {40, 40}, settings(0, 0, 0, 0), {0},
         "Kilnworks: using CUDA device 0 (Emulated 0) for computation", LogNormal, notConfigured},
        {"most multiprocessors", {10, 20, 20}, settings(0, 0, 0, 0), {1},
         "Kilnworks: using CUDA device 1 (Emulated 1) for computation", LogNormal, notConfigured},
        {"forced", {10, 20, 20}, settings(0, 1, 2, 0), {2},
         "Kilnworks: using CUDA device 2 (Emulated 2) for computation\n", LogNormal, notConfigured},
        {"forced beyond the devices", {10, 20, 20}, settings(0, 1, 3, 0), {1},
         "Kilnworks: using CUDA device 1 (Emulated 1) for computation"
         "Kilnworks: Desired device ID (3) is bigger than the number of CUDA devices present on the system (3), "
         "defaulting to CUDA device ID: 1\n",
         LogNormal, notConfigured},
        {"forced beyond the only device", {10}, settings(0, 1, 1, 0), {0},
         "Kilnworks: using CUDA device 0 (Emulated 0) for computation"
         "Kilnworks: Desired device ID (1) is bigger than the number of CUDA devices present on the system (1), "
         "defaulting to CUDA device ID: 0\n",
         0, nullptr},
        {"every device", {10, 20, 30}, settings(1, 0, 0, 0), {0, 1, 2}, "", LogNormal, concurrently},
        {"multi-device forced to one", {10, 20, 30}, settings(1, 1, 1, 0), {1},
         "Kilnworks: using CUDA device 1 (Emulated 1) for computation\n", LogNormal, concurrently},
        {"retina on several devices", {10, 20}, settings(1, 0, 0, 1), {}, "", LogFatal, retinal},
        {"no device", {}, settings(0, 0, 0, 0), {}, "", LogError,
         "Kilnworks: No CUDA-capable device is available (none here). The CUDA compute engine will not be used."},
    };
    for (const Case& c : cases) {
        std::vector<SDeviceProperties> list;
        // Every device gets version 6.1, so the core count expected below depends only on its
        // multiprocessors.
        for (u32 i = 0; i < c.multiProcessors.size(); ++i)
            list.push_back(FakeDevice(("Emulated " + std::to_string(i)).c_str(), c.multiProcessors[i], 6, 1));
        CHostRuntime runtime(list, "none here");
        SLogged logged;
        // Zeroed first, so that a selection which picks no device can be seen to leave the name
        // empty.
        SComputeNodeInfo info{};
        ::testing::internal::CaptureStdout();
        const SDeviceChoice choice = SelectDevices(runtime, c.settings, logged.Fn(), &info);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed) << c.what;
        // This must stop the test on a mismatch, as the loop below indexes the expected ids by the
        // returned count.
        ASSERT_EQ(choice.count, c.chosen.size()) << c.what;
        for (u32 i = 0; i < choice.count; ++i) EXPECT_EQ(choice.ids[i], c.chosen[i]) << c.what;
        if (c.logged) {
            EXPECT_TRUE(logged.Has(c.logLevel, c.logged)) << c.what;
        } else {
            // A case without an expected message demands complete silence, whatever the level.
            EXPECT_TRUE(logged.lines.empty()) << c.what;
        }
        if (choice.count) {
            // The record describes the first device used: 128 cores per multiprocessor of 6.1.
            const u32 first = c.chosen[0];
            EXPECT_EQ(std::string(info.deviceName), "Emulated " + std::to_string(first)) << c.what;
            // For the forced device 2 of {10, 20, 20} this is 128 * 20 = 2560.
            EXPECT_EQ(info.processingCores, 128 * c.multiProcessors[first]) << c.what;
            EXPECT_EQ(info.coreClockKHz, 1500000u) << c.what;
            EXPECT_EQ(info.memoryClockKHz, 14000000u) << c.what;
            EXPECT_EQ(info.memoryBusWidth, 256u) << c.what;
            // Half the memory clock, 14000000 / 2, times the bus width in bytes, 256 / 8 = 32,
            // times 2: 448000000, which still fits in 32 bits.
            EXPECT_EQ(info.memoryBandwidth, 7000000u * 32u * 2u) << c.what;
        } else {
            EXPECT_EQ(info.deviceName[0], 0) << c.what;
        }
    }
}

TEST(Selection, TheRangeIsDividedEvenlyWithTheRemainderOnTheLastDevice) {
    struct Case {
        u32 neurons, devices;
        std::vector<u32> firsts, counts;
    };
    // Each device gets neurons / devices rounded down, and the last also takes the remainder. For
    // 7 on 2 that is 3 and 4. With fewer neurons than devices the share is 0, so for 10 on 16 the
    // first fifteen are empty and the last holds all ten.
    const Case cases[] = {
        {1000, 3, {0, 333, 666}, {333, 333, 334}},
        {1000, 1, {0}, {1000}},
        {10, 16, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10}},
        {0, 2, {0, 0}, {0, 0}},
        {7, 2, {0, 3}, {3, 4}},
    };
    for (const Case& c : cases) {
        // The arrays have room for the largest number of devices, but only the first c.devices
        // entries are compared; the rest stay uninitialised as far as this test is concerned.
        u32 first[kMaxDevices], count[kMaxDevices];
        PartitionRange(c.neurons, c.devices, first, count);
        for (u32 d = 0; d < c.devices; ++d) {
            EXPECT_EQ(first[d], c.firsts[d]) << c.neurons << " on " << c.devices << ", device " << d;
            EXPECT_EQ(count[d], c.counts[d]) << c.neurons << " on " << c.devices << ", device " << d;
        }
    }
}

}  // namespace
