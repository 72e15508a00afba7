// The CUDA back end of the device runtime: the runtime calls, the constant blocks, texture and
// surface objects, GL interoperation, and thin __global__ wrappers around the kernels of Kernels.h.
#include "gpunode/DeviceRuntime.h"
#include "gpunode/Kernels.h"

#include <cuda_gl_interop.h>
#include <cuda_runtime.h>

#include <cstring>
#include <map>
#include <mutex>

namespace {

// The constant blocks of the current device.
__constant__ SKernelConstants gc;

__device__ inline SThreadPos Position() { return SThreadPos{blockIdx.x, threadIdx.x, blockDim.x, gridDim.x}; }

__global__ void cuEventBasedFiringsDeliveryAndSynUpdateKernel(SDeviceView v, SKernelScalars s) {
    DeliveryKernel(gc, v, s, Position());
}

__global__ void cuDeliverFiringsKernelReset(SDeviceView v, SKernelScalars s) { DeliveryResetKernel(gc, v, s, Position()); }

__global__ void cuAxialCurrentKernel(SDeviceView v, SKernelScalars s) { AxialCurrentKernel(gc, v, s, Position()); }

__global__ void cuCompartmentUpdateIdendrAndUVNextKernel(SDeviceView v, SKernelScalars s) {
    __shared__ u32 typeSpikes[kMaxDeviceNeuronTypes];
    for (u32 t = threadIdx.x; t < kMaxDeviceNeuronTypes; t += blockDim.x) typeSpikes[t] = 0;
    __syncthreads();
    CompartmentUpdateKernel(gc, v, s, Position(), typeSpikes);
    __syncthreads();
    CompartmentUpdateFlush(gc, v, Position(), typeSpikes);
}

__global__ void cuLtpUpdateSpikedSynapses_PostSynaptic(SDeviceView v, SKernelScalars s) {
    PotentiationKernel(gc, v, s, Position());
}

__global__ void cuAddSpikedToFiringsBufferNEWDirectTransposed(SDeviceView v, SKernelScalars s) {
    QueueOwnSpikesKernel(gc, v, s, Position());
}

__global__ void cuAddSpikedToFiringsBufferNEW(SDeviceView v, SKernelScalars s) { QueueListKernel(gc, v, s, Position()); }

__global__ void cuComputeSynWeightHistogramsKernel(SDeviceView v, SKernelScalars s) {
    __shared__ u32 bins[kHistogramLanes * kHistogramBins];
    for (u32 t = threadIdx.x; t < kHistogramLanes * kHistogramBins; t += blockDim.x) bins[t] = 0;
    __syncthreads();
    HistogramKernel(gc, v, s, Position(), bins);
    __syncthreads();
    HistogramFlush(gc, v, Position(), bins);
}

__global__ void cuComputeCompartmenSpikeRateAdjustFacKernel(SDeviceView v, SKernelScalars s) {
    RateAdjustKernel(gc, v, s, Position());
}

__global__ void cuUpdateEegDataKernel(SDeviceView v, SKernelScalars s) { EegKernel(gc, v, s, Position()); }

__global__ void cuFillSomaVoltageTextureKernel(SDeviceView v, SKernelScalars s) {
    PaintVoltagesKernel(gc, v, s, Position());
}

__global__ void cuFillSomaVoltageTextureKernel_WithIndices(SDeviceView v, SKernelScalars s) {
    PaintListedKernel(gc, v, s, Position());
}

__global__ void cuDownloadNeuronSynapseWeightsKernel(SDeviceView v, SKernelScalars s) {
    DownloadWeightsKernel(gc, v, s, Position());
}

class CCudaRuntime final : public IDeviceRuntime {
public:
    const char* Name() const override { return "CUDA"; }

    bool GetDeviceCount(u32* count, const char** reason) override {
        int n = 0;
        const cudaError_t e = cudaGetDeviceCount(&n);
        if (e != cudaSuccess || n <= 0) {
            *count = 0;
            if (reason) *reason = e != cudaSuccess ? cudaGetErrorString(e) : "no CUDA device found";
            cudaGetLastError();
            return false;
        }
        *count = u32(n);
        return true;
    }

    bool GetDeviceProperties(u32 device, SDeviceProperties* out) override {
        cudaDeviceProp p{};
        if (cudaGetDeviceProperties(&p, int(device)) != cudaSuccess) return false;
        memset(out, 0, sizeof *out);
        strncpy(out->name, p.name, sizeof out->name - 1);
        out->totalMemory = p.totalGlobalMem;
        auto attribute = [&](cudaDeviceAttr a) {
            int value = 0;
            cudaDeviceGetAttribute(&value, a, int(device));
            return u32(value);
        };
        out->major = attribute(cudaDevAttrComputeCapabilityMajor);
        out->minor = attribute(cudaDevAttrComputeCapabilityMinor);
        out->multiProcessorCount = attribute(cudaDevAttrMultiProcessorCount);
        out->clockRateKHz = attribute(cudaDevAttrClockRate);
        out->memoryClockRateKHz = attribute(cudaDevAttrMemoryClockRate);
        out->memoryBusWidth = attribute(cudaDevAttrGlobalMemoryBusWidth);
        return true;
    }

