// The slot order of the three compute interfaces and the layouts of the records that cross them.
#include "compute/ComputeInterfaces.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The position of a virtual operation in its class's virtual table, read from a pointer to it:
// the C++ ABI stores 1 + the operation's byte offset in the table.
template <class Pmf>
int SlotOf(Pmf pmf) {
    // These two words mirror how the ABI stores a pointer to a member function. For a virtual
    // operation ptr holds the encoded table offset, otherwise it holds the function's address.
    struct Raw {
        uintptr_t ptr;
        ptrdiff_t adjust;
    };
    // A compiler with a different pointer-to-member layout stops here at build time instead of
    // yielding meaningless slot numbers.
    static_assert(sizeof(Pmf) == sizeof(Raw));
    Raw raw;
    // The language has no cast from a member pointer to an integer, so the bytes are copied.
    memcpy(&raw, &pmf, sizeof raw);
    // Table offsets are multiples of the pointer size, so 1 + offset is odd. The -1 matches no
    // slot of the contract, so an operation that lost its virtual shows up as a mismatch in
    // ExpectSlots.
    if ((raw.ptr & 1) == 0) return -1;  // not a virtual operation
    // With 8-byte pointers, slot 5 is stored as 41, and (41 - 1) / 8 gives 5 back.
    return int((raw.ptr - 1) / sizeof(void*));
}

struct SlotCase {
    const char* name;
    int slot;   // the contract's slot
    int found;  // the header's
};

// The operation is written once, so the name a failure prints and the pointer measured cannot
// disagree. Taking &Class::Op without a cast needs an operation that is not overloaded.
#define SLOT(Class, Op, n) SlotCase{#Op, n, SlotOf(&Class::Op)}

// Checks the table against the header, and also the table against itself: it must have `total`
// rows and name each slot from 0 to total - 1 exactly once.
void ExpectSlots(const std::vector<SlotCase>& cases, size_t total) {
    EXPECT_EQ(cases.size(), total);
    std::vector<int> seen(total, 0);
    for (const SlotCase& c : cases) {
        // The check does not stop at the first mismatch. An operation inserted in the middle of
        // the header therefore shows as a run of shifted names, the first of which marks the
        // place.
        EXPECT_EQ(c.found, c.slot) << c.name;
        // Out-of-range slots are left out of the tally, since they would write past the vector.
        // The sign is tested before the cast, because a negative int becomes a huge size_t.
        if (c.slot >= 0 && size_t(c.slot) < total) ++seen[c.slot];
    }
    // If 8 were typed twice and 9 left out, slot 8 would count 2 and slot 9 would count 0.
    for (size_t k = 0; k < total; ++k) EXPECT_EQ(seen[k], 1) << "slot " << k;
}

