/*
 * Implements the device runtime in ordinary host memory: allocations come from malloc, copies are
 * memcpy and a launch runs its kernel before returning. Operations act on the calling thread's
 * current device, which is 0 until SetDevice changes it. Each device's stream mutex lines up its
 * copies, fills and launches, while the runtime-wide lock guards the counters, the memory settings
 * and the texture tables. The two kinds of lock are never held together, so they need no order
 * between them.
 */
#include "gpunode/HostRuntime.h"

#include "gpunode/HostKernels.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

/// One emulated device: its constant blocks and the lock that stands for its default stream.
struct CHostRuntime::SDevice {
    std::mutex stream;
    SKernelConstants constants{};
};

/// One registered GL texture.
struct CHostRuntime::SResource {
    u32 texture;
    u32 device;
    // Points into the texture's image bytes; the pixels are owned by the images table.
    SHostSurface surface;
};

namespace {

// The calling thread's current device, as CUDA keeps it per thread.
thread_local u32 currentDevice = 0;

}  // namespace

std::unique_ptr<IDeviceRuntime> CreateHostRuntime(const std::vector<SDeviceProperties>& devices,
                                                  const char* noDeviceReason) {
    // A null reason becomes an empty string, because std::string must not be built from a null
    // pointer.
    return std::make_unique<CHostRuntime>(devices, noDeviceReason ? noDeviceReason : "");
}

CHostRuntime::CHostRuntime(std::vector<SDeviceProperties> list, std::string reason)
    : properties(std::move(list)), noDeviceReason(std::move(reason)) {
    // One entry per property record, so a single index serves both lists. They are held by pointer
    // because a mutex can't be moved when the vector grows.
    for (size_t i = 0; i < properties.size(); ++i) devices.push_back(std::make_unique<SDevice>());
}

CHostRuntime::~CHostRuntime() = default;

CHostRuntime::SDevice* CHostRuntime::DeviceOf(u32 index) {
    return index < devices.size() ? devices[index].get() : nullptr;
}

CHostRuntime::SDevice* CHostRuntime::Current() { return DeviceOf(currentDevice); }

bool CHostRuntime::GetDeviceCount(u32* count, const char** reason) {
    *count = u32(properties.size());
    if (properties.empty()) {
        // Points into the runtime's own string, so the caller may use it only while the runtime
        // lives.
        if (reason) *reason = noDeviceReason.c_str();
        return false;
    }
    return true;
}

bool CHostRuntime::GetDeviceProperties(u32 device, SDeviceProperties* out) {
    if (device >= properties.size()) return false;
    *out = properties[device];
    return true;
}

bool CHostRuntime::SetDevice(u32 device) {
    if (device >= properties.size()) return false;
    currentDevice = device;
    return true;
}

bool CHostRuntime::MemGetInfo(u64* freeBytes, u64* totalBytes) {
    if (currentDevice >= properties.size()) return false;
    std::lock_guard<std::mutex> guard(lock);
    *totalBytes = properties[currentDevice].totalMemory;
    *freeBytes = freeMemorySet ? freeMemory : *totalBytes;
    return true;
}

void* CHostRuntime::DeviceAlloc(u64 bytes) {
    {
        std::lock_guard<std::mutex> guard(lock);
        // After FailDeviceAllocations(2) the next two calls return null and the third allocates
        // again. A request for 0 bytes uses up a failure as well.
        if (failingAllocations) {
            --failingAllocations;
            return nullptr;
        }
    }
    // Null is also the answer to a request for 0 bytes, so it does not by itself mean that memory
    // ran out.
    return bytes ? malloc(bytes) : nullptr;
}

void CHostRuntime::DeviceFree(void* p) { free(p); }

void* CHostRuntime::PinnedAlloc(u64 bytes) { return bytes ? malloc(bytes) : nullptr; }

void CHostRuntime::PinnedFree(void* p) { free(p); }

