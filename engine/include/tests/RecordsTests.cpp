/*
 * Checks the byte layout and bit packing of the network records, the arithmetic that places
 * synapses in storage, and the lookups between indices and records. Layout tests fill a record and
 * read it back as bytes or through its accessors. Lookup tests use a fixture that builds a small
 * block over its own pools, then go from index to record and back. Failed lookups are observed
 * through the recorder's console text and exit status, which is why they can be followed by
 * further checks.
 */
#include "FatalRecorder.h"
#include "SynapseLookup.h"
#include "NeuronIndex.h"
#include "runtime/Topology.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

/// Console output and fatal exits of the lookups, captured instead of ending the process.
class LookupTest : public ::testing::Test {
protected:
    FatalRecorder recorder;
    // A reference into the recorder, so clearing it clears the captured text. Members are
    // initialised in declaration order, so the recorder has to stay above it.
    std::string& console = recorder.console;

    /// A block whose neurons are spread over nodes with the given range ends.
    void BuildNodes(const std::vector<u32>& ends) {
        block = std::make_unique<SSimulationBlock>();
        memset(block.get(), 0, sizeof(SSimulationBlock));
        block->nodeCount = u32(ends.size());
        block->NumNeurons = ends.back();
        bounds.resize(ends.size());
        pools.clear();
        // Each end is also the start of the next range: ends 1000 and 3000 give the half-open
        // ranges 0 to 1000 and 1000 to 3000, with pools of 1000 and 2000 records.
        u32 first = 0;
        for (size_t n = 0; n < ends.size(); ++n) {
            // Growing the outer vector moves the inner ones, which keep their heap buffers, so the
            // record pointers stored for earlier nodes stay valid.
            pools.emplace_back(ends[n] - first);
            block->nodeRanges[n] = SNeuronIndexRange{first, ends[n]};
            block->nodeNeuronPools[n] = pools[n].data();
            bounds[n] = SNodePoolBounds{pools[n].data(), pools[n].data() + pools[n].size()};
            first = ends[n];
        }
        // Set for several nodes too, but NeuronIndexFromRecord uses it just when there are fewer
        // than two.
        block->singleNeuronPool = pools[0].data();
        // The block borrows this array and the pools; resizing either after this point would leave
        // it with dangling pointers.
        block->nodePoolBounds = bounds.data();
    }

    std::unique_ptr<SSimulationBlock> block;
    std::vector<std::vector<SNeuronRecord>> pools;
    std::vector<SNodePoolBounds> bounds;
};

TEST(NeuronRecords, FieldsSitAtTheirWireOffsets) {
    // Bytes as another module (GPU node, data-map reader) sees them, little-endian.
    SNeuronRecord n{};
    // Every byte of the value differs, so byte order shows: the lowest, 0x44, comes first at
    // offset 64 and 0x11 last at 67.
    n.axonTerminalCount = 0x11223344;
    n.spikeCount = 7;
    n.Gup = 1.5f;
    n.compartmentCount = 3;
    // The two bits, 0x80 and 0x01, combine to the 0x81 expected at offset 81.
    n.flags = NeuronDisabled | NeuronExtendedType;
    n.typeIndex = 42;
    const u8* b = reinterpret_cast<const u8*>(&n);
    EXPECT_EQ(b[64], 0x44);
    EXPECT_EQ(b[67], 0x11);
    EXPECT_EQ(b[68], 7);
    f32 gup;
    // Copying the bytes out reads the float without casting the byte pointer to a float pointer.
    memcpy(&gup, b + 72, 4);
    EXPECT_EQ(gup, 1.5f);
    EXPECT_EQ(b[80], 3);
    EXPECT_EQ(b[81], 0x81);
    EXPECT_EQ(b[82], 42);

    SCompartment c{};
    c.lastSpikeStep = 0x0102030405060708ull;
    // Stored little-endian, the word puts the first child at byte 80, the second at 81 and the
    // parent at 82, so a byte-wise reader needs no shifts.
    c.links = MakeCompartmentLinks(1, 2, 0);
    c.synapseCount = 9;
    c.excitatorySynapseCount = 5;
    const u8* cb = reinterpret_cast<const u8*>(&c);
    EXPECT_EQ(cb[64], 0x08);
    EXPECT_EQ(cb[71], 0x01);
    EXPECT_EQ(cb[80], 1);
    EXPECT_EQ(cb[81], 2);
    EXPECT_EQ(cb[82], 0);
    EXPECT_EQ(cb[88], 9);
    EXPECT_EQ(cb[90], 5);

    // The delay 0x1234 spans bytes 4 and 5, low byte first, which places the node at byte 6.
    SAxonTerminal t{0xA0B0C0D0, 0x1234, 5, 0};
    const u8* tb = reinterpret_cast<const u8*>(&t);
    EXPECT_EQ(tb[0], 0xD0);
    EXPECT_EQ(tb[4], 0x34);
    EXPECT_EQ(tb[5], 0x12);
    EXPECT_EQ(tb[6], 5);
}

