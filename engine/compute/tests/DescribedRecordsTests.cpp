// The record filler of the test support: a described network laid out in a block's records as
// the description gives it (the step tests' network is one; these cases say what it does with
// several compartments, inhibitory types, external sources, synapse types, synapses without
// terminals, rules and descriptions it refuses).
#include "NetworkDescription.h"
#include "testsupport/compute/DescribedRecords.h"
#include "testsupport/compute/UnitStepBlock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

namespace {

/// A block on one node with the records and compartments (at rest) of `cells`, ready for the filler.
class CFillBlock {
public:
    // Builds what the filler expects to find already in place: zeroed records in neuron order,
    // compartments at rest, a pool with its bounds, a current table and a memory manager. One
    // thread on one node is laid out, so node 0 holds the whole network.
    explicit CFillBlock(const SNetworkDescription& cells) {
        block = static_cast<SSimulationBlock*>(aligned_alloc(16, sizeof(SSimulationBlock)));
        memset(block, 0, sizeof(SSimulationBlock));
        // Gives the population of each neuron in record order, so its length is the neuron count.
        // For TwoTypes() that is 3 + 2 = 5.
        const std::vector<u32> populationOf = DescribedNeuronOrder(cells);
        const u32 N = u32(populationOf.size());
        FillEvenThreadLayout(block, layout, N, 1, 1);
        records.resize(N);
        memset(records.data(), 0, N * sizeof(SNeuronRecord));
        // The outer vector gets its full length before the loop stores inner data() pointers in
        // the records. Resizing an inner vector after that would leave its record pointing at
        // freed memory.
        compartments.resize(N);
        for (u32 n = 0; n < N; ++n) {
            const SDescribedPopulation& pop = cells.populations[populationOf[n]];
            compartments[n].resize(pop.compartments);
            for (u32 k = 0; k < pop.compartments; ++k)
                StartDescribedCompartment(compartments[n][k], k, pop.compartments, pop.layer, -60.0f);
            records[n].compartments = compartments[n].data();
            records[n].compartmentCount = pop.compartments;
        }
        // The single pool and node 0's pool are the same array, so a record can be reached through
        // either pointer.
        block->singleNeuronPool = block->nodeNeuronPools[0] = records.data();
        bounds = SNodePoolBounds{records.data(), records.data() + N};
        block->nodePoolBounds = &bounds;
        // The index is the identity, so currents[n] is the current of neuron n and the tests can
        // read it by neuron number.
        currentIndex.resize(N);
        for (u32 n = 0; n < N; ++n) currentIndex[n] = n;
        currents.assign(N, 0.0f);
        block->injectedCurrentIndex = currentIndex.data();
        block->injectedCurrents = currents.data();
        // The manager is handed the address of a counter inside the block, so the block has to
        // outlive it.
        block->memoryManager = CreateMemoryManager(&block->claimedMemory, 1);
    }
    // The manager goes first because it was given a pointer into the block. The block came from
    // aligned_alloc, so free releases it, and the vectors it points to are destroyed after this
    // body.
    ~CFillBlock() {
        DestroyMemoryManager(block->memoryManager);
        free(block);
    }
    // The block is owned through a raw pointer and points into this object's own vectors and
    // bounds. A copy would free it twice and share the first object's records.
    CFillBlock(const CFillBlock&) = delete;
    CFillBlock& operator=(const CFillBlock&) = delete;

    SCompartment& Compartment(u32 n, u32 k) { return compartments[n][k]; }
    // j counts within the compartment, excitatory synapses first, and firstSynapse turns it into a
    // pool index.
    const SSynapse& Synapse(u32 n, u32 k, u32 j) { return *SynapseFromIndex(block, 0, Compartment(n, k).firstSynapse + j); }
    // Takes the same j as Synapse(), but state is stored in groups of four, with the inhibitory
    // elements numbered again from 0. With 2 excitatory synapses, j = 3 is inhibitory element 1,
    // so lane 1 of its group is read.
    f32 Weight(u32 n, u32 k, u32 j) {
        SCompartment& c = Compartment(n, k);
        const bool excitatory = j < c.excitatorySynapseCount;
        const u32 element = excitatory ? j : j - c.excitatorySynapseCount;
        return SynapseStateGroupOf(c, excitatory, element)->weight[element % 4];
    }

