#pragma once
// The host emulation of the device runtime. "Device" memory is ordinary heap memory, copies are
// memcpy, streams and events do nothing, and a launch runs the kernel's threads one after the
// other on the calling thread. Each emulated device has one lock that every launch and copy on it
// takes, so that work on one device is ordered as on a device's default stream. A registered GL
// texture is painted into a byte image that the tests read back.
#include "gpunode/DeviceRuntime.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CHostRuntime final : public IDeviceRuntime {
public:
    /// Emulates `devices`; with none, GetDeviceCount fails with `noDeviceReason`.
    CHostRuntime(std::vector<SDeviceProperties> devices, std::string noDeviceReason);
    ~CHostRuntime() override;

    const char* Name() const override { return "host emulation"; }
    bool GetDeviceCount(u32* count, const char** reason) override;
    bool GetDeviceProperties(u32 device, SDeviceProperties* out) override;
    bool SetDevice(u32 device) override;
    bool MemGetInfo(u64* freeBytes, u64* totalBytes) override;
    void* DeviceAlloc(u64 bytes) override;
    void DeviceFree(void* p) override;
    void* PinnedAlloc(u64 bytes) override;
    void PinnedFree(void* p) override;
    bool Memset(void* device, int value, u64 bytes) override;
    bool CopyToDevice(void* device, const void* host, u64 bytes) override;
    bool CopyToHost(void* host, const void* device, u64 bytes) override;
    bool CopyPeer(void* dst, u32 dstDevice, const void* src, u32 srcDevice, u64 bytes) override;
    bool Synchronize() override;
    DeviceStream CreateStream() override;
    void DestroyStream(DeviceStream stream) override;
    bool CopyToDeviceAsync(void* device, const void* host, u64 bytes, DeviceStream stream) override;
    DeviceEvent CreateEvent() override;
    void DestroyEvent(DeviceEvent event) override;
    bool RecordEvent(DeviceEvent event, DeviceStream stream) override;
    bool WaitEvent(DeviceEvent event) override;
    DeviceTexture CreateTexture(const f32* texels, u32 width, u32 height) override;
    void DestroyTexture(DeviceTexture texture) override;
    bool UploadConstants(const SKernelConstants& constants) override;
    bool Launch(KernelId id, SLaunchShape shape, const SDeviceView& view, const SKernelScalars& scalars) override;
    DeviceGraphicsResource RegisterGLTexture(u32 texture, u32 width, u32 height) override;
    void UnregisterGLTexture(DeviceGraphicsResource resource) override;
    DeviceSurface MapSurface(DeviceGraphicsResource resource) override;
    void UnmapSurface(DeviceGraphicsResource resource, DeviceSurface surface) override;

    // What the tests see and set.
    /// Free memory every emulated device reports (default: its total memory).
    void SetFreeMemory(u64 bytes);
    /// The byte image painted into GL texture `texture` (empty when it was never registered).
    std::vector<u8> TextureImage(u32 texture);
    /// Deletes GL texture `texture` as a renderer would; mapping a registration of it afterwards
    /// counts as a stale mapping.
    void DeleteGLTexture(u32 texture);
    /// Registrations in place.
    u32 LiveRegistrations();
    /// Mappings of a registration whose texture had been deleted.
    u32 StaleMappings();
    /// Kernel launches so far, per kernel.
    u64 Launches(KernelId id);
    /// Copies between devices so far.
    u64 PeerCopies();
    /// Makes the next `count` device allocations fail.
    void FailDeviceAllocations(u32 count);

private:
    struct SDevice;
    struct SResource;
    SDevice* Current();
    SDevice* DeviceOf(u32 index);

    std::vector<SDeviceProperties> properties;
    std::string noDeviceReason;
    std::vector<std::unique_ptr<SDevice>> devices;
    std::mutex lock;                                   ///< guards the tables below
    std::map<u32, std::vector<u8>> images;             ///< painted GL textures by name
    std::map<u32, u8> deletedTextures;                 ///< names the "renderer" deleted
    std::vector<std::unique_ptr<SResource>> resources; ///< registrations in place
    u32 staleMappings = 0;
    u64 freeMemory = 0;
    u8 freeMemorySet = 0;
    u32 failingAllocations = 0;
    u64 launches[16] = {};
    u64 peerCopies = 0;
};