TEST(NeuronRecords, CompartmentLinks) {
    SCompartment soma{};
    // Packs to 0x00FF0001. A child of 0 can mean none because compartment 0 is the soma and is
    // nobody's child; a parent of 0 is the soma itself, so a missing parent needs 255.
    soma.links = MakeCompartmentLinks(1, 0, kNoParentCompartment);
    EXPECT_EQ(ParentOf(soma), 255);
    EXPECT_EQ(FirstChild(soma), 1);
    EXPECT_EQ(SecondChild(soma), 0);  // one child: byte 1 is 0
    SCompartment dendrite{};
    dendrite.links = MakeCompartmentLinks(0, 0, 0);
    EXPECT_EQ(ParentOf(dendrite), 0);
    EXPECT_EQ(FirstChild(dendrite), 0);
}

TEST(NeuronRecords, SynapseSourceAndTarget) {
    SSynapse s{};
    s.source = MakeSynapseSource(0xABCDEF, SourceExternalExcitatory);
    // Both parts are at their highest: the largest 24-bit neuron index, and 254, the last index in
    // a neuron of 255 compartments. They pack to 0xFEFFFFFF, so a spill from one part into the
    // other would show.
    s.target = MakeSynapseTarget(16777215, 254);
    EXPECT_EQ(SourceNeuron(s), 0xABCDEFu);
    EXPECT_TRUE(IsExcitatoryExternalSource(s));
    EXPECT_TRUE(IsExternalSource(s));
    SSynapseTarget t = CompartmentOfSynapse(s);
    EXPECT_EQ(t.neuron, 16777215u);
    EXPECT_EQ(t.compartment, 254);
    s.source = MakeSynapseSource(12, SourceNetworkNeuron);
    EXPECT_FALSE(IsExternalSource(s));
    // Only kind 0 is a network neuron and only 0xFD is excitatory, so 0x02 counts as external but
    // not as excitatory.
    s.source = MakeSynapseSource(12, 0x02);  // any other kind: inhibitory external
    EXPECT_TRUE(IsExternalSource(s));
    EXPECT_FALSE(IsExcitatoryExternalSource(s));
}

struct StorageCase {
    u32 synapses, excitatory;
    u64 bytes;
    u32 inhibitoryState, inhibitoryRelease;
};

TEST(SynapseStorage, SectionsAreWholeGroupsOfFour) {
    // Take 9 synapses, 4 of them excitatory: 1 and 2 groups, so inhibitory state starts at group 2
    // and its release at 2 + 2 = 4, and 6 groups of 32 bytes make 192. Where a kind has no
    // synapses its sections are empty, and neighbouring offsets coincide, as in the first row.
    const StorageCase cases[] = {
        {5, 5, 128, 4, 4},    // 2 x 2 + 0 groups
        {0, 0, 0, 0, 0},
        {1, 0, 64, 0, 1},
        {9, 4, 192, 2, 4},    // E = 4: 1 group; I = 5: 2 groups
        {40, 33, 704, 18, 20},   // E = 33: 9 groups; I = 7: 2 groups
    };
    for (const StorageCase& c : cases) {
        SSynapseStorageLayout l = SynapseStorageLayout(c.synapses, c.excitatory);
        EXPECT_EQ(l.bytes, c.bytes) << c.synapses << "/" << c.excitatory;
        EXPECT_EQ(l.inhibitoryState, c.inhibitoryState) << c.synapses << "/" << c.excitatory;
        EXPECT_EQ(l.inhibitoryRelease, c.inhibitoryRelease) << c.synapses << "/" << c.excitatory;
    }
}

