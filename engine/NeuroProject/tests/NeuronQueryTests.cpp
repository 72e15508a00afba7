// The neuron query on neuron records made in the test, with a small brain whose thalamic
// triangles carry nucleus codes and whose brainstem triangles carry none.
#include "NeuroProject/NeuroProject.h"
#include "NeuroProject/TypeTables.h"
#include "LogCapture.h"
#include "anatomy/BrainModel.h"
#include "neuronData.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

namespace {

// It sizes both tables below and the output buffer in Query, so the three must change together.
constexpr u32 kNeurons = 12;
// An index past the brain's 8 triangles. Neuron 4 carries it and is found only as a neuron without
// a region.
constexpr u32 kUnplaced = 99;

// Triangles 0-3 the left thalamus, 4-5 the right thalamus, 6-7 the brainstem.
const i16 kLeftCodes[4] = {10, 11, 12, 10};
// A code is found by the triangle's offset in its own side's range: triangle 5 is offset 1 of the
// right thalamus, so neuron 7 has code 21.
const i16 kRightCodes[2] = {20, 21};

// Neuron i: its type and placement triangle (region code in the comment).
const u8 kTypeOf[kNeurons] = {0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2};
const u32 kTriangleOf[kNeurons] = {
    0,          // 10
    1,          // 11
    6,          // brainstem: none
    4,          // 20
    kUnplaced,  // none
    3,          // 10
    2,          // 12
    5,          // 21
    0,          // 10
    7,          // brainstem: none
    3,          // 10
    1,          // 11
};

// Builds the project by hand instead of loading files. The project and block hold plain pointers
// into members of this fixture, so a test can swap or null one of them and query again without
// building anything anew.
class NeuronQueryTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        // Base types B0, B1; types T0 and T2 on B0, T1 on B1.
        for (u8 b = 0; b < 2; ++b) {
            auto* base = new SBaseNeuron;
            base->name = "B" + std::to_string(b);
            // Only the first byte tells the ids apart: 0xB0 and 0xB1 here, 0x70 to 0x72 for the
            // types below. The unknown id 0x55 in the filter test therefore equals none of them.
            base->id[0] = 0xB0 + b;
            // The raw object is handed over to the project; the fixture never deletes it.
            ASSERT_TRUE(project.AddBaseType(base));
        }
        for (u8 t = 0; t < 3; ++t) {
            auto* type = new SNeuron;
            type->name = "T" + std::to_string(t);
            type->id[0] = 0x70 + t;
            type->baseIndex = t == 1 ? 1 : 0;
            ASSERT_TRUE(project.AddNeuronType(type));
        }
        // Comes after both loops because it works on the base types and types added so far.
        ASSERT_TRUE(project.BuildTypeTables());

        brain.triangleCount[0] = brain.triangleCount[1] = 0;
        // The ranges are half-open and adjoin: 0-4, 4-6 and 6-8 make up the total of 8 triangles.
        brain.Surface(StructureLeftThalamus).firstTriangle = 0;
        brain.Surface(StructureLeftThalamus).endTriangle = 4;
        brain.Surface(StructureRightThalamus).firstTriangle = 4;
        brain.Surface(StructureRightThalamus).endTriangle = 6;
        brain.Surface(StructureBrainstem).firstTriangle = 6;
        brain.Surface(StructureBrainstem).endTriangle = 8;
        brain.totalTriangleCount = 8;
        // The lengths must equal the two thalamus ranges above, 4 and 2 triangles. The brainstem
        // gets no array, which is why neurons 2 and 9 have no region.
        brain.triangleNucleusCodes[0] = brain.AllocateArray<i16>(4, false);
        brain.triangleNucleusCodes[1] = brain.AllocateArray<i16>(2, false);
        std::copy(std::begin(kLeftCodes), std::end(kLeftCodes), brain.triangleNucleusCodes[0]);
        std::copy(std::begin(kRightCodes), std::end(kRightCodes), brain.triangleNucleusCodes[1]);

        block = std::make_unique<SSimulationBlock>();
        block->NumNeurons = kNeurons;
        records.resize(kNeurons);
        for (u32 i = 0; i < kNeurons; ++i) records[i].typeIndex = kTypeOf[i];
        // The block borrows the vector's storage. A test that reallocates the records must set
        // this pointer again.
        block->singleNeuronPool = records.data();
        triangles.assign(std::begin(kTriangleOf), std::end(kTriangleOf));
        placement = triangles.data();

