// Synaptic delivery, potentiation on a spike, the conductance adds under contention and the
// synapse storage operations.
#include "FatalRecorder.h"
#include "testsupport/compute/KernelNetwork.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

// The first value is U = 0.5. The last scales the slow conductances against the fast ones: here
// gNmda and gGabaB get half of what gAmpa and gGabaA get.
const SSynapseKinetics kKinetics{0.5f, 50.0f, 100.0f, 1.0f, 0.5f};

// Potentiation amplitude 0.1 and depression amplitude -0.1, so the expected weights below move up
// by 0.1 * drive * trace.
SSynapseParamRecord LearningPair() { return StdpPair(0.1f, -0.1f, 100.0f); }

// A group holds four synapses in 32 bytes, and every kind has a state and a release section. For
// 12 synapses with 9 excitatory that is 3 + 1 = 4 groups per section pair, 4 * 2 * 32 = 256 bytes.
// Partly filled groups count whole, so 2 synapses of different kinds need as much as 8 split
// evenly.
TEST(SynapseStorage, SizeIsTwoSectionsOfWholeGroupsPerKind) {
    struct Case {
        u16 count, excitatory;
        u64 bytes;
    } cases[] = {{0, 0, 0}, {5, 5, 128}, {1, 1, 64}, {8, 4, 128}, {2, 1, 128}, {12, 9, 256}, {40, 0, 640}};
    for (const Case& c : cases) {
        SCompartment comp{};
        comp.synapseCount = c.count;
        comp.excitatorySynapseCount = c.excitatory;
        EXPECT_EQ(SynapseStorageSize(&comp), c.bytes) << c.count << "/" << c.excitatory;
    }
}

TEST(SynapseStorage, AllocatedOnTheNeuronsNodeAlignedAndReset) {
    // The numbers are neurons per node, not range ends as in CTestNetwork: neurons 0 to 2 and 3 to
    // 5. The loop takes one neuron from each node.
    CKernelNetwork net({3, 3});
    net.Finalize();
    for (u32 n : {1u, 4u}) {
        SCompartment c{};
        c.synapseCount = 7;
        c.excitatorySynapseCount = 5;  // 2 + 2 + 1 + 1 groups
        AllocateSynapseStorage(net.block.get(), &c, n);
        ASSERT_NE(c.synapseState, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(c.synapseState) % 16, 0u);
        const SNodeReservation& r = net.block->memoryManager->reservations[NodeOfNeuron(net.block.get(), n)];
        EXPECT_GE(static_cast<u8*>(c.synapseState), r.base);
        // Six groups of 32 bytes are 192; the whole block must lie within what the node's
        // reservation has handed out.
        EXPECT_LE(static_cast<u8*>(c.synapseState) + 192, r.base + r.used);
        const u8* bytes = static_cast<const u8*>(c.synapseState);
        for (u32 i = 0; i < 192; ++i) ASSERT_EQ(bytes[i], 0) << i;

        ResetSynapticResources(&c);
        const SSynapseReleaseGroup* g = static_cast<const SSynapseReleaseGroup*>(c.synapseState);
        // Groups 0 and 1 are excitatory state, 2 and 3 excitatory release, 4 inhibitory state and
        // 5 inhibitory release. The reset fills all four lanes of a release group, including those
        // without a synapse.
        for (u32 group : {2u, 3u, 5u})
            for (int e = 0; e < 4; ++e) {
                EXPECT_EQ(g[group].x[e], 1.0f);
                EXPECT_EQ(g[group].u[e], 1.0f);
            }
        // The state sections stay as they were.
        for (u32 group : {0u, 1u, 4u})
            for (int e = 0; e < 4; ++e) EXPECT_EQ(g[group].x[e], 0.0f);

        ReleaseSynapseStorage(&c);
        EXPECT_EQ(c.synapseState, nullptr);
    }
}