TEST(SynapseStorage, SlotOfASynapse) {
    SCompartment c{};
    // The pool indices 100 to 104 are the excitatory synapses and 105 to 108 the inhibitory ones.
    c.firstSynapse = 100;
    c.synapseCount = 9;
    c.excitatorySynapseCount = 5;
    // 104 - 100 = 4 is below 5, so it is excitatory: group 4 / 4 = 1, lane 4 mod 4 = 0.
    SSynapseSlot s = SynapseSlotInCompartment(c, 104);  // synapse 4 of the excitatory section
    EXPECT_TRUE(s.excitatory);
    EXPECT_EQ(s.group, 1u);
    EXPECT_EQ(s.lane, 0u);
    s = SynapseSlotInCompartment(c, 105);  // first inhibitory synapse
    EXPECT_FALSE(s.excitatory);
    EXPECT_EQ(s.element, 0u);
    // 108 - 100 = 8, less the 5 excitatory ones, is element 3, still in the section's first group.
    s = SynapseSlotInCompartment(c, 108);
    EXPECT_EQ(s.element, 3u);
    EXPECT_EQ(s.lane, 3u);
}

TEST_F(LookupTest, TwoNodesMapIndicesToTheirPools) {
    BuildNodes({1000, 3000});
    EXPECT_EQ(NeuronRecordFromIndex(block.get(), 0), &pools[0][0]);
    EXPECT_EQ(NeuronRecordFromIndex(block.get(), 999), &pools[0][999]);
    // 1000 is the end of the first range and the start of the second; since ends are exclusive it
    // belongs to node 1, at slot 0.
    EXPECT_EQ(NeuronRecordFromIndex(block.get(), 1000), &pools[1][0]);
    EXPECT_EQ(NodeOfNeuron(block.get(), 1000), 1);
    EXPECT_EQ(NeuronRecordFromIndex(block.get(), 2999), &pools[1][1999]);
    EXPECT_EQ(NeuronIndexFromRecord(block.get(), &pools[1][0]), 1000u);
    EXPECT_EQ(NeuronIndexFromRecord(block.get(), &pools[0][17]), 17u);
    EXPECT_TRUE(NeuronIndexValid(block.get(), 2999));
    EXPECT_FALSE(NeuronIndexValid(block.get(), 3000));
    // Silence and a zero status show that the valid lookups above did not go through the fatal
    // path.
    EXPECT_EQ(console, "");
    EXPECT_EQ(recorder.exitStatus, 0);
}

TEST_F(LookupTest, IndexOutsideEveryRangeIsFatal) {
    BuildNodes({1000, 3000});
    // 3000 is one past the last neuron. The null result can be seen here because the recorder
    // keeps the process running after the fatal message.
    EXPECT_EQ(NeuronRecordFromIndex(block.get(), 3000), nullptr);
    EXPECT_NE(recorder.exitStatus, 0);
    EXPECT_NE(console.find("Requested neuron idx 3000 is out of bounds (valid range: 0 - 3000), file: numa, line: 133"),
              std::string::npos)
        << console;

    // Both are reset so that the checks below can be met only by the second failure.
    console.clear();
    recorder.exitStatus = 0;
    // The largest 32-bit index must print as 4294967295, not as -1.
    NodeOfNeuron(block.get(), 0xFFFFFFFF);
    EXPECT_NE(recorder.exitStatus, 0);
    EXPECT_NE(console.find("Requested neuron idx 4294967295 is out of bounds"), std::string::npos);
}

TEST_F(LookupTest, RecordOutsideEveryPoolIsFatal) {
    BuildNodes({1000, 3000});
    // A record on the stack lies in neither pool, so the search through the node bounds runs out.
    SNeuronRecord stray{};
    EXPECT_EQ(NeuronIndexFromRecord(block.get(), &stray), 0xFFFFFFFFu);
    EXPECT_NE(recorder.exitStatus, 0);
    char expected[160];
    // The range printed runs from the start of the first pool to the end of the last one, 2000
    // records past its start. The pools are separate allocations, so addresses between the two
    // need not belong to a pool.
    snprintf(expected, sizeof expected, "Neuron pointer %#" PRIxPTR " is out of bounds (valid range: %#" PRIxPTR
             " - %#" PRIxPTR "), file: neuronData, line: 1039",
             uintptr_t(&stray), uintptr_t(pools[0].data()), uintptr_t(pools[1].data() + 2000));
    EXPECT_NE(console.find(expected), std::string::npos) << console;
}