    SSimulationBlock* block;
    SThreadLayout layout;
    std::vector<SNeuronRecord> records;
    std::vector<std::vector<SCompartment>> compartments;
    SNodePoolBounds bounds;
    std::vector<u32> currentIndex;
    std::vector<f32> currents;
    // Receives the filler's results, among them the pool index of each listed synapse.
    SDescribedRecords filled;
};

/// Excitatory "E" cells (neurons 0-2, two compartments each) and inhibitory "I" cells (3, 4).
SNetworkDescription TwoTypes() {
    SNetworkDescription d;
    d.types = {InlineCellType("E", 16, true), InlineCellType("I", 20, false)};
    // Three cells of two compartments and two of one make 3 * 2 + 2 * 1 = 8 compartments, the
    // number of counts a synapse table for this network needs.
    d.populations = {{"E", 3, 2}, {"I", 2, 1}};
    return d;
}

u32 FromNeuron(u32 n) { return MakeSynapseSource(n, SourceNetworkNeuron); }

// Mixes the signs in the listing so that a plain copy would fail. Listed entries 1 and 2 are
// excitatory and take places 0 and 1, while entries 0 and 3 are inhibitory and take places 2 and
// 3.
TEST(DescribedRecords, LaysOutTheListedSynapsesExcitatoryFirstInListingOrder) {
    SNetworkDescription d = TwoTypes();
    d.synapses = {
        {0, 1, FromNeuron(3), 1.0f, u16(2)},                                   // from an inhibitory type
        {0, 1, FromNeuron(1), 2.0f, u16(1)},                                   // excitatory
        {0, 1, MakeSynapseSource(0, SourceExternalExcitatory), 3.0f, u16(4)},  // an external source
        {0, 1, FromNeuron(2), 4.0f, u16(3), true},                             // inhibitory by hand
        {4, 0, FromNeuron(0), 5.0f, u16(6)},
    };
    d.currents = {{1, 7.5f}};
    CFillBlock net(d);
    std::string error;
    ASSERT_TRUE(FillDescribedRecords(net.block, d, &net.filled, &error)) << error;

    for (u32 n = 0; n < 5; ++n) EXPECT_EQ(net.records[n].typeIndex, n < 3 ? 0 : 1) << n;
    const SCompartment& c = net.Compartment(0, 1);
    ASSERT_EQ(c.synapseCount, 4);
    EXPECT_EQ(c.excitatorySynapseCount, 2);
    // The external synapse was described with source number 0, but its record carries 0xFFFFFF.
    // The way back from source to synapse is the external source table, checked below.
    const u32 sources[4] = {FromNeuron(1), MakeSynapseSource(0xFFFFFF, SourceExternalExcitatory), FromNeuron(3), FromNeuron(2)};
    const f32 weights[4] = {2.0f, 3.0f, 1.0f, 4.0f};
    for (u32 j = 0; j < 4; ++j) {
        EXPECT_EQ(net.Synapse(0, 1, j).source, sources[j]) << j;
        EXPECT_EQ(net.Synapse(0, 1, j).target, MakeSynapseTarget(0, 1)) << j;
        EXPECT_EQ(net.Weight(0, 1, j), weights[j]) << j;
    }
    EXPECT_EQ(net.Compartment(0, 0).synapseCount, 0);
    ASSERT_EQ(net.Compartment(4, 0).synapseCount, 1);
    EXPECT_EQ(net.Weight(4, 0, 0), 5.0f);

    // (source, pool index, delay) of every terminal; the external source's in its table.
    const u32 first = c.firstSynapse, onto4 = net.Compartment(4, 0).firstSynapse;
    // Terminals hold pool indices after the reordering: neuron 2's synapse was listed fourth and
    // sits at first + 3, neuron 3's was listed first and sits at first + 2. Neuron 4 is entered
    // with an empty list so that its count of zero is checked too.
    const std::map<u32, std::vector<std::pair<u32, u16>>> terminals = {
        {0, {{onto4, 6}}}, {1, {{first, 1}}}, {2, {{first + 3, 3}}}, {3, {{first + 2, 2}}}, {4, {}}};
    for (const auto& [n, expected] : terminals) {
        ASSERT_EQ(net.records[n].axonTerminalCount, expected.size()) << n;
        for (u32 t = 0; t < expected.size(); ++t) {
            EXPECT_EQ(net.records[n].axonTerminals[t].synapse, expected[t].first) << n;
            EXPECT_EQ(net.records[n].axonTerminals[t].delay, expected[t].second) << n;
        }
    }
    ASSERT_EQ(net.block->externalSourceCount, 1u);
    ASSERT_EQ(net.block->externalSources[0].terminalCount, 1u);
    EXPECT_EQ(net.block->externalSources[0].terminals[0].synapse, first + 1);
    EXPECT_EQ(net.block->externalSources[0].terminals[0].delay, 4);
    // The total includes external terminals: four from neurons and one from the external source.
    EXPECT_EQ(net.block->totalAxonTerminals, 5u);
    // The ring needs one slot more than the longest delay, here 6 + 1.
    EXPECT_EQ(net.block->delayRingLength, 7);
    EXPECT_EQ(net.currents[1], 7.5f);
    EXPECT_EQ(net.currents[0], 0.0f);
}

TEST(DescribedRecords, GivesTheSynapseTypesAndOnlyTheTerminalsDescribed) {
    SNetworkDescription d = TwoTypes();
    SDescribedSynapse typed{0, 0, FromNeuron(1), 2.0f, u16(3)};
    typed.type = 2;
    typed.releaseX = 0.25f;  // part way through its depression
    typed.releaseU = 0.5f;
    SDescribedSynapse unreached{0, 0, FromNeuron(1), 1.5f, std::nullopt};  // no terminal, so no delay
    // With the terminal switched off, the missing delay is accepted. The same gap on a synapse
    // that has a terminal is refused, as the last test shows.
    unreached.terminal = false;
    unreached.type = 1;
    SDescribedSynapse external{4, 0, MakeSynapseSource(0, SourceExternalExcitatory), 1.0f, std::nullopt};
    external.terminal = false;
    d.synapses = {typed, unreached, {3, 0, FromNeuron(2), 0.5f, u16(2)}, external};
    CFillBlock net(d);
    // Has to be set before the fill. The longest delay here is 3, which needs only 4 slots, so 21
    // surviving shows that the filler does not shorten a ring.
    net.block->delayRingLength = 21;  // longer than the description's delays: kept
    std::string error;
    ASSERT_TRUE(FillDescribedRecords(net.block, d, &net.filled, &error)) << error;

    const SCompartment& c = net.Compartment(0, 0);
    ASSERT_EQ(c.synapseCount, 2);
    const u8 types[2] = {2, 1};
    // j can serve as both element and lane because both synapses are excitatory and j stays below
    // 4, within the first group.
    for (u32 j = 0; j < 2; ++j) EXPECT_EQ(SynapseStateGroupOf(c, true, j)->type[j], types[j]) << j;
    // The release state given, and the reset's where none is.
    const f32 x[2] = {0.25f, 1.0f}, u[2] = {0.5f, 1.0f};
    for (u32 j = 0; j < 2; ++j) {
        EXPECT_EQ(SynapseReleaseGroupOf(c, true, j)->x[j], x[j]) << j;
        EXPECT_EQ(SynapseReleaseGroupOf(c, true, j)->u[j], u[j]) << j;
    }
    // Each listed synapse's pool index, in listing order.
    ASSERT_EQ(net.filled.poolIndex.size(), 4u);
    // poolIndex runs parallel to d.synapses, and the synapses without a terminal have their entry
    // as well.
    EXPECT_EQ(net.filled.poolIndex[0], c.firstSynapse);
    EXPECT_EQ(net.filled.poolIndex[1], c.firstSynapse + 1);
    EXPECT_EQ(net.filled.poolIndex[2], net.Compartment(3, 0).firstSynapse);
    EXPECT_EQ(net.filled.poolIndex[3], net.Compartment(4, 0).firstSynapse);
    // Neuron 1 reaches only the synapse with a terminal; the external source has none.
    ASSERT_EQ(net.records[1].axonTerminalCount, 1u);
    EXPECT_EQ(net.records[1].axonTerminals[0].synapse, c.firstSynapse);
    EXPECT_EQ(net.records[1].axonTerminals[0].delay, 3);
    // An external source whose one synapse has no terminal gets no entry in the table.
    EXPECT_EQ(net.block->externalSourceCount, 0u);
    EXPECT_EQ(net.block->totalAxonTerminals, 2u);
    EXPECT_EQ(net.block->delayRingLength, 21);
}

// Rules are drawn rather than written out, so the expected layout comes from listing the same
// description a second time. This relies on both listings making the same draws from randomStart.
TEST(DescribedRecords, LaysOutWhatTheRulesList) {
    SNetworkDescription d = TwoTypes();
    d.randomStart = 29;
    d.rules = {{"E", "I", 0, 0.0f, 3, 1.0f, u16(2), 2},  // 3 onto every I soma, delays 2 to 4
               {"I", "E", 255, 0.5f, 0, 0.5f, u16(1)},  // each I onto each E compartment with p 0.5
               {"E", "E", 1, 0.0f, 2, 0.25f, u16(5)}};  // 2 onto every E dendrite
    CFillBlock net(d);
    std::string error;
    ASSERT_TRUE(FillDescribedRecords(net.block, d, &net.filled, &error)) << error;

    // Each compartment holds the sources the description lists on it, excitatory ones first.
    std::map<std::pair<u32, u32>, std::vector<SListedSynapse>> listed;
    ASSERT_TRUE(ListDescribedSynapses(d, DescribedNeuronOrder(d),
                                      [&](u32 n, u8 k, const SListedSynapse& s) { listed[{n, k}].push_back(s); }, &error));
    u32 total = 0;
    for (u32 n = 0; n < 5; ++n)
        for (u32 k = 0; k < net.records[n].compartmentCount; ++k) {
            std::vector<u32> expected;
            // Two passes over the listing put excitatory sources first and keep listing order
            // within each sign. The low 24 bits of a source are the neuron number, and numbers
            // below 3 are E cells.
            for (bool excitatory : {true, false})
                for (const SListedSynapse& s : listed[{n, k}])
                    if (((s.source & 0xFFFFFF) < 3) == excitatory) expected.push_back(s.source);
            const SCompartment& c = net.Compartment(n, k);
            std::vector<u32> got;
            for (u32 j = 0; j < c.synapseCount; ++j) got.push_back(net.Synapse(n, k, j).source);
            EXPECT_EQ(got, expected) << "neuron " << n << " compartment " << k;
            total += c.synapseCount;
        }
    EXPECT_GT(total, 6u);
    // All rule sources are network neurons and each synapse has its terminal, so the two totals
    // agree.
    EXPECT_EQ(net.block->totalAxonTerminals, total);
    // The E->I rule's delays lie in [2, 4], the others' are their own.
    for (u32 n = 0; n < 5; ++n)
        for (u32 t = 0; t < net.records[n].axonTerminalCount; ++t) {
            const u16 delay = net.records[n].axonTerminals[t].delay;
            if (n >= 3) EXPECT_EQ(delay, 1) << n;
            else EXPECT_TRUE(delay == 5 || (delay >= 2 && delay <= 4)) << n << ": " << delay;
        }
}

TEST(DescribedRecords, ATableIsLaidOutAsItsSynapsesGivenOneByOne) {
    // Every compartment's synapses drawn at random, the kinds mixed in the listing, and one
    // compartment without any: laid out in parallel from the table, as the serial filler lays out
    // the same synapses listed one by one.
    SNetworkDescription table;
    table.types = {InlineCellType("E", 16, true), InlineCellType("I", 20, false)};
    table.populations = {{"E", 40, 3}, {"I", 13, 1}, {"E", 7, 2}};
    table.workers = 3;
    // Copied before any table column is filled, so this description has the same cells but no
    // table. The filler refuses a table beside synapses given one by one.
    SNetworkDescription single = table;
    const std::vector<u32> populationOf = DescribedNeuronOrder(table);
    const u32 N = u32(populationOf.size());
    // Numbers the synapses across all compartments, so each gets its own draws, while the first
    // argument of KeyedDraw keeps source, weight, delay and type apart.
    u64 draw = 0;
    for (u32 n = 0; n < N; ++n)
        for (u8 k = 0; k < table.populations[populationOf[n]].compartments; ++k) {
            const u32 count = n == 5 && k == 1 ? 0 : 1 + u32(KeyedDraw(11, n, k) % 9);
            // The other columns are flat and name no target. These counts, one per compartment in
            // neuron and then compartment order, are what assigns the entries to compartments.
            table.table.counts.push_back(count);
            for (u32 j = 0; j < count; ++j, ++draw) {
                const u32 from = u32(KeyedDraw(12, draw, 0) % N);
                // Weights are 0.25 plus a multiple of 1/64, up to 0.25 + 99/64 = 1.796875. An f32
                // holds these exactly, so the comparison below can be bytewise.
                const f32 weight = 0.25f + f32(KeyedDraw(13, draw, 0) % 100) / 64.0f;
                const u16 delay = u16(1 + KeyedDraw(14, draw, 0) % 12);
                const u8 type = u8(KeyedDraw(15, draw, 0) % 3);
                table.table.sources.push_back(from);
                table.table.weights.push_back(weight);
                table.table.delays.push_back(delay);
                table.table.types.push_back(type);
                SDescribedSynapse s{n, k, FromNeuron(from), weight, delay};
                s.type = type;
                single.synapses.push_back(s);
            }
        }
    CFillBlock fromTable(table), oneByOne(single);
    std::string error;
    ASSERT_TRUE(FillDescribedRecords(fromTable.block, table, &fromTable.filled, &error)) << error;
    ASSERT_TRUE(FillDescribedRecords(oneByOne.block, single, &oneByOne.filled, &error)) << error;
    EXPECT_EQ(fromTable.filled.poolIndex, oneByOne.filled.poolIndex);
    EXPECT_EQ(fromTable.block->totalAxonTerminals, oneByOne.block->totalAxonTerminals);
    // Delays are drawn from 1 to 12, so 13 slots are needed once a 12 has been drawn.
    EXPECT_EQ(fromTable.block->delayRingLength, 13);
    EXPECT_EQ(fromTable.block->delayRingLength, oneByOne.block->delayRingLength);
    for (u32 n = 0; n < N; ++n) {
        const SNeuronRecord &a = fromTable.records[n], &b = oneByOne.records[n];
        EXPECT_EQ(a.typeIndex, b.typeIndex) << n;
        ASSERT_EQ(a.axonTerminalCount, b.axonTerminalCount) << n;
        // Terminals are compared position by position, so the parallel path must also produce them
        // in the serial order.
        for (u32 t = 0; t < a.axonTerminalCount; ++t) {
            EXPECT_EQ(a.axonTerminals[t].synapse, b.axonTerminals[t].synapse) << n << " " << t;
            EXPECT_EQ(a.axonTerminals[t].delay, b.axonTerminals[t].delay) << n << " " << t;
            EXPECT_EQ(a.axonTerminals[t].node, b.axonTerminals[t].node) << n << " " << t;
        }
        for (u32 k = 0; k < a.compartmentCount; ++k) {
            SCompartment &x = fromTable.Compartment(n, k), &y = oneByOne.Compartment(n, k);
            ASSERT_EQ(x.synapseCount, y.synapseCount) << n << " " << k;
            EXPECT_EQ(x.excitatorySynapseCount, y.excitatorySynapseCount) << n << " " << k;
            EXPECT_EQ(x.firstSynapse, y.firstSynapse) << n << " " << k;
            // A compartment without synapses, such as compartment 1 of neuron 5, has no state to
            // compare.
            if (!x.synapseCount) continue;
            // Compares the whole state storage, not just the weights, so a difference in an unused
            // lane of the last group would show as well.
            EXPECT_EQ(memcmp(x.synapseState, y.synapseState, SynapseStorageSize(&x)), 0) << n << " " << k;
            for (u32 j = 0; j < x.synapseCount; ++j) {
                EXPECT_EQ(fromTable.Synapse(n, k, j).source, oneByOne.Synapse(n, k, j).source) << n << " " << k << " " << j;
                EXPECT_EQ(fromTable.Synapse(n, k, j).target, oneByOne.Synapse(n, k, j).target) << n << " " << k << " " << j;
            }
        }
    }
}

TEST(DescribedRecords, RefusesWhatItCannotLayOut) {
    struct SCase {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing. Each one spoils
        // a fresh TwoTypes() description in one respect.
        void (*change)(SNetworkDescription&);
        const char* reason;  ///< a part of the error
    };
    const SCase cases[] = {
        {"more neurons than the block", [](SNetworkDescription& d) { d.populations[1].count = 3; },
         "6 neurons, the block 5"},
        {"a population of an unknown type", [](SNetworkDescription& d) { d.populations[1].type = "X"; },
         "no cell type \"X\""},
        {"a synapse without a weight",
         [](SNetworkDescription& d) { d.synapses = {{0, 0, FromNeuron(1), std::nullopt, u16(1)}}; }, "weight or its delay"},
        {"a synapse with a terminal but without a delay",
         [](SNetworkDescription& d) { d.synapses = {{0, 0, FromNeuron(1), 1.0f, std::nullopt}}; }, "weight or its delay"},
        {"a synapse onto a compartment the neuron lacks",
         [](SNetworkDescription& d) { d.synapses = {{3, 1, FromNeuron(1), 1.0f, u16(1)}}; }, "onto neuron 3 compartment 1"},
        {"a synapse from a neuron the network lacks",
         [](SNetworkDescription& d) { d.synapses = {{0, 0, FromNeuron(9), 1.0f, u16(1)}}; }, "from neuron 9"},
        {"a table that misses a compartment",
         [](SNetworkDescription& d) { d.table.counts = {1, 0, 0, 0, 0, 0, 0}; }, "lengths are not the network's"},
        {"a table that misses a synapse's weight",
         [](SNetworkDescription& d) {
             // The columns are counts, sources, weights, delays and types. The counts announce one
             // synapse and the weight column is empty, so the lengths disagree.
             d.table = {{1, 0, 0, 0, 0, 0, 0, 0}, {1}, {}, {1}, {0}};
         },
         "lengths are not the network's"},
        {"a table from a neuron the network lacks",
         [](SNetworkDescription& d) { d.table = {{1, 0, 0, 0, 0, 0, 0, 0}, {9}, {1.0f}, {1}, {0}}; }, "from neuron 9"},
        {"a table beside a synapse given by itself",
         [](SNetworkDescription& d) {
             d.table = {{1, 0, 0, 0, 0, 0, 0, 0}, {1}, {1.0f}, {1}, {0}};
             // The table is complete and the synapse valid, so it is the combination of the two
             // that is refused.
             d.synapses = {{0, 0, FromNeuron(1), 1.0f, u16(1)}};
         },
         "a synapse table beside"},
    };
    for (const SCase& c : cases) {
        // The block is built from the unchanged cells and the filler is given the changed copy.
        // That is how the first case gets 3 + 3 = 6 neurons against a block of 5.
        const SNetworkDescription cells = TwoTypes();
        SNetworkDescription d = cells;
        c.change(d);
        CFillBlock net(cells);
        std::string error;
        EXPECT_FALSE(FillDescribedRecords(net.block, d, &net.filled, &error)) << c.what;
        // Matching part of the message shows that the refusal came from the intended check and not
        // from another one.
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
    }
}

}  // namespace