TEST(SynapseStorage, NeuronOutsideTheNetworkIsFatal) {
    // Captures the fatal exit so that the call returns and can be inspected. It stands outside the
    // inner scope so that it outlives the network.
    FatalRecorder recorder;
    const std::string& console = recorder.console;
    {
        CKernelNetwork net({3, 3});
        net.Finalize();
        SCompartment c{};
        c.synapseCount = 1;
        // Two nodes of three neurons make 5 the last valid index, so 6 is the first one outside.
        AllocateSynapseStorage(net.block.get(), &c, 6);
        EXPECT_EQ(c.synapseState, nullptr);
    }
    EXPECT_NE(recorder.exitStatus, 0);
    EXPECT_NE(console.find("Requested neuron idx 6 is out of bounds (valid range: 0 - 6), file: numa, line: 133"),
              std::string::npos)
        << console;
}

// The operation table is mode 0's, whatever the instruction-set level: decided when the engine
// is compiled (the entries are compared by the compiler) and not assignable, so no part of the
// process can leave network construction with another or an empty entry.
static_assert(kSynapseStorageOps.size == &SynapseStorageSize);
static_assert(kSynapseStorageOps.allocate == &AllocateSynapseStorage);
static_assert(kSynapseStorageOps.release == &ReleaseSynapseStorage);
static_assert(kSynapseStorageOps.reset == &ResetSynapticResources);
static_assert(std::is_const_v<decltype(kSynapseStorageOps)>);
static_assert(sizeof(SSynapseStorageOps) == 4 * sizeof(void (*)()), "an entry beside the four operations");

TEST(SynapseStorage, TableMakesTheStorageItsOperationsMake) {
    // Size, allocate and reset as network construction calls them, release as the stop does: the
    // storage made through the table is what the operations make called one by one.
    CKernelNetwork net({3, 3});
    net.Finalize();
    for (u32 n : {0u, 5u}) {
        SCompartment viaTable{}, direct{};
        // Six excitatory and three inhibitory synapses fill 2 + 1 groups per section, 192 bytes.
        // Neither count is a multiple of four, so the comparison below also covers unused lanes.
        viaTable.synapseCount = direct.synapseCount = 9;
        viaTable.excitatorySynapseCount = direct.excitatorySynapseCount = 6;
        const u64 bytes = kSynapseStorageOps.size(&viaTable);
        EXPECT_EQ(bytes, SynapseStorageSize(&direct));
        kSynapseStorageOps.allocate(net.block.get(), &viaTable, n);
        AllocateSynapseStorage(net.block.get(), &direct, n);
        ASSERT_NE(viaTable.synapseState, nullptr);
        ASSERT_NE(direct.synapseState, nullptr);
        kSynapseStorageOps.reset(&viaTable);
        ResetSynapticResources(&direct);
        EXPECT_EQ(memcmp(viaTable.synapseState, direct.synapseState, bytes), 0) << n;
        kSynapseStorageOps.release(&viaTable);
        EXPECT_EQ(viaTable.synapseState, nullptr);
    }
}

TEST(Delivery, ExternalSourcesAddByKindAndNeverLearn) {
    CKernelNetwork net({2});
    const u8 type = net.AddSynapseType(kKinetics);
    // Learning is on for the pair of type 0 with type 0, so an external source wrongly looked up
    // as a network neuron would change its weight or trace.
    net.SetPair(0, 0, LearningPair());
    const u32 excitatory = net.AddSynapse(1, 0, 0, SourceExternalExcitatory, type, 2.0f);
    const u32 inhibitory = net.AddSynapse(1, 0, 0, 0xFE, type, 4.0f);
    net.Finalize();
    net.Compartment(1, 0).vTrace = 0.0f;  // far above the threshold: a learning pair would depress
    BeginKernelStep(&net.ctx, 20000);
    // AddSynapse returns a handle into net.synapses, while delivery takes pool indices, which the
    // tests read after Finalize.
    const u32 list[2] = {net.synapses[excitatory].poolIndex, net.synapses[inhibitory].poolIndex};
    DeliverSynapses(net.ctx, list, 2, 0);
    const SCompartment& c = net.Compartment(1, 0);
    // Never received: x' = 0.5, u' = 0.75, release = 0.375 w.
    EXPECT_FLOAT_EQ(c.gAmpa, 0.75f);
    EXPECT_FLOAT_EQ(c.gNmda, 0.375f);
    EXPECT_FLOAT_EQ(c.gGabaA, 1.5f);
    EXPECT_FLOAT_EQ(c.gGabaB, 0.75f);
    u32 lane;
    EXPECT_EQ(net.StateOf(excitatory, &lane).weight[lane], 2.0f);
    EXPECT_EQ(net.StateOf(excitatory, &lane).trace[lane], 0);
    EXPECT_EQ(net.StateOf(inhibitory, &lane).weight[lane], 4.0f);
    EXPECT_EQ(net.ctx.deliveriesSkipped, 0u);
}

