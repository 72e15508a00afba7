// The node's buffers: host and device blobs, the factory's totals and release, the copy to a
// device twin, and the spiked-neuron buffer.
#include "GpuTestSupport.h"

#include "gpunode/Blobs.h"

namespace {

// The runtime is declared before the factory because the factory is built with its address.
// Members are destroyed in reverse order, so the runtime outlives the factory.
class BlobTest : public ::testing::Test {
protected:
    BlobTest() : runtime(FakeDevices(1), "none"), factory(&runtime) { runtime.SetDevice(0); }
    CHostRuntime runtime;
    BlobFactory factory;
};

TEST_F(BlobTest, BlobsAreZeroFilledAndCountedWhateverTheirKind) {
    struct Case {
        const char* what;
        u64 count;
        u32 flags;
    };
    // The odd size gives 37 * 2 = 74 host bytes and 37 * 4 = 148 device bytes, neither a multiple
    // of the 16-byte alignment, so rounding up in the byte counts would show.
    const Case cases[] = {{"empty", 0, 0}, {"one", 1, 0}, {"page-locked", 1000, kBlobPageLocked}, {"odd size", 37, 0}};
    // These sums run across the cases without a reset, since the factory's totals cover every blob
    // it has made so far: 2076 host and 4152 device bytes after the loop.
    u64 host = 0, device = 0;
    for (const Case& c : cases) {
        CpuBlob<u16>* h = factory.CreateCpuBlob<u16>(c.count, c.flags);
        CudaBlob<f32>* d = factory.CreateCudaBlob<f32>(c.count);
        EXPECT_EQ(h->byteSize, 2 * c.count) << c.what;
        EXPECT_EQ(d->byteSize, 4 * c.count) << c.what;
        EXPECT_EQ(h->elementCount, c.count) << c.what;
        EXPECT_EQ(h->alignment, 16u) << c.what;
        EXPECT_EQ(h->flags, c.flags) << c.what;
        // A blob of no elements holds a null pointer, but it is still an object that the factory
        // counts.
        EXPECT_EQ(h->data == nullptr, c.count == 0) << c.what;
        EXPECT_EQ(d->device == nullptr, c.count == 0) << c.what;
        for (u64 i = 0; i < c.count; ++i) {
            EXPECT_EQ((*h)[i], 0) << c.what;
            EXPECT_EQ(d->Data()[i], 0.0f) << c.what;
        }
        if (h->data) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(h->data) % 16, 0u) << c.what;
        }
        host += h->byteSize;
        device += d->byteSize;
    }
    // A pair counts on both sides.
    SBlobPair<u32> pair = factory.CreateBlobPair<u32>(10);
    host += 40;
    device += 40;
    ASSERT_NE(pair.device->device, nullptr);
    EXPECT_EQ(factory.HostBytes(), host);
    EXPECT_EQ(factory.DeviceBytes(), device);
    // Two blobs for each of the four cases and two for the pair make 10, the empty ones included.
    EXPECT_EQ(factory.BlobCount(), 2 * (sizeof cases / sizeof cases[0]) + 2);
    factory.ReleaseAll();
    EXPECT_EQ(factory.HostBytes(), 0u);
    EXPECT_EQ(factory.DeviceBytes(), 0u);
    EXPECT_EQ(factory.BlobCount(), 0u);
}

TEST_F(BlobTest, CopyReachesTheDeviceTwinAndAnEmptyCopyIsNothing) {
    SBlobPair<u32> pair = factory.CreateBlobPair<u32>(5);
    // The values 1, 8, 15, 22, 29 are distinct and never zero, so a zero-filled device array
    // cannot pass for a copied one.
    for (u32 i = 0; i < 5; ++i) (*pair.host)[i] = 7 * i + 1;
    CopyBlobToDevice(&runtime, pair.host, pair.device);
    for (u32 i = 0; i < 5; ++i) EXPECT_EQ(pair.device->Data()[i], 7 * i + 1);
    SBlobPair<u32> empty = factory.CreateBlobPair<u32>(0);
    CopyBlobToDevice(&runtime, empty.host, empty.device);
    EXPECT_EQ(empty.device->device, nullptr);
}

TEST_F(BlobTest, MismatchedOrMissingDeviceMemoryEndsTheProcess) {
    SBlobPair<u32> four = factory.CreateBlobPair<u32>(4);
    SBlobPair<u32> five = factory.CreateBlobPair<u32>(5);
    // The statement runs in a child process, so its fatal end leaves this test running. The sizes
    // are 16 and 20 bytes.
    EXPECT_EXIT((RefuseExitHandlers(), CopyBlobToDevice(&runtime, four.host, five.device)), ::testing::ExitedWithCode(255), "differ in size");
    // The failure is armed inside the child and does not carry over to this process, which is why
    // it is armed again below.
    EXPECT_EXIT(
        {
            RefuseExitHandlers();
            runtime.FailDeviceAllocations(1);
            factory.CreateBlobPair<f32>(3);
        },
        ::testing::ExitedWithCode(255), "could not allocate a device array of 12 bytes");
    // A single device blob whose allocation failed is left without memory for its user to find.
    runtime.FailDeviceAllocations(1);
    CudaBlob<u8>* failed = factory.CreateCudaBlob<u8>(8);
    EXPECT_EQ(failed->device, nullptr);
    EXPECT_EXIT((RefuseExitHandlers(), RequireDevice(failed)), ::testing::ExitedWithCode(255), "device array");
}

TEST_F(BlobTest, SpikedNeuronBufferHasAHeaderAndRoomForItsCapacity) {
    // Capacity 0 still takes the 256 header bytes, and 1000 takes 4256.
    for (u32 capacity : {0u, 1u, 1000u}) {
        SpikedNeuronBuffer buffer(factory, capacity, 0);
        EXPECT_EQ(buffer.byteSize, 256u + 4u * capacity);
        EXPECT_EQ(buffer.device->byteSize, buffer.byteSize);
        EXPECT_EQ(buffer.host->byteSize, buffer.byteSize);
        EXPECT_EQ(buffer.host->flags, kBlobPageLocked);
        EXPECT_FALSE(buffer.deviceOnly);
        EXPECT_EQ(buffer.HostCount(), 0u);
        // The cast makes the difference count bytes, so the indices start right behind the header.
        EXPECT_EQ(reinterpret_cast<u8*>(buffer.HostIndices()) - buffer.host->Data(), 256);
    }
}

}  // namespace
