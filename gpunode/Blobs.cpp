/*
 * Allocates zero-filled host and device arrays through the runtime and keeps them in one
 * mutex-guarded list with running byte totals. Releasing the list deletes each array through its
 * virtual destructor, which calls back into the runtime, so the runtime must outlive the factory.
 * A failed host allocation ends the process, while a failed device allocation leaves a null
 * pointer for users to test.
 */
#include "gpunode/Blobs.h"

#include "varnel/VarnelLog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

void KilnworksOutOfMemory(const char* what, u64 bytes) {
    char text[256];
    snprintf(text, sizeof text, "Kilnworks: could not allocate a %s of %llu bytes; the simulation cannot continue.", what,
             static_cast<unsigned long long>(bytes));
    fprintf(stderr, "%s\n", text);
    fflush(nullptr);
    // At once: the node's workers and the engine's threads still run.
    EndProcessAtOnceAfterLine(text, -1);
}

BaseCpuBlob::BaseCpuBlob(IDeviceRuntime* rt, u64 size, u64 count, u32 blobFlags)
    : byteSize(size * count), elementSize(size), elementCount(count), flags(blobFlags), runtime(rt) {
    // The data pointer stays null here, so the destructor frees nothing.
    if (count == 0) return;
    if (flags & kBlobPageLocked) {
        data = runtime->PinnedAlloc(byteSize);
    } else {
        // aligned_alloc wants a size that is a multiple of the alignment, so 20 bytes at alignment
        // 16 become 32; byteSize keeps the 20.
        data = aligned_alloc(alignment, (byteSize + alignment - 1) / alignment * alignment);
    }
    if (!data) KilnworksOutOfMemory((flags & kBlobPageLocked) ? "page-locked host array" : "host array", byteSize);
    memset(data, 0, byteSize);
}

BaseCpuBlob::~BaseCpuBlob() {
    if (data) {
        // Memory must return to the allocator it came from, so flags must not change after
        // construction.
        if (flags & kBlobPageLocked)
            runtime->PinnedFree(data);
        else
            free(data);
    }
    data = nullptr;
    byteSize = elementCount = 0;
}

BaseCudaBlob::BaseCudaBlob(IDeviceRuntime* rt, u64 size, u64 count)
    : byteSize(size * count), elementSize(size), elementCount(count), runtime(rt) {
    if (count == 0) return;
    device = runtime->DeviceAlloc(byteSize);
    if (device) runtime->Memset(device, 0, byteSize);
}

BaseCudaBlob::~BaseCudaBlob() {
    if (device) runtime->DeviceFree(device);
    device = nullptr;
    byteSize = elementCount = 0;
}

void BlobFactory::Add(BaseBlob* blob, u64 hostBytes, u64 deviceBytes) {
    std::lock_guard<std::mutex> guard(lock);
    blobs.push_back(blob);
    hostTotal += hostBytes;
    deviceTotal += deviceBytes;
}

void BlobFactory::ReleaseAll() {
    std::vector<BaseBlob*> all;
    {
        std::lock_guard<std::mutex> guard(lock);
        // Swapping empties the list under the lock, so the deletes below run without holding it
        // and a second call finds nothing to free.
        all.swap(blobs);
        hostTotal = deviceTotal = 0;
    }
    for (BaseBlob* b : all) delete b;
}

u64 BlobFactory::HostBytes() {
    std::lock_guard<std::mutex> guard(lock);
    return hostTotal;
}

u64 BlobFactory::DeviceBytes() {
    std::lock_guard<std::mutex> guard(lock);
    return deviceTotal;
}

u64 BlobFactory::BlobCount() {
    std::lock_guard<std::mutex> guard(lock);
    return blobs.size();
}

void CopyBlobToDevice(IDeviceRuntime* runtime, const BaseCpuBlob* host, const BaseCudaBlob* device) {
    if (!host || !device || host->byteSize != device->byteSize) {
        const char* text = "Kilnworks: a host array and its device twin differ in size; the simulation cannot continue.";
        fprintf(stderr, "%s\n", text);
        fflush(stderr);
        EndProcessAtOnceAfterLine(text, -1);  // on a device worker: the other threads still run
    }
    // The sizes are equal by now, so an empty pair skips both the null test and the copy.
    if (host->byteSize && !device->device) KilnworksOutOfMemory("device array", device->byteSize);
    if (host->byteSize) runtime->CopyToDevice(device->device, host->data, host->byteSize);
}

// The 4ull factor makes the product 64-bit, so a large capacity cannot wrap. The factory owns both
// blobs.
SpikedNeuronBuffer::SpikedNeuronBuffer(BlobFactory& factory, u32 bufferCapacity, u32 owner)
    : byteSize(kSpikedHeaderBytes + 4ull * bufferCapacity), capacity(bufferCapacity), deviceIndex(owner) {
    device = factory.CreateCudaBlob<u8>(byteSize);
    host = factory.CreateCpuBlob<u8>(byteSize, kBlobPageLocked);
}