    bool SetDevice(u32 device) override { return cudaSetDevice(int(device)) == cudaSuccess; }

    bool MemGetInfo(u64* freeBytes, u64* totalBytes) override {
        size_t f = 0, t = 0;
        if (cudaMemGetInfo(&f, &t) != cudaSuccess) return false;
        *freeBytes = f;
        *totalBytes = t;
        return true;
    }

    void* DeviceAlloc(u64 bytes) override {
        void* p = nullptr;
        return bytes && cudaMalloc(&p, bytes) == cudaSuccess ? p : nullptr;
    }
    void DeviceFree(void* p) override { cudaFree(p); }
    void* PinnedAlloc(u64 bytes) override {
        void* p = nullptr;
        return bytes && cudaMallocHost(&p, bytes) == cudaSuccess ? p : nullptr;
    }
    void PinnedFree(void* p) override { cudaFreeHost(p); }
    bool Memset(void* device, int value, u64 bytes) override { return cudaMemset(device, value, bytes) == cudaSuccess; }
    bool CopyToDevice(void* device, const void* host, u64 bytes) override {
        return cudaMemcpy(device, host, bytes, cudaMemcpyHostToDevice) == cudaSuccess;
    }
    bool CopyToHost(void* host, const void* device, u64 bytes) override {
        return cudaMemcpy(host, device, bytes, cudaMemcpyDeviceToHost) == cudaSuccess;
    }
    bool CopyPeer(void* dst, u32 dstDevice, const void* src, u32 srcDevice, u64 bytes) override {
        return cudaMemcpyPeer(dst, int(dstDevice), src, int(srcDevice), bytes) == cudaSuccess;
    }
    bool Synchronize() override { return cudaDeviceSynchronize() == cudaSuccess; }

    DeviceStream CreateStream() override {
        cudaStream_t s = nullptr;
        return cudaStreamCreate(&s) == cudaSuccess ? s : nullptr;
    }
    void DestroyStream(DeviceStream stream) override { cudaStreamDestroy(static_cast<cudaStream_t>(stream)); }
    bool CopyToDeviceAsync(void* device, const void* host, u64 bytes, DeviceStream stream) override {
        return cudaMemcpyAsync(device, host, bytes, cudaMemcpyHostToDevice, static_cast<cudaStream_t>(stream)) == cudaSuccess;
    }
    DeviceEvent CreateEvent() override {
        cudaEvent_t e = nullptr;
        return cudaEventCreate(&e) == cudaSuccess ? e : nullptr;
    }
    void DestroyEvent(DeviceEvent event) override { cudaEventDestroy(static_cast<cudaEvent_t>(event)); }
    bool RecordEvent(DeviceEvent event, DeviceStream stream) override {
        return cudaEventRecord(static_cast<cudaEvent_t>(event), static_cast<cudaStream_t>(stream)) == cudaSuccess;
    }
    bool WaitEvent(DeviceEvent event) override { return cudaEventSynchronize(static_cast<cudaEvent_t>(event)) == cudaSuccess; }

    DeviceTexture CreateTexture(const f32* texels, u32 width, u32 height) override {
        cudaChannelFormatDesc format = cudaCreateChannelDesc<float>();
        cudaArray_t array = nullptr;
        if (cudaMallocArray(&array, &format, width, height) != cudaSuccess) return 0;
        if (cudaMemcpy2DToArray(array, 0, 0, texels, width * sizeof(f32), width * sizeof(f32), height,
                                cudaMemcpyHostToDevice) != cudaSuccess) {
            cudaFreeArray(array);
            return 0;
        }
        cudaResourceDesc resource{};
        resource.resType = cudaResourceTypeArray;
        resource.res.array.array = array;
        cudaTextureDesc desc{};
        desc.addressMode[0] = cudaAddressModeClamp;
        desc.addressMode[1] = cudaAddressModeClamp;
        desc.filterMode = cudaFilterModePoint;
        desc.readMode = cudaReadModeElementType;
        desc.normalizedCoords = 0;
        cudaTextureObject_t texture = 0;
        if (cudaCreateTextureObject(&texture, &resource, &desc, nullptr) != cudaSuccess) {
            cudaFreeArray(array);
            return 0;
        }
        std::lock_guard<std::mutex> guard(lock);
        arrays[texture] = array;
        return texture;
    }

