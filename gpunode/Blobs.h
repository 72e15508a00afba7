#pragma once
// Every array the node keeps, on the host or on a device, is a typed buffer object (a blob) made
// by the node's BlobFactory, which lists them, keeps the running totals of host and device bytes
// and frees them all at the end. Host blobs are zero-filled (optionally page-locked); device blobs
// are zero-filled device arrays.
#include "gpunode/DeviceRuntime.h"

#include <mutex>
#include <vector>

/// Bit of a host blob's flags: page-locked memory.
inline constexpr u32 kBlobPageLocked = 1;

/// Ends the process with exit code -1 after one line on standard error: what the node does when
/// host memory or a device array it needs is missing.
[[noreturn]] void KilnworksOutOfMemory(const char* what, u64 bytes);

class BaseBlob {
public:
    virtual ~BaseBlob() = default;
};

class BaseCpuBlob : public BaseBlob {
public:
    /// `count` elements of `elementSize` bytes, zero-filled; page-locked with kBlobPageLocked.
    /// Count 0 allocates nothing. A failed allocation ends the process.
    BaseCpuBlob(IDeviceRuntime* runtime, u64 elementSize, u64 count, u32 flags);
    ~BaseCpuBlob() override;
    BaseCpuBlob(const BaseCpuBlob&) = delete;
    BaseCpuBlob& operator=(const BaseCpuBlob&) = delete;

    void* data = nullptr;     ///< the host memory
    u64 byteSize = 0;         ///< elementSize x elementCount
    u64 elementSize = 0;
    u64 elementCount = 0;
    u64 alignment = 16;
    u32 flags = 0;            ///< kBlobPageLocked

private:
    IDeviceRuntime* runtime;
};

class BaseCudaBlob : public BaseBlob {
public:
    /// `count` elements on the current device, zero-filled. Count 0 allocates nothing; a failed
    /// allocation leaves `device` null (the users test it).
    BaseCudaBlob(IDeviceRuntime* runtime, u64 elementSize, u64 count);
    ~BaseCudaBlob() override;
    BaseCudaBlob(const BaseCudaBlob&) = delete;
    BaseCudaBlob& operator=(const BaseCudaBlob&) = delete;

    u64 byteSize = 0;
    u64 elementSize = 0;
    u64 elementCount = 0;
    u64 alignment = 16;
    u32 flags = 0;
    void* device = nullptr;   ///< the device memory

private:
    IDeviceRuntime* runtime;
};

template <class T>
class CpuBlob final : public BaseCpuBlob {
public:
    CpuBlob(IDeviceRuntime* runtime, u64 count, u32 flags) : BaseCpuBlob(runtime, sizeof(T), count, flags) {}
    T* Data() const { return static_cast<T*>(data); }
    T& operator[](u64 i) const { return Data()[i]; }
};

template <class T>
class CudaBlob final : public BaseCudaBlob {
public:
    CudaBlob(IDeviceRuntime* runtime, u64 count) : BaseCudaBlob(runtime, sizeof(T), count) {}
    T* Data() const { return static_cast<T*>(device); }
};

/// A host array and its device twin of the same type and count.
template <class T>
struct SBlobPair {
    CpuBlob<T>* host = nullptr;
    CudaBlob<T>* device = nullptr;
};

/// Makes, lists and frees the node's blobs. Device workers prepare their devices at the same
/// time, so the list and the totals are guarded.
class BlobFactory {
public:
    explicit BlobFactory(IDeviceRuntime* runtime) : runtime(runtime) {}
    ~BlobFactory() { ReleaseAll(); }
    BlobFactory(const BlobFactory&) = delete;
    BlobFactory& operator=(const BlobFactory&) = delete;

    template <class T>
    CpuBlob<T>* CreateCpuBlob(u64 count, u32 flags = 0) {
        auto* blob = new CpuBlob<T>(runtime, count, flags);
        Add(blob, blob->byteSize, 0);
        return blob;
    }
    /// On the calling thread's current device.
    template <class T>
    CudaBlob<T>* CreateCudaBlob(u64 count) {
        auto* blob = new CudaBlob<T>(runtime, count);
        Add(blob, 0, blob->byteSize);
        return blob;
    }
    /// A host blob (not page-locked) and a device blob of the same type and count; a failed
    /// device allocation ends the process.
    template <class T>
    SBlobPair<T> CreateBlobPair(u64 count) {
        SBlobPair<T> pair{CreateCpuBlob<T>(count), CreateCudaBlob<T>(count)};
        if (count && !pair.device->device) KilnworksOutOfMemory("device array", pair.device->byteSize);
        return pair;
    }
    /// Deletes every listed blob and zeroes the totals.
    void ReleaseAll();

    u64 HostBytes();
    u64 DeviceBytes();
    u64 BlobCount();

private:
    void Add(BaseBlob* blob, u64 hostBytes, u64 deviceBytes);

    IDeviceRuntime* runtime;
    std::mutex lock;
    std::vector<BaseBlob*> blobs;
    u64 hostTotal = 0;
    u64 deviceTotal = 0;
};

/// Copies a host blob into its device twin; both must exist with the same byte size, else the
/// process ends.
void CopyBlobToDevice(IDeviceRuntime* runtime, const BaseCpuBlob* host, const BaseCudaBlob* device);

/// The device pointer of `blob`, ending the process when its allocation failed.
template <class T>
T* RequireDevice(const CudaBlob<T>* blob) {
    if (!blob || (blob->elementCount && !blob->device))
        KilnworksOutOfMemory("device array", blob ? blob->byteSize : 0);
    return blob->Data();
}

/// A list of neuron indices on a device with a page-locked host copy: bytes 0-3 the count,
/// bytes 4-7 the events its queueing dropped, the indices from byte kSpikedHeaderBytes.
class SpikedNeuronBuffer {
public:
    /// Room for `capacity` indices on device `deviceIndex` (the current device).
    SpikedNeuronBuffer(BlobFactory& factory, u32 capacity, u32 deviceIndex);

    CudaBlob<u8>* device;     ///< the device copy
    CpuBlob<u8>* host;        ///< the page-locked host copy
    u64 byteSize;             ///< kSpikedHeaderBytes + 4 x capacity
    bool deviceOnly = false;  ///< every buffer has its host copy
    u32 capacity;             ///< indices it holds
    u32 deviceIndex;          ///< the device that owns the device copy

    /// The host copy's count word.
    u32& HostCount() const { return *reinterpret_cast<u32*>(host->Data()); }
    /// The host copy's indices.
    u32* HostIndices() const { return reinterpret_cast<u32*>(host->Data() + kSpikedHeaderBytes); }
};