        project.block = block.get();
        project.brainModel = &brain;
        // This is the address of the pointer, not the array itself, so setting placement to null
        // or to another array takes effect without touching the project.
        project.neuronTriangles = &placement;
    }

    /// The indices of every match (the count must agree).
    std::vector<u32> Query(std::vector<u16> regions, std::vector<std::array<u8, 16>> bases,
                           std::vector<std::array<u8, 16>> types) {
        u32 count = 0;
        // The filler is no valid neuron index. If the query counted more matches than it wrote,
        // the filler would stay in the result and break the comparison.
        std::vector<u32> indices(kNeurons, 0xDEAD);
        // A std::array of 16 bytes is laid out like a row of u8[16], so the vectors can be passed
        // as id tables. The capacity equals the neuron count, so no match is cut off.
        EXPECT_TRUE(project.QueryNeurons(u32(regions.size()), regions.data(), u32(bases.size()),
                                         reinterpret_cast<const u8(*)[16]>(bases.data()), u32(types.size()),
                                         reinterpret_cast<const u8(*)[16]>(types.data()), &count, indices.data(),
                                         kNeurons));
        EXPECT_LE(count, kNeurons);
        indices.resize(count);
        return indices;
    }
    std::array<u8, 16> Id(const u8* id) {
        std::array<u8, 16> a;
        std::copy(id, id + 16, a.begin());
        return a;
    }
    std::array<u8, 16> Base(u32 b) { return Id(project.baseTypes[b]->id); }
    std::array<u8, 16> Type(u32 t) { return Id(project.neuronTypes[t]->id); }

    CNeuroProject project;
    CBrainModel brain;
    std::unique_ptr<SSimulationBlock> block;
    std::vector<SNeuronRecord> records;
    std::vector<u32> triangles;
    // Points at the triangles vector, or is null for a network without placement.
    u32* placement = nullptr;
};

// Values within one list are alternatives, while the three lists must all be met. An empty list
// filters nothing.
TEST_F(NeuronQueryTest, FiltersApplyTogether) {
    std::vector<u16> manyCodes;
    // Forty codes that no triangle has come first, so that code 12 is the 41st. Neuron 6 on
    // triangle 2 is found only if the whole list is searched.
    for (u16 c = 100; c < 140; ++c) manyCodes.push_back(c);
    manyCodes.push_back(12);
    std::array<u8, 16> unknown{};
    unknown[0] = 0x55;
    // Region 0xFFFF selects neurons without a code. For types T2 and T0 with no region or 11, the
    // regions leave neurons 1, 2, 4, 9 and 11; of these 1 and 4 are of type T1, which leaves 2, 9
    // and 11.
    const struct {
        const char* what;
        std::vector<u16> regions;
        std::vector<std::array<u8, 16>> bases, types;
        std::vector<u32> expected;
    } cases[] = {
        {"no filter", {}, {}, {}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {"region 10", {10}, {}, {}, {0, 5, 8, 10}},
        {"no region: brainstem and unplaced", {0xFFFF}, {}, {}, {2, 4, 9}},
        {"regions 21 and 10", {21, 10}, {}, {}, {0, 5, 7, 8, 10}},
        {"a code no triangle has", {13}, {}, {}, {}},
        {"41 codes, 12 last", manyCodes, {}, {}, {6}},
        {"base B0", {}, {Base(0)}, {}, {0, 2, 3, 5, 6, 8, 9, 11}},
        {"type T1", {}, {}, {Type(1)}, {1, 4, 7, 10}},
        {"base B0 and type T1", {}, {Base(0)}, {Type(1)}, {}},
        {"base B0 or B1 and type T1", {}, {Base(0), Base(1)}, {Type(1)}, {1, 4, 7, 10}},
        {"base B0 in region 10", {10}, {Base(0)}, {}, {0, 5, 8}},
        {"types T2, T0 with no region or 11", {0xFFFF, 11}, {}, {Type(2), Type(0)}, {2, 9, 11}},
        {"an unknown type", {}, {}, {unknown}, {}},
        {"an unknown base", {}, {unknown}, {}, {}},
    };
    for (const auto& c : cases) {
        // The comparison includes the order: matches come in ascending neuron index, whatever the
        // order of the filter values.
        EXPECT_EQ(Query(c.regions, c.bases, c.types), c.expected) << c.what;
    }
    // Unknown ids and codes simply match nothing and are not logged.
    EXPECT_EQ(log, "");
}

TEST_F(NeuronQueryTest, CapacityLimitsWhatIsWrittenNotWhatIsCounted) {
    // Capacity 0 writes nothing and no longer means "no limit"; capacity n writes n indices.
    const struct {
        u32 capacity;
        u32 written;
    } cases[] = {{0, 0}, {1, 1}, {5, 5}, {11, 11}, {12, 12}, {20, 12}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capacity);
        // Eight spare slots make room for the largest capacity, 12 + 8 = 20, and show any write
        // past the last match.
        std::vector<u32> indices(kNeurons + 8, 0xDEAD);
        u32 count = 0;
        ASSERT_TRUE(project.QueryNeurons(0, nullptr, 0, nullptr, 0, nullptr, &count, indices.data(), c.capacity));
        EXPECT_EQ(count, kNeurons);
        // With capacity 5, slots 0 to 4 hold their own index and the rest keep the filler,
        // although the count is still 12.
        for (u32 i = 0; i < indices.size(); ++i) EXPECT_EQ(indices[i], i < c.written ? i : 0xDEAD) << i;
    }
    // Without an output array only the count is given (the request handler's first call).
    u32 count = 0;
    // The null output wins over the capacity of 100. The temporary vector lives until the call has
    // returned.
    ASSERT_TRUE(project.QueryNeurons(1, std::vector<u16>{10}.data(), 0, nullptr, 0, nullptr, &count, nullptr, 100));
    EXPECT_EQ(count, 4u);
}