TEST(Delivery, NetworkSourcesUseThePairTableAndTheirSection) {
    CKernelNetwork net({3});
    net.SetBaseTypeCount(2);
    const f32 rs[12] = {-60, -40, 35, 100, 0.03f, -2, -50, 100, 0.7f, 0, 0, 0};
    net.SetType(1, 1, 0, 0, rs, rs);
    net.Record(1)->typeIndex = 1;  // an inhibitory basket cell
    // Rows are the base type of the source, columns that of the target: type 0 excites type 0,
    // type 1 inhibits it.
    net.baseExcitation[0 * kKernelMaxTypes + 0] = 1;
    net.baseExcitation[1 * kKernelMaxTypes + 0] = 0;
    const u8 type = net.AddSynapseType(kKinetics);
    const u32 fromExcitatory = net.AddSynapse(2, 0, 0, SourceNetworkNeuron, type, 1.0f);
    const u32 fromInhibitory = net.AddSynapse(2, 0, 1, SourceNetworkNeuron, type, 1.0f);
    net.Finalize();
    // Whether a synapse is excitatory follows from the table above and decides the section its
    // state is kept in.
    EXPECT_TRUE(net.synapses[fromExcitatory].excitatory);
    EXPECT_FALSE(net.synapses[fromInhibitory].excitatory);
    BeginKernelStep(&net.ctx, 20000);
    const u32 list[2] = {net.synapses[fromExcitatory].poolIndex, net.synapses[fromInhibitory].poolIndex};
    DeliverSynapses(net.ctx, list, 2, 0);
    const SCompartment& c = net.Compartment(2, 0);
    EXPECT_FLOAT_EQ(c.gAmpa, 0.375f);
    EXPECT_FLOAT_EQ(c.gGabaA, 0.375f);
    u32 lane;
    EXPECT_FLOAT_EQ(net.ReleaseOf(fromInhibitory, &lane).x[lane], 0.5f);
    // The arrival is stored as step + 1, so that 0 can stand for a synapse that was never reached.
    EXPECT_EQ(net.Synapse(fromInhibitory).lastArrival, 20001u);
}