    void DestroyTexture(DeviceTexture texture) override {
        cudaDestroyTextureObject(texture);
        std::lock_guard<std::mutex> guard(lock);
        auto it = arrays.find(texture);
        if (it == arrays.end()) return;
        cudaFreeArray(it->second);
        arrays.erase(it);
    }

    bool UploadConstants(const SKernelConstants& constants) override {
        return cudaMemcpyToSymbol(gc, &constants, sizeof constants) == cudaSuccess;
    }

    bool Launch(KernelId id, SLaunchShape shape, const SDeviceView& v, const SKernelScalars& s) override {
        if (shape.blocks == 0 || shape.threads == 0) return true;
        const dim3 grid(shape.blocks), block(shape.threads);
        switch (id) {
            case KernelId::Delivery: cuEventBasedFiringsDeliveryAndSynUpdateKernel<<<grid, block>>>(v, s); break;
            case KernelId::DeliveryReset: cuDeliverFiringsKernelReset<<<grid, block>>>(v, s); break;
            case KernelId::AxialCurrent: cuAxialCurrentKernel<<<grid, block>>>(v, s); break;
            case KernelId::CompartmentUpdate: cuCompartmentUpdateIdendrAndUVNextKernel<<<grid, block>>>(v, s); break;
            case KernelId::Potentiation: cuLtpUpdateSpikedSynapses_PostSynaptic<<<grid, block>>>(v, s); break;
            case KernelId::QueueOwnSpikes: cuAddSpikedToFiringsBufferNEWDirectTransposed<<<grid, block>>>(v, s); break;
            case KernelId::QueueList: cuAddSpikedToFiringsBufferNEW<<<grid, block>>>(v, s); break;
            case KernelId::WeightHistogram: cuComputeSynWeightHistogramsKernel<<<grid, block>>>(v, s); break;
            case KernelId::RateAdjust: cuComputeCompartmenSpikeRateAdjustFacKernel<<<grid, block>>>(v, s); break;
            case KernelId::Eeg: cuUpdateEegDataKernel<<<grid, block>>>(v, s); break;
            case KernelId::PaintVoltages: cuFillSomaVoltageTextureKernel<<<grid, block>>>(v, s); break;
            case KernelId::PaintListed: cuFillSomaVoltageTextureKernel_WithIndices<<<grid, block>>>(v, s); break;
            case KernelId::DownloadWeights: cuDownloadNeuronSynapseWeightsKernel<<<grid, block>>>(v, s); break;
        }
        return cudaGetLastError() == cudaSuccess;
    }

    DeviceGraphicsResource RegisterGLTexture(u32 texture, u32, u32) override {
        cudaGraphicsResource_t resource = nullptr;
        if (cudaGraphicsGLRegisterImage(&resource, texture, GL_TEXTURE_2D, cudaGraphicsRegisterFlagsSurfaceLoadStore) !=
            cudaSuccess)
            return nullptr;
        return resource;
    }

    void UnregisterGLTexture(DeviceGraphicsResource resource) override {
        cudaGraphicsUnregisterResource(static_cast<cudaGraphicsResource_t>(resource));
    }

    DeviceSurface MapSurface(DeviceGraphicsResource resource) override {
        auto r = static_cast<cudaGraphicsResource_t>(resource);
        if (cudaGraphicsMapResources(1, &r, nullptr) != cudaSuccess) return 0;
        cudaArray_t array = nullptr;
        if (cudaGraphicsSubResourceGetMappedArray(&array, r, 0, 0) != cudaSuccess) {
            cudaGraphicsUnmapResources(1, &r, nullptr);
            return 0;
        }
        cudaResourceDesc desc{};
        desc.resType = cudaResourceTypeArray;
        desc.res.array.array = array;
        cudaSurfaceObject_t surface = 0;
        if (cudaCreateSurfaceObject(&surface, &desc) != cudaSuccess) {
            cudaGraphicsUnmapResources(1, &r, nullptr);
            return 0;
        }
        return surface;
    }

    void UnmapSurface(DeviceGraphicsResource resource, DeviceSurface surface) override {
        if (surface) cudaDestroySurfaceObject(surface);
        auto r = static_cast<cudaGraphicsResource_t>(resource);
        cudaGraphicsUnmapResources(1, &r, nullptr);
    }

private:
    std::mutex lock;
    std::map<cudaTextureObject_t, cudaArray_t> arrays;
};

}  // namespace

std::unique_ptr<IDeviceRuntime> CreateCudaRuntime() { return std::make_unique<CCudaRuntime>(); }