// Reserved operations are listed too, because they take up table entries: removing one would shift
// every later operation down a slot.
TEST(ComputeInterfaces, ComputeNodeOperationsSitInTheirSlots) {
    ExpectSlots({SLOT(IComputeNode, AddRef, 0),
                 SLOT(IComputeNode, Release, 1),
                 SLOT(IComputeNode, QueryInterface, 2),
                 SLOT(IComputeNode, GetName, 3),
                 SLOT(IComputeNode, GetNodeInfo, 4),
                 SLOT(IComputeNode, Initialize, 5),
                 SLOT(IComputeNode, GetId, 6),
                 SLOT(IComputeNode, Reserved7, 7),
                 SLOT(IComputeNode, IsMultiDevice, 8),
                 SLOT(IComputeNode, GetCapacity, 9),
                 SLOT(IComputeNode, Reserved10, 10),
                 SLOT(IComputeNode, Reserved11, 11),
                 SLOT(IComputeNode, Reserved12, 12),
                 SLOT(IComputeNode, Reserved13, 13),
                 SLOT(IComputeNode, Reserved14, 14),
                 SLOT(IComputeNode, SetNeuronRange, 15),
                 SLOT(IComputeNode, GetDeviceCount, 16),
                 SLOT(IComputeNode, Start, 17),
                 SLOT(IComputeNode, Pause, 18),
                 SLOT(IComputeNode, Resume, 19),
                 SLOT(IComputeNode, Stop, 20),
                 SLOT(IComputeNode, Reserved21, 21),
                 SLOT(IComputeNode, Reserved22, 22),
                 SLOT(IComputeNode, Reserved23, 23),
                 SLOT(IComputeNode, Reserved24, 24),
                 SLOT(IComputeNode, GetNeuronRange, 25),
                 SLOT(IComputeNode, Reserved26, 26),
                 SLOT(IComputeNode, Reserved27, 27),
                 SLOT(IComputeNode, Reserved28, 28),
                 SLOT(IComputeNode, SubmitNeuronSpikes, 29),
                 SLOT(IComputeNode, SubmitRetinaSpikes, 30),
                 SLOT(IComputeNode, Reserved31, 31),
                 SLOT(IComputeNode, Reserved32, 32),
                 SLOT(IComputeNode, GetPartitions, 33),
                 SLOT(IComputeNode, SelectNeuron, 34),
                 SLOT(IComputeNode, SetVoltageTextures, 35),
                 SLOT(IComputeNode, ResetVisualization, 36),
                 SLOT(IComputeNode, Reserved37, 37),
                 SLOT(IComputeNode, GetVoltageBuffer, 38),
                 SLOT(IComputeNode, UpdateVoltageTexture, 39),
                 SLOT(IComputeNode, SetVolumeTexture, 40),
                 SLOT(IComputeNode, ReleaseVolumeTexture, 41),
                 SLOT(IComputeNode, UpdateVolumeTexture, 42)},
                kComputeNodeSlots);
}

// Operations that share a name with the node's have their own numbers here: SubmitNeuronSpikes is
// 29 on the node but 12 on the manager.
TEST(ComputeInterfaces, ComputeManagerOperationsSitInTheirSlots) {
    ExpectSlots({SLOT(IComputeMgr, AddRef, 0),
                 SLOT(IComputeMgr, Release, 1),
                 SLOT(IComputeMgr, QueryInterface, 2),
                 SLOT(IComputeMgr, GetMaxComputeThreads, 3),
                 SLOT(IComputeMgr, RegisterComputeThread, 4),
                 SLOT(IComputeMgr, RegisterNodeCallback, 5),
                 SLOT(IComputeMgr, Reserved6, 6),
                 SLOT(IComputeMgr, GetAnnouncedThreadCount, 7),
                 SLOT(IComputeMgr, GetNodeCount, 8),
                 SLOT(IComputeMgr, QueryNode, 9),
                 SLOT(IComputeMgr, QuerySimulation, 10),
                 SLOT(IComputeMgr, GetMaxNodes, 11),
                 SLOT(IComputeMgr, SubmitNeuronSpikes, 12),
                 SLOT(IComputeMgr, SubmitRetinaSpikes, 13),
                 SLOT(IComputeMgr, Reserved14, 14),
                 SLOT(IComputeMgr, Reserved15, 15),
                 SLOT(IComputeMgr, CreateNeuronDataMap, 16),
                 SLOT(IComputeMgr, QueueWorkItem, 17),
                 SLOT(IComputeMgr, FindNeuronDataMap, 18),
                 SLOT(IComputeMgr, GetComputeManager, 19),
                 SLOT(IComputeMgr, AddEventCount, 20),
                 SLOT(IComputeMgr, RecordSpikes, 21),
                 SLOT(IComputeMgr, IsVisualizationEnabled, 22),
                 SLOT(IComputeMgr, SelectNeuron, 23),
                 SLOT(IComputeMgr, SetVoltageTextures, 24),
                 SLOT(IComputeMgr, ResetVisualization, 25),
                 SLOT(IComputeMgr, Reserved26, 26),
                 SLOT(IComputeMgr, NormalizeV1Inputs, 27),
                 SLOT(IComputeMgr, SetVolumeTexture, 28),
                 SLOT(IComputeMgr, Reserved29, 29),
                 SLOT(IComputeMgr, UpdateVolumeTexture, 30),
                 SLOT(IComputeMgr, LockGpuTransfer, 31),
                 SLOT(IComputeMgr, UnlockGpuTransfer, 32),
                 SLOT(IComputeMgr, ReleaseNeuronDataMap, 33)},
                kComputeMgrSlots);
}