/// A network of 200 two-compartment neurons, a fifth of them inhibitory, 4,000 learning synapses
/// from random sources onto random compartments (the same for the same `init`).
std::unique_ptr<CKernelNetwork> RandomLearningNetwork(u32 init) {
    // Two calls with the same init have to build equal networks, because the tests use pool
    // indices of one network on the other and compare them synapse by synapse.
    auto net = std::make_unique<CKernelNetwork>(std::vector<u32>{200});
    net->SetBaseTypeCount(2);
    const f32 rs[12] = {-60, -40, 35, 100, 0.03f, -2, -50, 100, 0.7f, 0, 0, 0};
    net->SetType(1, 1, 0, 0, rs, rs);
    net->baseExcitation[0 * kKernelMaxTypes + 0] = 1;
    net->baseExcitation[0 * kKernelMaxTypes + 1] = 1;
    for (u32 s = 0; s < 2; ++s)
        for (u32 t = 0; t < 2; ++t) net->SetPair(u8(s), u8(t), LearningPair());
    const u8 type = net->AddSynapseType(kKinetics);
    std::mt19937 random(init);
    for (u32 n = 0; n < 200; ++n) {
        // Neurons 0, 5, 10 and so on get the inhibitory type, 40 of the 200.
        net->Record(n)->typeIndex = n % 5 == 0 ? 1 : 0;
        net->SetCompartments(n, 2);
        // Slow traces above the threshold, so that every delivery also depresses.
        for (u32 k = 0; k < 2; ++k) net->Compartment(n, k).vTrace = -50.0f + f32(random() % 10);
    }
    // C++ leaves the order in which arguments are evaluated open, so the exact network may differ
    // between builds; two networks made in the same run still match. Weights run from 1.0 to 10.9.
    for (u32 i = 0; i < 4000; ++i)
        net->AddSynapse(random() % 200, u8(random() % 2), random() % 200, SourceNetworkNeuron, type,
                        1.0f + f32(random() % 100) * 0.1f);
    net->Finalize();
    return net;
}

/// Every conductance, release, trace, weight and arrival of `a` and `b` is bit for bit the same;
/// returns how many synapses were ever reached.
u32 ExpectSameNetworkState(CKernelNetwork& a, CKernelNetwork& b) {
    // The bounds repeat the 200 neurons and two compartments of RandomLearningNetwork, so change
    // them together.
    for (u32 n = 0; n < 200; ++n) {
        for (u32 k = 0; k < 2; ++k) {
            const SCompartment& ca = a.Compartment(n, k);
            const SCompartment& cb = b.Compartment(n, k);
            EXPECT_EQ(ca.gAmpa, cb.gAmpa) << n;
            EXPECT_EQ(ca.gNmda, cb.gNmda) << n;
            EXPECT_EQ(ca.gGabaA, cb.gGabaA) << n;
            EXPECT_EQ(ca.gGabaB, cb.gGabaB) << n;
        }
    }
    u32 delivered = 0;
    for (u32 h = 0; h < a.synapses.size(); ++h) {
        EXPECT_EQ(a.Synapse(h).lastArrival, b.Synapse(h).lastArrival) << h;
        // Counts synapses with a stored arrival. Callers check the count, because two networks
        // nothing was delivered to would also compare equal.
        delivered += a.Synapse(h).lastArrival != 0;
        u32 la, lb;
        // The lane is looked up separately in each network, and again for the release group below.
        const SSynapseStateGroup& sa = a.StateOf(h, &la);
        const SSynapseStateGroup& sb = b.StateOf(h, &lb);
        EXPECT_EQ(sa.weight[la], sb.weight[lb]) << h;
        EXPECT_EQ(sa.trace[la], sb.trace[lb]) << h;
        const SSynapseReleaseGroup& ra = a.ReleaseOf(h, &la);
        const SSynapseReleaseGroup& rb = b.ReleaseOf(h, &lb);
        EXPECT_EQ(ra.x[la], rb.x[lb]) << h;
        EXPECT_EQ(ra.u[la], rb.u[lb]) << h;
    }
    return delivered;
}

/// Delivers the same sorted lists of 3,000 events with repeats over two steps to `whole` at
/// once and to `single` one event at a time.
void DeliverRandomLists(CKernelNetwork& whole, CKernelNetwork& single) {
    std::mt19937 random(9);
    // The second step comes three after the first, so synapses hit in both also go through
    // recovery and decay between arrivals.
    for (u64 step : {1000ull, 1003ull}) {
        std::vector<u32> list(3000);
        for (u32& e : list) e = whole.synapses[random() % whole.synapses.size()].poolIndex;
        // Sorting puts repeats of a synapse next to each other, so the long list meets several
        // events for the same lane in a row.
        std::sort(list.begin(), list.end());
        BeginKernelStep(&whole.ctx, step);
        BeginKernelStep(&single.ctx, step);
        DeliverSynapses(whole.ctx, list.data(), u32(list.size()), 0);
        // The order is the same as in the long list: conductances are summed in floating point,
        // and another order could change the last bits that the comparison checks.
        for (u32 e : list) DeliverSynapses(single.ctx, &e, 1, 0);
    }
}

