// The neuron registry over hand-made neuron records of the test library's types, with one NUMA
// node and with two.
#include "NeuroProject/NeuronRegistry.h"
#include "NeuroProject/NeuroProject.h"
#include "NeuroProject/TypeTables.h"
#include "ProjectFilesHelpers.h"
#include "SimulationBlock.h"
#include "neuronData.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <vector>

namespace {

// Types of the library: L23Pyramidal, L4SpinyStellate, L23Basket, L6Pyramidal, TCRelay, RTNCell.
// Type 2 (L23Basket, the only one of base type 1) gets no neuron.
constexpr u8 kTypePattern[] = {0, 1, 3, 4, 5, 0, 0, 3};

// Loads the library's types and attaches a block of 1000 neurons that has no pool yet. A test sets
// the pool pointers first and then builds the registry, which takes its data from the project.
class NeuronRegistryTest : public ProjectFilesTest {
protected:
    void SetUp() override {
        ProjectFilesTest::SetUp();
        ASSERT_TRUE(project.LoadProjectFiles("Project.xml")) << log;
        block->NumNeurons = kNeurons;
        project.block = block.get();
    }

    /// The records of neurons [first, end) with the pattern's types.
    std::vector<SNeuronRecord> Records(u32 first, u32 end) {
        std::vector<SNeuronRecord> records(end - first);
        // The vector starts at zero while the type follows the global index: in Records(600, 1000)
        // neuron 600 is element 0. The block only points at the result, so the test keeps the
        // vector alive.
        for (u32 i = first; i < end; ++i) records[i - first].typeIndex = TypeOf(i);
        return records;
    }
    // Neuron 1 gives (7 + 0) % 8 = 7, so type 3; neuron 5 gives (35 + 1) % 8 = 4, so type 5. The
    // term neuron / 5 breaks the plain period of 8: neuron 8 gets type 1, not type 0 like neuron
    // 0.
    static u8 TypeOf(u32 neuron) { return kTypePattern[(neuron * 7 + neuron / 5) % sizeof kTypePattern]; }

    /// Checks every count and list against the records' types.
    void CheckAgainstTypes(NeuronRegistry& registry) {
        // The sums must each reach 1000 at the end, so no neuron is missing or counted twice
        // across types or base types.
        u32 typeSum = 0, baseSum = 0;
        for (u8 t = 0; t < 6; ++t) {
            std::vector<u32> expected;
            for (u32 i = 0; i < kNeurons; ++i) {
                if (TypeOf(i) == t) expected.push_back(i);
            }
            u32 count = 99;
            // Neither null nor a usable address. An empty type must replace it with null, which a
            // null start value could not show.
            const u32* list = reinterpret_cast<const u32*>(1);
            // The return value 0 means success, also for a type without neurons.
            ASSERT_EQ(registry.GetTypeCount(t, &count), 0u);
            ASSERT_EQ(registry.GetTypeNeurons(t, &list), 0u);
            ASSERT_EQ(count, expected.size()) << int(t);
            if (expected.empty()) {
                EXPECT_EQ(list, nullptr) << int(t);
            } else {
                ASSERT_NE(list, nullptr);
                // A list must start on a 16 byte boundary.
                EXPECT_EQ(reinterpret_cast<uintptr_t>(list) % 16, 0u);
                // Equal vectors mean global indices in ascending order, not just the same set.
                EXPECT_EQ(std::vector<u32>(list, list + count), expected) << int(t);
            }
            typeSum += count;
        }
        for (u8 b = 0; b < 5; ++b) {
            std::vector<u32> expected;
            for (u32 i = 0; i < kNeurons; ++i) {
                // The expected list runs over the neurons, not over the types. Types that share a
                // base must therefore be merged into one ascending list, not placed one after the
                // other.
                if (NeuronTypeTables.typeBase[TypeOf(i)] == b) expected.push_back(i);
            }
            u32 count = 99;
            const u32* list = nullptr;
            ASSERT_EQ(registry.GetBaseTypeCount(b, &count), 0u);
            ASSERT_EQ(registry.GetBaseTypeNeurons(b, &list), 0u);
            ASSERT_EQ(count, expected.size()) << int(b);
            if (!expected.empty()) {
                EXPECT_EQ(std::vector<u32>(list, list + count), expected) << int(b);
            }
            baseSum += count;
        }
        EXPECT_EQ(typeSum, kNeurons);
        EXPECT_EQ(baseSum, kNeurons);
    }

