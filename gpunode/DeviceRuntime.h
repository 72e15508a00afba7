#pragma once
// The small device-runtime interface the node works through, with two back ends: CUDA (built when
// the CUDA toolkit is found) and a host emulation (ordinary memory, copies, atomics, no-op streams
// and events, kernels run on the calling thread, GL textures painted into byte images) on which
// the tests run. The current device is a property of the calling thread, as in CUDA.
#include "gpunode/KernelTables.h"

#include <memory>
#include <vector>

/// What the node reads of a device.
struct SDeviceProperties {
    char name[256];            ///< zero-terminated
    u32 major;                 ///< compute capability
    u32 minor;
    u32 multiProcessorCount;
    u32 clockRateKHz;
    u32 memoryClockRateKHz;
    u32 memoryBusWidth;        ///< bits
    u64 totalMemory;           ///< bytes
};

/// The kernels of the node, by the names they are launched under.
enum class KernelId : u32 {
    Delivery,            ///< cuEventBasedFiringsDeliveryAndSynUpdateKernel
    DeliveryReset,       ///< cuDeliverFiringsKernelReset
    AxialCurrent,        ///< the axial currents the compartment update reads
    CompartmentUpdate,   ///< cuCompartmentUpdateIdendrAndUVNextKernel
    Potentiation,        ///< cuLtpUpdateSpikedSynapses_PostSynaptic
    QueueOwnSpikes,      ///< cuAddSpikedToFiringsBufferNEWDirectTransposed
    QueueList,           ///< cuAddSpikedToFiringsBufferNEW
    WeightHistogram,     ///< cuComputeSynWeightHistogramsKernel
    RateAdjust,          ///< cuComputeCompartmenSpikeRateAdjustFacKernel
    Eeg,                 ///< cuUpdateEegDataKernel
    PaintVoltages,       ///< cuFillSomaVoltageTextureKernel
    PaintListed,         ///< cuFillSomaVoltageTextureKernel_WithIndices
    DownloadWeights,     ///< cuDownloadNeuronSynapseWeightsKernel
};

/// Blocks and threads of a launch.
struct SLaunchShape {
    u32 blocks;
    u32 threads;
};

/// Block = min(n, limit) threads, grid = ceil(n / block) blocks (no launch for n = 0).
inline SLaunchShape ShapeFor(u32 n, u32 limit) {
    if (n == 0) return SLaunchShape{0, 0};
    const u32 threads = n < limit ? n : limit;
    return SLaunchShape{(n + threads - 1) / threads, threads};
}

/// A registered GL texture (opaque to the node).
using DeviceGraphicsResource = void*;
/// A stream or an event (opaque to the node).
using DeviceStream = void*;
using DeviceEvent = void*;

class IDeviceRuntime {
public:
    virtual ~IDeviceRuntime() = default;

    /// "CUDA" or "host emulation".
    virtual const char* Name() const = 0;
    /// Devices present; false with the runtime's reason in `reason` when none can be used.
    virtual bool GetDeviceCount(u32* count, const char** reason) = 0;
    virtual bool GetDeviceProperties(u32 device, SDeviceProperties* out) = 0;
    /// Makes `device` the calling thread's current device.
    virtual bool SetDevice(u32 device) = 0;
    /// Free and total memory of the current device.
    virtual bool MemGetInfo(u64* freeBytes, u64* totalBytes) = 0;

    // Memory of the current device; null on failure.
    virtual void* DeviceAlloc(u64 bytes) = 0;
    virtual void DeviceFree(void* p) = 0;
    /// Page-locked host memory; null on failure.
    virtual void* PinnedAlloc(u64 bytes) = 0;
    virtual void PinnedFree(void* p) = 0;
    virtual bool Memset(void* device, int value, u64 bytes) = 0;
    virtual bool CopyToDevice(void* device, const void* host, u64 bytes) = 0;
    virtual bool CopyToHost(void* host, const void* device, u64 bytes) = 0;
    /// Copies between two devices' memory.
    virtual bool CopyPeer(void* dst, u32 dstDevice, const void* src, u32 srcDevice, u64 bytes) = 0;
    /// Waits until the current device has finished its work.
    virtual bool Synchronize() = 0;

    // Streams and events of the current device.
    virtual DeviceStream CreateStream() = 0;
    virtual void DestroyStream(DeviceStream stream) = 0;
    virtual bool CopyToDeviceAsync(void* device, const void* host, u64 bytes, DeviceStream stream) = 0;
    virtual DeviceEvent CreateEvent() = 0;
    virtual void DestroyEvent(DeviceEvent event) = 0;
    virtual bool RecordEvent(DeviceEvent event, DeviceStream stream) = 0;
    virtual bool WaitEvent(DeviceEvent event) = 0;

    /// A 2-D f32 texture of `width` x `height` texels copied from `texels`, point sampled with
    /// clamped unnormalised coordinates; 0 on failure.
    virtual DeviceTexture CreateTexture(const f32* texels, u32 width, u32 height) = 0;
    virtual void DestroyTexture(DeviceTexture texture) = 0;

    /// Copies the constant blocks of the current device.
    virtual bool UploadConstants(const SKernelConstants& constants) = 0;
    /// Launches kernel `id` on the current device's default stream.
    virtual bool Launch(KernelId id, SLaunchShape shape, const SDeviceView& view, const SKernelScalars& scalars) = 0;

    // GL interoperation on the current device.
    /// Registers GL texture `texture` (GL_TEXTURE_2D, surface load and store); null on failure.
    virtual DeviceGraphicsResource RegisterGLTexture(u32 texture, u32 width, u32 height) = 0;
    virtual void UnregisterGLTexture(DeviceGraphicsResource resource) = 0;
    /// Maps a registered texture and makes a surface of it; 0 on failure.
    virtual DeviceSurface MapSurface(DeviceGraphicsResource resource) = 0;
    virtual void UnmapSurface(DeviceGraphicsResource resource, DeviceSurface surface) = 0;
};

/// The host emulation over the given device list; with none, GetDeviceCount gives `noDeviceReason`.
std::unique_ptr<IDeviceRuntime> CreateHostRuntime(const std::vector<SDeviceProperties>& devices,
                                                  const char* noDeviceReason = "no emulated device");

/// The CUDA back end; null in a build without the CUDA toolkit.
std::unique_ptr<IDeviceRuntime> CreateCudaRuntime();

/// The back end a node uses when it is made by the plug-in's factory: CUDA when the module was
/// built with it, else a runtime without devices.
std::unique_ptr<IDeviceRuntime> CreateDefaultRuntime();