TEST(Delivery, LongListGivesWhatOneEventAtATimeGives) {
    auto whole = RandomLearningNetwork(5);
    auto single = RandomLearningNetwork(5);
    DeliverRandomLists(*whole, *single);
    // 6,000 draws from 4,000 synapses reach about 3,100 different ones, so 2,000 leaves a wide
    // margin.
    EXPECT_GT(ExpectSameNetworkState(*whole, *single), 2000u);
    EXPECT_EQ(whole->ctx.deliveriesSkipped, 0u);
}

TEST(Delivery, SourceTypeTableAndUnlockedAddsGiveWhatRecordsAndLockedAddsGive) {
    // The compute threads look a source's base type up in a byte per neuron and, alone on their
    // compartments, add unlocked. The table here covers the first 150 neurons only: the other
    // sources are still read from their records.
    auto fast = RandomLearningNetwork(7);
    auto plain = RandomLearningNetwork(7);
    std::vector<u8> bases(150);
    FillSourceBases(fast->block.get(), fast->ctx.tables.typeBase, u32(bases.size()), bases.data());
    // Guards the test itself: a table of zeros would call every source type 0, though 30 of the
    // first 150 neurons are inhibitory.
    EXPECT_NE(std::count(bases.begin(), bases.end(), 1), 0);
    // The context keeps a plain pointer, so bases has to outlive the deliveries. Sources 150 to
    // 199 lie beyond the count and take the path through their records.
    fast->ctx.sourceBase = bases.data();
    fast->ctx.sourceBaseCount = u32(bases.size());
    // Permits adds without atomics, which is valid only while no other thread delivers onto the
    // same compartments; here a single thread does everything.
    fast->ctx.exclusiveTargets = 1;
    DeliverRandomLists(*fast, *plain);
    EXPECT_GT(ExpectSameNetworkState(*fast, *plain), 2000u);
    EXPECT_EQ(fast->ctx.deliveriesSkipped, 0u);
}

TEST(Delivery, SynapseOutsideItsSectionIsSkipped) {
    CKernelNetwork net({2});
    const u8 type = net.AddSynapseType(kKinetics);
    const u32 h = net.AddSynapse(1, 0, 0, SourceExternalExcitatory, type, 1.0f);
    net.Finalize();
    // Storage that says the synapse is inhibitory, while its source kind says excitatory.
    net.Compartment(1, 0).excitatorySynapseCount = 0;
    BeginKernelStep(&net.ctx, 10);
    const u32 index = net.synapses[h].poolIndex;
    DeliverSynapses(net.ctx, &index, 1, 0);
    // The event is counted and dropped before it touches a conductance, so a mismatch shows up in
    // this counter and not as a write into another synapse's group.
    EXPECT_EQ(net.ctx.deliveriesSkipped, 1u);
    EXPECT_EQ(net.Compartment(1, 0).gAmpa, 0.0f);
}

TEST(Delivery, ListIsEmptiedAfterDelivery) {
    CKernelNetwork net({2});
    const u8 type = net.AddSynapseType(kKinetics);
    const u32 h = net.AddSynapse(1, 0, 0, SourceExternalExcitatory, type, 1.0f);
    net.Finalize();
    FiringsBuffer* buffer = net.MakeBuffer(0, 0);
    // The same synapse is pushed twice, so the delivery must handle a repeat within one step.
    buffer->Push(0, net.synapses[h].poolIndex, 0);
    buffer->Push(0, net.synapses[h].poolIndex, 0);
    BeginKernelStep(&net.ctx, 20000);
    DeliverSynapseList(net.ctx, buffer->CurrentList(0), 0);
    EXPECT_EQ(buffer->CurrentList(0).count, 0u);
    // The second delivery in the same step sees Delta = 0: x_r = 0.5, u_d = 0.75.
    u32 lane;
    const SSynapseReleaseGroup& r = net.ReleaseOf(h, &lane);
    // The first delivery leaves x = 0.5 and u = 0.75. The second continues from there without
    // recovery: x = 0.125 and u = 0.875.
    EXPECT_FLOAT_EQ(r.x[lane], 0.5f * (1.0f - 0.75f));
    EXPECT_FLOAT_EQ(r.u[lane], 0.75f + 0.5f * 0.25f);
}