TEST_F(LookupTest, OneNodeUsesTheSinglePoolWithoutACheck) {
    BuildNodes({500});
    EXPECT_EQ(NeuronRecordFromIndex(block.get(), 499), &pools[0][499]);
    // With one node the index is plain pointer subtraction from the single pool, and the bounds
    // are not consulted.
    EXPECT_EQ(NeuronIndexFromRecord(block.get(), &pools[0][499]), 499u);
    EXPECT_EQ(NodeOfNeuron(block.get(), 499), 0);
    // Indices that come from outside the engine are checked with one node too.
    EXPECT_TRUE(NeuronIndexValid(block.get(), 499));
    EXPECT_FALSE(NeuronIndexValid(block.get(), 500));
    EXPECT_EQ(recorder.exitStatus, 0);
}

TEST_F(LookupTest, RangesThatDoNotStartAtZeroNameTheirBounds) {
    BuildNodes({10, 20, 30});
    block->nodeRanges[0].firstNeuron = 0;
    // 25 falls in the third range, 20 to 30, so it is slot 25 - 20 = 5; the way back below adds
    // the range start again, 9 + 20 = 29.
    EXPECT_EQ(NeuronRecordFromIndex(block.get(), 25), &pools[2][5]);
    EXPECT_EQ(NodeOfNeuron(block.get(), 25), 2);
    EXPECT_EQ(NeuronIndexFromRecord(block.get(), &pools[2][9]), 29u);
    // The caller picks the severity, so the same range text can be logged without ending the
    // process.
    ReportNeuronIndexOutOfBounds(block.get(), 30, LogError);
    EXPECT_NE(console.find("(valid range: 0 - 30)"), std::string::npos);
    EXPECT_EQ(recorder.exitStatus, 0);  // an error, not a fatal line
}

TEST_F(LookupTest, RangesComeFromTheThreadLayout) {
    BuildNodes({1000, 3000});
    auto layout = std::make_unique<SThreadLayout>();
    memset(layout.get(), 0, sizeof(SThreadLayout));
    layout->nodeCount = 2;
    layout->nodes[0].firstNeuron = 0;
    layout->nodes[0].endNeuron = 1200;
    layout->nodes[1].firstNeuron = 1200;
    layout->nodes[1].endNeuron = 3000;
    // Stale values on purpose: a node count that is too high and a range on a node the layout does
    // not have. Adopting the layout must replace the count and clear that range.
    block->nodeCount = 5;
    block->nodeRanges[4] = SNeuronIndexRange{7, 9};
    AdoptNodeRanges(block.get(), layout.get());
    EXPECT_EQ(block->nodeCount, 2u);
    EXPECT_EQ(block->nodeRanges[1].firstNeuron, 1200u);
    EXPECT_EQ(block->nodeRanges[4].endNeuron, 0u);
    // 1100 belonged to node 1 under the ranges from BuildNodes and now belongs to node 0. The
    // pools keep their old sizes of 1000 and 2000, so only the node is asked for here, not the
    // record.
    EXPECT_EQ(NodeOfNeuron(block.get(), 1100), 0);
    EXPECT_EQ(NodeOfNeuron(block.get(), 1200), 1);
    EXPECT_EQ(recorder.exitStatus, 0);
}

TEST(SynapseLookup, IndexIntoTheNodesPool) {
    SSimulationBlock* block = new SSimulationBlock();
    memset(block, 0, sizeof *block);
    block->memoryManager = CreateMemoryManager(&block->claimedMemory, 2);
    // The capacity for node 1 is set before synapses are allocated there.
    SetSynapseCapacity(block->memoryManager, 100, 1);
    const u32 first = AllocateSynapses(block->memoryManager, 10, 1);
    EXPECT_EQ(block->memoryManager->nodes[1].synapseSize, sizeof(SSynapse));
    auto* pool = reinterpret_cast<SSynapse*>(SynapsePoolBase(block->memoryManager, 1));
    // The first index is whatever the allocator returned, so the test works relative to it; offset
    // 7 is within the ten synapses allocated.
    pool[first + 7].target = MakeSynapseTarget(1234, 3);
    SSynapse* s = SynapseFromIndex(block, 1, first + 7);
    EXPECT_EQ(s, &pool[first + 7]);
    EXPECT_EQ(CompartmentOfSynapse(*s).neuron, 1234u);
    EXPECT_EQ(CompartmentOfSynapse(*s).compartment, 3);
    // The manager was given the address of a field inside the block, so it is destroyed while the
    // block still exists.
    DestroyMemoryManager(block->memoryManager);
    delete block;
}

}  // namespace