    static constexpr u32 kNeurons = 1000;
    CNeuroProject project;
    // Starts zeroed, so its pool pointers are null until a test sets them. The project only gets
    // the raw pointer.
    std::unique_ptr<SSimulationBlock> block = std::make_unique<SSimulationBlock>();
};

TEST_F(NeuronRegistryTest, CountsAndListsEveryTypeWithOneNode) {
    std::vector<SNeuronRecord> pool = Records(0, kNeurons);
    block->singleNeuronPool = pool.data();
    NeuronRegistry registry(&project);
    EXPECT_EQ(registry.Data()->block, block.get());
    EXPECT_EQ(registry.Data()->project, &project);
    EXPECT_EQ(registry.Data()->typeCount, 6u);
    EXPECT_EQ(registry.Data()->baseTypeCount, 5u);
    CheckAgainstTypes(registry);
    // Base type 1 has only L23Basket, which has no neuron.
    u32 count = 5;
    const u32* list = nullptr;
    // A valid index without neurons is no error: the call returns 0 and sets the count to 0.
    EXPECT_EQ(registry.GetBaseTypeCount(1, &count), 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(registry.GetBaseTypeNeurons(1, &list), 0u);
    EXPECT_EQ(list, nullptr);
}

TEST_F(NeuronRegistryTest, CountsAndListsEveryTypeWithTwoNodes) {
    std::vector<SNeuronRecord> first = Records(0, 600), second = Records(600, kNeurons);
    block->nodeCount = 2;
    // Neuron 600 is the first record of the second pool. The expected lists are the same as with
    // one node, so indices stay global and ascending across the border.
    block->nodeRanges[0] = {0, 600};
    block->nodeRanges[1] = {600, kNeurons};
    block->nodeNeuronPools[0] = first.data();
    block->nodeNeuronPools[1] = second.data();
    NeuronRegistry registry(&project);
    CheckAgainstTypes(registry);
}

TEST_F(NeuronRegistryTest, IndicesBeyondTheLoadedTypesLeaveTheOutputAlone) {
    std::vector<SNeuronRecord> pool = Records(0, kNeurons);
    block->singleNeuronPool = pool.data();
    NeuronRegistry registry(&project);
    const u32 kUntouched = 0xDEADBEEF;
    const u32* const kUntouchedList = reinterpret_cast<const u32*>(8);
    // 6 is the first index past the six types. 127 and 128 lie on both sides of the signed 8 bit
    // limit, where a signed comparison would take 128 for a negative and thus small number, and
    // 255 is the largest value.
    for (u8 index : {u8(6), u8(127), u8(128), u8(255)}) {
        u32 count = kUntouched;
        const u32* list = kUntouchedList;
        EXPECT_EQ(registry.GetTypeCount(index, &count), 1u) << int(index);
        EXPECT_EQ(registry.GetTypeNeurons(index, &list), 1u) << int(index);
        EXPECT_EQ(count, kUntouched);
        EXPECT_EQ(list, kUntouchedList);
    }
    // There are five base types, so 5 is already out of range here although it is a valid type
    // index.
    for (u8 index : {u8(5), u8(128)}) {
        u32 count = kUntouched;
        const u32* list = kUntouchedList;
        EXPECT_EQ(registry.GetBaseTypeCount(index, &count), 1u) << int(index);
        EXPECT_EQ(registry.GetBaseTypeNeurons(index, &list), 1u) << int(index);
        EXPECT_EQ(count, kUntouched);
        EXPECT_EQ(list, kUntouchedList);
    }
    // A null output is refused with the same code 1, even though index 0 is valid.
    EXPECT_EQ(registry.GetTypeCount(0, nullptr), 1u);
    EXPECT_EQ(registry.GetBaseTypeNeurons(0, nullptr), 1u);
}

TEST_F(NeuronRegistryTest, ProjectDeletesItsRegistryThroughTheInterface) {
    std::vector<SNeuronRecord> pool = Records(0, kNeurons);
    block->singleNeuronPool = pool.data();
    // Created on the heap so that the test decides when the destructor runs. The block still
    // belongs to the fixture.
    auto* scoped = new CNeuroProject;
    ASSERT_TRUE(scoped->LoadProjectFiles("Project.xml"));
    scoped->block = block.get();
    // The project takes over the registry; the test must not delete it.
    scoped->neuronRegistry = new NeuronRegistry(scoped);
    u32 count = 0;
    EXPECT_EQ(scoped->neuronRegistry->GetTypeCount(0, &count), 0u);
    EXPECT_GT(count, 0u);
    // The reset keeps it (it belongs to the built network); the destructor frees it.
    scoped->Reset();
    EXPECT_NE(scoped->neuronRegistry, nullptr);
    delete scoped;  // no leak under the sanitizer build
}

TEST_F(NeuronRegistryTest, WithoutANetworkEveryCountIsZero) {
    // A registry can be built before the network exists; its counts are then 0 and the calls still
    // succeed.
    NeuronRegistry registry(&project);  // no neuron pool in the block
    u32 count = 9;
    EXPECT_EQ(registry.GetTypeCount(0, &count), 0u);
    EXPECT_EQ(count, 0u);
    project.block = nullptr;
    // A second registry is built because the block pointer has changed to null since the first one
    // was made.
    NeuronRegistry detached(&project);
    EXPECT_EQ(detached.GetBaseTypeCount(0, &count), 0u);
    EXPECT_EQ(count, 0u);
}

}  // namespace