TEST(Potentiation, OnlyLearningNetworkSynapsesInOrder) {
    CKernelNetwork net({3});
    net.SetBaseTypeCount(2);
    const f32 rs[12] = {-60, -40, 35, 100, 0.03f, -2, -50, 100, 0.7f, 0, 0, 0};
    net.SetType(1, 1, 0, 0, rs, rs);
    net.Record(1)->typeIndex = 1;
    net.baseExcitation[0] = 1;
    SSynapseParamRecord quiet = LearningPair();
    // The pair of source type 1 with target type 0 has learning switched off, so the synapse from
    // neuron 1 must keep its weight.
    quiet.EnableSTDP = 0;
    net.SetPair(0, 0, LearningPair());
    net.SetPair(1, 0, quiet);
    const u8 type = net.AddSynapseType(kKinetics);
    std::vector<u32> learning;
    // Six synapses spill over one group of four, so potentiation has to go on into the next group.
    for (int i = 0; i < 6; ++i) learning.push_back(net.AddSynapse(2, 0, 0, SourceNetworkNeuron, type, 1.0f));
    const u32 external = net.AddSynapse(2, 0, 0, SourceExternalExcitatory, type, 1.0f);
    const u32 silent = net.AddSynapse(2, 0, 1, SourceNetworkNeuron, type, 1.0f);
    net.Finalize();
    // Gives a synapse a full trace and a recent arrival, so that it would gain weight if it were
    // allowed to learn. The external and silent ones get the same, which leaves their kind as the
    // reason they stay at 1.
    auto prime = [&](u32 h) {
        u32 lane;
        net.StateOf(h, &lane).trace[lane] = kSynapseTraceOne;
        net.Synapse(h).lastArrival = 50;
    };
    for (u32 h : learning) prime(h);
    prime(external);
    prime(silent);
    BeginKernelStep(&net.ctx, 50);
    PotentiateOnSpike(net.ctx, net.Compartment(2, 0), 2.0f, 0, 0);
    u32 lane;
    // 1 + 0.1 * 2 * 1 = 1.2: amplitude times the drive passed in times the full trace.
    for (u32 h : learning) EXPECT_FLOAT_EQ(net.StateOf(h, &lane).weight[lane], 1.2f) << h;
    EXPECT_EQ(net.StateOf(external, &lane).weight[lane], 1.0f);
    EXPECT_EQ(net.StateOf(silent, &lane).weight[lane], 1.0f);
}

TEST(Potentiation, SomaSpikeDrivesItFromTheTraceTwoStepsBack) {
    CKernelNetwork net({2});
    const f32 integrator[12] = {-60, -60, 30, 1, 0, 0, -70, 3, 0, 0, 0, 0};
    net.SetType(0, 0, 0, 16, integrator, integrator);
    net.SetPair(0, 0, LearningPair());
    net.baseExcitation[0] = 1;
    const u8 type = net.AddSynapseType(kKinetics);
    const u32 h = net.AddSynapse(1, 0, 0, SourceNetworkNeuron, type, 1.0f);
    // Strong enough to make the integrator fire within the one update below, since potentiation is
    // reached here through a soma spike.
    net.block->InjectCurrent = 200.0f;
    net.Finalize();
    u32 lane;
    net.StateOf(h, &lane).trace[lane] = kSynapseTraceOne;
    net.Synapse(h).lastArrival = 12;
    SCompartment& c = net.Compartment(1, 0);
    // The ring holds three steps, indexed by step mod 3: two steps back from 12 is slot 1, one
    // step back is slot 2. Slot 2 gets -90, below the threshold, so reading the wrong slot would
    // give no potentiation.
    c.vTraceRing[(12 - 2) % 3] = -50.0f;  // theta -60: drive 10
    c.vTraceRing[(12 - 1) % 3] = -90.0f;
    BeginKernelStep(&net.ctx, 12);
    ASSERT_TRUE(UpdateNeuron(net.ctx, 1, net.Record(1)).somaSpiked);
    // The drive is -50 - (-60) = 10, so the weight becomes 1 + 0.1 * 10 * 1 = 2.
    EXPECT_FLOAT_EQ(net.StateOf(h, &lane).weight[lane], 1.0f + 0.1f * 10.0f * 1.0f);
}