TEST_F(NeuronQueryTest, TwentyMatchesIntoTenSlots) {
    // Growing the vectors may move their storage, so the pool pointer and the placement are set
    // again below.
    records.assign(20, SNeuronRecord{});
    triangles.assign(20, kUnplaced);
    block->singleNeuronPool = records.data();
    block->NumNeurons = 20;
    placement = triangles.data();
    std::vector<u32> indices(20, 0xDEAD);
    u32 count = 0;
    ASSERT_TRUE(project.QueryNeurons(0, nullptr, 0, nullptr, 0, nullptr, &count, indices.data(), 10));
    EXPECT_EQ(count, 20u);
    for (u32 i = 0; i < 20; ++i) EXPECT_EQ(indices[i], i < 10 ? i : 0xDEAD) << i;
}

TEST_F(NeuronQueryTest, NeuronsOfSeveralNodes) {
    // The same neurons in two node pools of six.
    block->nodeCount = 2;
    // Half-open ranges of global indices. Neuron 8 is element 2 of the second pool but must still
    // be reported as 8.
    block->nodeRanges[0] = {0, 6};
    block->nodeRanges[1] = {6, 12};
    block->nodeNeuronPools[0] = records.data();
    block->nodeNeuronPools[1] = records.data() + 6;
    // With the single pool gone, the records can only come from the node pools.
    block->singleNeuronPool = nullptr;
    EXPECT_EQ(Query({10}, {}, {}), (std::vector<u32>{0, 5, 8, 10}));
    EXPECT_EQ(Query({}, {}, {Type(2)}), (std::vector<u32>{2, 5, 8, 11}));
}

TEST_F(NeuronQueryTest, WithoutBlockNetworkOrPlacement) {
    // A value no query here would give; the last check shows that the refused calls left it alone.
    // Query uses a count of its own.
    u32 count = 77;
    // No placement array: every neuron is unplaced.
    placement = nullptr;
    EXPECT_EQ(Query({0xFFFF}, {}, {}).size(), kNeurons);
    EXPECT_TRUE(Query({10}, {}, {}).empty());
    // One level further up than the null placement: now there is no pointer to the array pointer
    // either, with the same result.
    project.neuronTriangles = nullptr;
    EXPECT_EQ(Query({0xFFFF}, {}, {}).size(), kNeurons);
    // A list of non-zero count must be there.
    EXPECT_FALSE(project.QueryNeurons(2, nullptr, 0, nullptr, 0, nullptr, &count, nullptr, 0));
    EXPECT_FALSE(project.QueryNeurons(0, nullptr, 1, nullptr, 0, nullptr, &count, nullptr, 0));
    EXPECT_FALSE(project.QueryNeurons(0, nullptr, 0, nullptr, 1, nullptr, &count, nullptr, 0));
    // No network built yet.
    block->singleNeuronPool = nullptr;
    EXPECT_FALSE(project.QueryNeurons(0, nullptr, 0, nullptr, 0, nullptr, &count, nullptr, 0));
    // No block attached.
    project.block = nullptr;
    EXPECT_FALSE(project.QueryNeurons(0, nullptr, 0, nullptr, 0, nullptr, &count, nullptr, 0));
    EXPECT_EQ(count, 77u);
}

}  // namespace