bool CHostRuntime::Memset(void* device, int value, u64 bytes) {
    SDevice* d = Current();
    if (!d) return false;
    std::lock_guard<std::mutex> guard(d->stream);
    // Passing null to memset or memcpy is undefined even for 0 bytes; the check lets empty
    // buffers, which are null here, through.
    if (bytes) memset(device, value, bytes);
    return true;
}

bool CHostRuntime::CopyToDevice(void* device, const void* host, u64 bytes) {
    SDevice* d = Current();
    if (!d) return false;
    std::lock_guard<std::mutex> guard(d->stream);
    if (bytes) memcpy(device, host, bytes);
    return true;
}

bool CHostRuntime::CopyToHost(void* host, const void* device, u64 bytes) {
    SDevice* d = Current();
    if (!d) return false;
    std::lock_guard<std::mutex> guard(d->stream);
    if (bytes) memcpy(host, device, bytes);
    return true;
}

bool CHostRuntime::CopyPeer(void* dst, u32 dstDevice, const void* src, u32 srcDevice, u64 bytes) {
    SDevice* to = DeviceOf(dstDevice);
    SDevice* from = DeviceOf(srcDevice);
    if (!to || !from) return false;
    {
        std::lock_guard<std::mutex> guard(lock);
        ++peerCopies;
    }
    // Locking one mutex twice in the scoped_lock below would be undefined, so a copy within one
    // device takes its lock once. It uses memmove because the two ranges may overlap.
    if (to == from) {
        std::lock_guard<std::mutex> guard(to->stream);
        if (bytes) memmove(dst, src, bytes);
        return true;
    }
    // Takes both mutexes without risk of deadlock when another thread copies in the opposite
    // direction.
    std::scoped_lock guard(to->stream, from->stream);
    if (bytes) memcpy(dst, src, bytes);
    return true;
}

// There is nothing to wait for, since each operation is complete when its call returns.
bool CHostRuntime::Synchronize() { return Current() != nullptr; }

// The handle only has to be non-null for a valid device; the calls that receive it ignore it.
DeviceStream CHostRuntime::CreateStream() { return Current(); }

void CHostRuntime::DestroyStream(DeviceStream) {}

bool CHostRuntime::CopyToDeviceAsync(void* device, const void* host, u64 bytes, DeviceStream) {
    // Done at once on the calling thread's current device, whichever stream is passed. That is why
    // RecordEvent and WaitEvent have nothing to do.
    return CopyToDevice(device, host, bytes);
}

DeviceEvent CHostRuntime::CreateEvent() { return Current(); }

void CHostRuntime::DestroyEvent(DeviceEvent) {}

bool CHostRuntime::RecordEvent(DeviceEvent, DeviceStream) { return true; }

bool CHostRuntime::WaitEvent(DeviceEvent) { return true; }

DeviceTexture CHostRuntime::CreateTexture(const f32* texels, u32 width, u32 height) {
    if (!width || !height) return 0;
    const u64 count = u64(width) * height;
    // The texture record and its texels in one allocation, freed by DestroyTexture.
    auto* t = static_cast<SHostTexture*>(malloc(sizeof(SHostTexture) + count * sizeof(f32)));
    if (!t) return 0;
    // The texels start right behind the record: a 4 x 2 texture takes the record plus 32 bytes.
    auto* copy = reinterpret_cast<f32*>(t + 1);
    memcpy(copy, texels, count * sizeof(f32));
    t->texels = copy;
    t->width = width;
    t->height = height;
    return reinterpret_cast<DeviceTexture>(t);
}

void CHostRuntime::DestroyTexture(DeviceTexture texture) { free(reinterpret_cast<SHostTexture*>(texture)); }

bool CHostRuntime::UploadConstants(const SKernelConstants& constants) {
    SDevice* d = Current();
    if (!d) return false;
    std::lock_guard<std::mutex> guard(d->stream);
    // Copied under the stream lock, so a launch on another thread sees either the old constants or
    // the new ones, not a mixture.
    d->constants = constants;
    return true;
}