TEST(ComputeInterfaces, SimulationOperationsSitInTheirSlots) {
    ExpectSlots({SLOT(ISimulation, AddRef, 0),
                 SLOT(ISimulation, Release, 1),
                 SLOT(ISimulation, QueryInterface, 2),
                 SLOT(ISimulation, Reserved3, 3),
                 SLOT(ISimulation, Reserved4, 4),
                 SLOT(ISimulation, Reserved5, 5),
                 SLOT(ISimulation, Reserved6, 6),
                 SLOT(ISimulation, GetStep, 7),
                 SLOT(ISimulation, GetStepUnchecked, 8),
                 SLOT(ISimulation, GetStepsPerSecond, 9),
                 SLOT(ISimulation, GetStepLength, 10),
                 SLOT(ISimulation, GetReceptorTimeConstants, 11),
                 SLOT(ISimulation, FillRegionStatistics, 12),
                 SLOT(ISimulation, GetStatus, 13),
                 SLOT(ISimulation, IsNeuronExperimentEnabled, 14),
                 SLOT(ISimulation, Log, 15),
                 SLOT(ISimulation, SetWeightHistogram, 16)},
                kSimulationSlots);
}

TEST(ComputeInterfaces, CrossingRecordsKeepTheirBytes) {
    // Field values land at the byte offsets a separately built module reads, little-endian.
    SNodeRange range;
    // The filler shows which bytes the two assignments leave alone, so the checks at 31 and 48
    // catch a field that starts early or runs long.
    memset(&range, 0xEE, sizeof range);
    // All eight bytes differ, so the first and last byte read back fix both the position and the
    // byte order.
    range.firstNeuron = 0x0102030405060708ull;
    range.endNeuron = 42;
    const u8* r = reinterpret_cast<const u8*>(&range);
    EXPECT_EQ(r[31], 0xEE);
    EXPECT_EQ(r[32], 0x08);
    EXPECT_EQ(r[39], 0x01);
    EXPECT_EQ(r[40], 42);
    // An endNeuron wider than eight bytes would have written a zero here.
    EXPECT_EQ(r[48], 0xEE);

    SNodePartition parts[2];
    memset(parts, 0, sizeof parts);
    // Using the second element tests the record's size as well as its offsets. With 20-byte
    // records the field is at byte 32; padding to 24 would move it to 36 and leave a zero here.
    parts[1].firstNeuron = 7;
    parts[1].neuronCount = 9;
    const u8* p = reinterpret_cast<const u8*>(parts);
    EXPECT_EQ(p[20 + 12], 7);
    EXPECT_EQ(p[20 + 16], 9);

    SComputeNodeInfo info{};
    // The lowest byte, D4, must come first at 272 and the highest, A1, last at 275.
    info.memoryBandwidth = 0xA1B2C3D4;
    const u8* i = reinterpret_cast<const u8*>(&info);
    EXPECT_EQ(i[272], 0xD4);
    EXPECT_EQ(i[275], 0xA1);
}

TEST(ComputeInterfaces, EntryListsGrowAndClear) {
    SComputeNodeEntry e;
    // An all-zero entry is the empty list that the first append starts from.
    memset(&e, 0, sizeof e);
    // A failed append ends the test, since the reads below need all 40 elements. Tripling makes
    // values differ from their positions: the last is 39 * 3 = 117.
    for (u32 k = 0; k < 40; ++k) ASSERT_TRUE(AppendThreadIndex(&e, k * 3));
    EXPECT_EQ(e.threadIndexCount, 40u);
    // Only a lower bound is checked, so the growth policy may change freely.
    EXPECT_GE(e.threadIndexCapacity, 40u);
    EXPECT_EQ(e.threadIndices[0], 0u);
    EXPECT_EQ(e.threadIndices[39], 117u);
    ClearThreadIndices(&e);
    EXPECT_EQ(e.threadIndices, nullptr);
    EXPECT_EQ(e.threadIndexCount, 0u);
}

}  // namespace