TEST(ConductanceAdds, NoReleaseIsLostUnderContention) {
    // The alignment puts both floats into one aligned eight-byte word.
    alignas(8) f32 pair[2] = {0.0f, 0.0f};
    alignas(8) f32 single = 0.0f;
    // The largest sum is 16 * 100,000 = 1,600,000, below 2^24, and the steps of 0.5 and 0.25 stay
    // exact as well. Rounding therefore cannot hide or imitate a lost add, and the checks can ask
    // for equality.
    constexpr int kThreads = 16, kAdds = 100000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kAdds; ++i) {
                AtomicAddConductancePair(pair, 1.0f, 0.5f);
                AtomicAddF32(&single, 0.25f);
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(pair[0], f32(kThreads * kAdds));
    EXPECT_EQ(pair[1], f32(kThreads * kAdds) * 0.5f);
    EXPECT_EQ(single, f32(kThreads * kAdds) * 0.25f);
}

TEST(ConductanceAdds, ThreadsDeliveringOntoOneHubLoseNothing) {
    // 16 threads each deliver their own 2,000 synapses onto the same compartment.
    constexpr u32 kThreads = 16, kPerThread = 2000;
    CKernelNetwork net({1 + kThreads});
    // Same kinetics as kKinetics except for the last value: at 1 the slow conductance gets as much
    // as the fast one, so both sums below are equal.
    const u8 type = net.AddSynapseType(SSynapseKinetics{0.5f, 50.0f, 100.0f, 1.0f, 1.0f});
    std::vector<std::vector<u32>> lists(kThreads);
    std::vector<u32> handles;
    for (u32 t = 0; t < kThreads; ++t)
        for (u32 i = 0; i < kPerThread; ++i) handles.push_back(net.AddSynapse(0, 0, 0, SourceExternalExcitatory, type, 1.0f));
    net.Finalize();
    // A second loop, because pool indices are read after Finalize. Handles were pushed thread by
    // thread, so thread t owns those from t * 2,000 on and no synapse is shared.
    for (u32 t = 0; t < kThreads; ++t)
        for (u32 i = 0; i < kPerThread; ++i) lists[t].push_back(net.synapses[handles[t * kPerThread + i]].poolIndex);
    // Each thread begins the step on its own copy of the context, while the copies refer to the
    // same network. Only the conductances of the target compartment are contended, so
    // exclusiveTargets must not be set here.
    std::vector<SKernelContext> contexts(kThreads, net.ctx);
    std::vector<std::thread> threads;
    for (u32 t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            BeginKernelStep(&contexts[t], 30000);
            DeliverSynapses(contexts[t], lists[t].data(), kPerThread, 0);
        });
    for (std::thread& t : threads) t.join();
    // Every release is 0.375 (never received, U = 0.5, w = 1): exact in f32 at these sums.
    EXPECT_EQ(net.Compartment(0, 0).gAmpa, 0.375f * kThreads * kPerThread);
    EXPECT_EQ(net.Compartment(0, 0).gNmda, 0.375f * kThreads * kPerThread);
}

}  // namespace