bool CHostRuntime::Launch(KernelId id, SLaunchShape shape, const SDeviceView& view, const SKernelScalars& scalars) {
    SDevice* d = Current();
    if (!d) return false;
    {
        std::lock_guard<std::mutex> guard(lock);
        // The mask keeps the index within 0 to 15, and Launches reads with the same mask.
        ++launches[u32(id) & 15];
    }
    std::lock_guard<std::mutex> guard(d->stream);
    RunHostKernel(id, shape, d->constants, view, scalars);
    return true;
}

DeviceGraphicsResource CHostRuntime::RegisterGLTexture(u32 texture, u32 width, u32 height) {
    if (currentDevice >= properties.size() || !width || !height) return nullptr;
    std::lock_guard<std::mutex> guard(lock);
    std::vector<u8>& image = images[texture];
    // Only a change in the number of bytes clears the image; registering again at the same size
    // keeps what was painted.
    if (image.size() != u64(width) * height) image.assign(u64(width) * height, 0);
    // A texture name registered again counts as alive, so its surfaces can be mapped.
    deletedTextures.erase(texture);
    // The runtime owns the record; the returned pointer is valid until UnregisterGLTexture.
    resources.push_back(std::make_unique<SResource>(SResource{texture, currentDevice, {image.data(), width, height}}));
    return resources.back().get();
}

void CHostRuntime::UnregisterGLTexture(DeviceGraphicsResource resource) {
    std::lock_guard<std::mutex> guard(lock);
    resources.erase(std::remove_if(resources.begin(), resources.end(),
                                   [&](const std::unique_ptr<SResource>& r) { return r.get() == resource; }),
                    resources.end());
}

DeviceSurface CHostRuntime::MapSurface(DeviceGraphicsResource resource) {
    std::lock_guard<std::mutex> guard(lock);
    // The handle is compared but never dereferenced, so one that was already unregistered just
    // finds no match and gives 0.
    for (const std::unique_ptr<SResource>& r : resources) {
        if (r.get() != resource) continue;
        if (deletedTextures.count(r->texture)) {
            // Mapping a deleted texture is refused and counted, which makes a missed
            // re-registration visible through StaleMappings.
            ++staleMappings;
            return 0;
        }
        return reinterpret_cast<DeviceSurface>(&r->surface);
    }
    return 0;
}

void CHostRuntime::UnmapSurface(DeviceGraphicsResource, DeviceSurface) {}

void CHostRuntime::SetFreeMemory(u64 bytes) {
    std::lock_guard<std::mutex> guard(lock);
    freeMemory = bytes;
    // Until this is set, MemGetInfo reports a device's whole memory as free; afterwards the one
    // value applies to every device.
    freeMemorySet = 1;
}

std::vector<u8> CHostRuntime::TextureImage(u32 texture) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = images.find(texture);
    // Returns a copy, which the caller can read without the lock; an unknown texture gives an
    // empty vector.
    return it == images.end() ? std::vector<u8>() : it->second;
}

void CHostRuntime::DeleteGLTexture(u32 texture) {
    std::lock_guard<std::mutex> guard(lock);
    // Only marks the name. The image and the registrations stay, so LiveRegistrations still counts
    // those not yet unregistered.
    deletedTextures[texture] = 1;
}

u32 CHostRuntime::LiveRegistrations() {
    std::lock_guard<std::mutex> guard(lock);
    return u32(resources.size());
}

u32 CHostRuntime::StaleMappings() {
    std::lock_guard<std::mutex> guard(lock);
    return staleMappings;
}

u64 CHostRuntime::Launches(KernelId id) {
    std::lock_guard<std::mutex> guard(lock);
    return launches[u32(id) & 15];
}

u64 CHostRuntime::PeerCopies() {
    std::lock_guard<std::mutex> guard(lock);
    return peerCopies;
}

void CHostRuntime::FailDeviceAllocations(u32 count) {
    std::lock_guard<std::mutex> guard(lock);
    failingAllocations = count;
}
