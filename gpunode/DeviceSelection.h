#pragma once
// Which devices a node uses, and how the node's neuron range is divided among them.
#include "gpunode/DeviceRuntime.h"

#include "compute/ComputeInterfaces.h"

#include <functional>

/// CUDA cores per multiprocessor of compute capability major.minor; a capability the table does
/// not know prints a line and counts as the table's last row.
u32 ConvertSmVersionToCores(u32 major, u32 minor);

/// The user's settings that govern the choice.
struct SDeviceSettings {
    u8 multiDevice = 0;  ///< use every device
    u8 forced = 0;       ///< a device id is forced
    u32 forcedId = 0;    ///< that id
    u8 retina = 0;       ///< the visual pathway is driven by the retina model
};

/// The devices a node uses.
struct SDeviceChoice {
    u32 count = 0;              ///< devices used; 0 when none can be
    u32 ids[kMaxDevices] = {};  ///< runtime device id of each
};

/// Receives the choice's log lines (level, text), as ISimulation::Log does.
using DeviceLogFn = std::function<void(u8 level, const char* text)>;

/// Chooses the devices by the settings, logs and prints what it decided and fills `info` from the
/// first device used. No device, or a retina simulation on several devices: count 0 (the reason
/// is logged).
SDeviceChoice SelectDevices(IDeviceRuntime& runtime, const SDeviceSettings& settings, const DeviceLogFn& log,
                            SComputeNodeInfo* info);

/// Fills `info` from a device's properties.
void FillNodeInfo(const SDeviceProperties& p, SComputeNodeInfo* info);

/// Device i of `devices` gets count / devices neurons from the sum of the earlier counts; the last
/// one also the remainder.
void PartitionRange(u32 count, u32 devices, u32* first, u32* counts);
