// The kernels against the independent double-precision reference (tests/ref/kernels_ref.py):
// single kernel steps, whole neurons over many steps, short-term plasticity, depression and
// potentiation. The reference's table is made at build time; every line is one case.
#include "testsupport/compute/KernelNetwork.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

// The cases' name in the plain build's tests, and with the level in every other level's program
// (which runs these against that level's build).
#ifdef BRENMOOR_LANE_TEST_LEVEL
#define REFERENCE_CASES_OF2(level) Reference_##level
// The extra level makes the preprocessor expand the argument before ## pastes it. Pasting directly
// would put the macro's own name in the suite name instead of its value.
#define REFERENCE_CASES_OF(level) REFERENCE_CASES_OF2(level)
#define REFERENCE_CASES REFERENCE_CASES_OF(BRENMOOR_LANE_TEST_LEVEL)
#else
#define REFERENCE_CASES Reference
#endif

namespace {

// One table line, with its values kept as doubles under their field names. Narrowing to the
// kernels' types happens in the accessors, so expected values keep full precision.
struct SRefCase {
    std::string kind;
    std::string name;
    std::map<std::string, std::vector<double>> fields;

    const std::vector<double>& List(const std::string& key) const {
        auto it = fields.find(key);
        if (it == fields.end()) {
            // A missing field fails the test without throwing, and the zeros returned let the
            // remaining checks run. The list is static because a reference to it is returned, and
            // 64 long so that small indices stay in range.
            ADD_FAILURE() << name << ": no field " << key;
            static const std::vector<double> none(64, 0.0);
            return none;
        }
        return it->second;
    }
    // Asks for an optional field without recording a failure, which List would do.
    bool Has(const std::string& key) const { return fields.count(key) != 0; }
    // A field with nothing after its '=' has an empty list, so at(0) throws and the test framework
    // reports it.
    double One(const std::string& key) const { return List(key).at(0); }
    f32 F(const std::string& key) const { return f32(One(key)); }
    u32 U(const std::string& key) const { return u32(One(key)); }
    std::vector<f32> Floats(const std::string& key) const {
        std::vector<f32> out;
        for (double d : List(key)) out.push_back(f32(d));
        return out;
    }
};

// Reads the whole table again for each kind. A file that cannot be opened yields an empty list
// rather than an error, which HoldsEveryKindOfCase turns into a failure.
std::vector<SRefCase> LoadCases(const std::string& kind) {
    std::vector<SRefCase> cases;
    std::ifstream in(KERNEL_REFERENCE_TABLE);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        SRefCase c;
        // Blank lines and lines of another kind are both skipped here, before their fields are
        // parsed.
        if (!(words >> c.kind >> c.name) || c.kind != kind) continue;
        std::string field;
        while (words >> field) {
            const size_t eq = field.find('=');
            // "g=1,2.5" becomes the list {1, 2.5} under "g". A key that appears twice on a line
            // appends to the same list.
            std::vector<double>& values = c.fields[field.substr(0, eq)];
            std::istringstream list(field.substr(eq + 1));
            std::string v;
            while (std::getline(list, v, ',')) values.push_back(std::stod(v));
        }
        cases.push_back(c);
    }
    return cases;
}

// The framework accepts only letters, digits and underscores in these names, and they must be
// unique within a suite, so the table's case names have to follow that.
std::string CaseName(const ::testing::TestParamInfo<SRefCase>& info) { return info.param.name; }

// Test names carry the case name; the parameter itself prints as that name too.
void PrintTo(const SRefCase& c, std::ostream* os) { *os << c.name; }

// Single-precision kernels against a double-precision model: a step may differ by rounding only.
void ExpectClose(double actual, double expected, double relative, const std::string& what) {
    // The tolerance is relative above magnitude 1 and absolute below it, so values near zero are
    // not held to an impossible precision. At 2e-5, an expected -60 allows 0.0012 and an expected
    // 0.01 allows 0.00002.
    EXPECT_NEAR(actual, expected, relative * std::max(1.0, std::fabs(expected))) << what;
}

constexpr double kStepTolerance = 2e-5;
// A hundred times wider than for one step, because rounding differences feed into the next step
// and build up over a run.
constexpr double kRunTolerance = 2e-3;

class KernelStepReference : public ::testing::TestWithParam<SRefCase> {};

// Calls the kernel straight from the context's table, without UpdateNeuron, so spike resets and
// coupling between compartments play no part.
TEST_P(KernelStepReference, MatchesReference) {
    const SRefCase& k = GetParam();
    CKernelNetwork net({1}, k.One("dt") == 0.5);
    const std::vector<f32> P = k.Floats("P");
    const u8 model = u8(k.U("model"));
    const u8 category = u8(k.U("category"));
    // Soma and dendrite share one parameter set, so the result does not depend on which of the two
    // the kernel picks.
    net.SetType(0, 0, model, category, P.data(), P.data());
    net.Finalize();
    ASSERT_EQ(net.ctx.unitStep, k.U("unit"));
    const std::vector<f32> decay = k.Floats("decay");
    // The table's own decay factors replace the network's, so both sides decay the conductances by
    // the same numbers.
    for (int i = 0; i < 4; ++i) net.ctx.decay[i] = decay[i];

    SCompartment& c = net.Compartment(0, 0);
    c.v = k.F("v");
    c.u = k.F("u");
    const std::vector<f32> g = k.Floats("g");
    c.gAmpa = g[0];
    c.gNmda = g[1];
    c.gGabaA = g[2];
    c.gGabaB = g[3];

    // UpdateNeuron is bypassed here, so the test fills in the per-neuron description itself.
    SNeuronStepInfo info{};
    info.record = net.Record(0);
    info.somaParams = P.data();
    info.dendriteParams = P.data();
    info.base = &net.baseParams[0];
    info.model = model;
    info.category = category;
    info.switchesPass = 1;
    // v and u come back in the result, while the conductances are decayed in place in c. That is
    // why the checks below read from two places.
    const SMembraneResult r = net.ctx.plainKernels[model](net.ctx, c, info, k.F("I"), k.U("soma") != 0);

    ExpectClose(r.v, k.One("ev"), kStepTolerance, "v");
    ExpectClose(r.u, k.One("eu"), kStepTolerance, "u");
    const std::vector<double> eg = k.List("eg");
    ExpectClose(c.gAmpa, eg[0], 1e-6, "gAmpa");
    ExpectClose(c.gNmda, eg[1], 1e-6, "gNmda");
    ExpectClose(c.gGabaA, eg[2], 1e-6, "gGabaA");
    ExpectClose(c.gGabaB, eg[3], 1e-6, "gGabaB");
    // The kernel leaves storing v and u to the compartment update.
    EXPECT_EQ(c.v, k.F("v"));
    EXPECT_EQ(c.u, k.F("u"));
}

INSTANTIATE_TEST_SUITE_P(REFERENCE_CASES, KernelStepReference, ::testing::ValuesIn(LoadCases("kernel")), CaseName);

class NeuronRunReference : public ::testing::TestWithParam<SRefCase> {};

// Runs the full neuron update step by step, carrying state from one step to the next, and compares
// spike times exactly and the final state within kRunTolerance.
TEST_P(NeuronRunReference, MatchesReference) {
    const SRefCase& k = GetParam();
    const u32 index = k.U("index");
    // The network is just large enough for the case's neuron to be the last one. The index matters
    // because the homeostasis window closes when step + index is a multiple of 1000.
    CKernelNetwork net({index + 1}, k.One("dt") == 0.5);
    const std::vector<double> links = k.List("links");
    // Three link values describe each compartment, so a list of six means two compartments.
    const u32 count = u32(links.size() / 3);
    net.SetCompartments(index, count);
    const std::vector<f32> v0 = k.Floats("v0"), u0 = k.Floats("u0");
    for (u32 c = 0; c < count; ++c) {
        SCompartment& comp = net.Compartment(index, c);
        comp.links = MakeCompartmentLinks(u8(links[3 * c]), u8(links[3 * c + 1]), u8(links[3 * c + 2]));
        CKernelNetwork::SetState(comp, v0[c], u0[c]);
        if (k.Has("ring0")) {
            // Written after SetState, so that the table's ring values are the ones that stand.
            for (u32 slot = 0; slot < 3; ++slot) comp.vTraceRing[slot] = f32(k.List("ring0").at(3 * c + slot));
        }
    }
    SNeuronRecord* record = net.Record(index);
    record->Gup = k.F("Gup");
    record->Gdn = k.F("Gdn");
    const std::vector<f32> Ps = k.Floats("Ps"), Pd = k.Floats("Pd");
    net.SetType(0, 0, u8(k.U("model")), u8(k.U("category")), Ps.data(), Pd.data());
    net.baseParams[0] = KernelBaseParamsFor(k.F("theta"), k.F("tplus"), k.F("tminus"), 20.0f);
    // All three background currents get the same value, so it does not matter which one the
    // neuron's category selects.
    net.block->InjectCurrent = k.F("background");
    net.block->InjectCurrentTha = k.F("background");
    net.block->InjectCurrentV1 = k.F("background");
    net.Finalize();
    const std::vector<f32> decay = k.Floats("decay");
    for (int i = 0; i < 4; ++i) net.ctx.decay[i] = decay[i];

    std::vector<u64> spikes;
    u64 dendritic = 0;
    // Read as a double rather than through U, so a run may start beyond the 32-bit range.
    const u64 start = u64(k.One("start"));
    for (u64 step = start; step < start + k.U("steps"); ++step) {
        // Must come before each update: it picks the trace ring slots for this step and starts the
        // per-step spike counts afresh.
        BeginKernelStep(&net.ctx, step);
        const SNeuronUpdateResult r = UpdateNeuron(net.ctx, index, record);
        ASSERT_TRUE(r.updated);
        if (r.somaSpiked) {
            spikes.push_back(step);
            // The count is asserted first because the next line reads the list's first element.
            ASSERT_EQ(net.ctx.spikeCount, 1u);
            EXPECT_EQ(net.ctx.spikeList[0], index);
            EXPECT_EQ(net.Compartment(index, 0).lastSpikeStep, step);
        }
        // The context counts dendritic spikes for the current step only, so the run's total is
        // summed here.
        dendritic += net.ctx.dendriticSpikes;
    }

    const std::vector<double> expectedSpikes = k.List("spikes");
    std::vector<u64> expected;
    // The first entry of the list is not a spike and is skipped, so a run without spikes still has
    // a non-empty field.
    for (size_t i = 1; i < expectedSpikes.size(); ++i) expected.push_back(u64(expectedSpikes[i]));
    EXPECT_EQ(spikes, expected);
    EXPECT_EQ(record->spikeCount, expected.size());
    EXPECT_EQ(dendritic, u64(k.One("dspikes")));
    for (u32 c = 0; c < count; ++c) {
        const SCompartment& comp = net.Compartment(index, c);
        const std::string at = " of compartment " + std::to_string(c);
        ExpectClose(comp.v, k.List("ev")[c], kRunTolerance, "v" + at);
        ExpectClose(comp.u, k.List("eu")[c], kRunTolerance, "u" + at);
        ExpectClose(comp.vTrace, k.List("etrace")[c], kRunTolerance, "vTrace" + at);
        ExpectClose(comp.ltdScale, k.List("eltd")[c], kRunTolerance, "ltdScale" + at);
        ExpectClose(comp.vTraceSum, k.List("esum")[c], kRunTolerance, "vTraceSum" + at);
        for (u32 slot = 0; slot < 3; ++slot) {
            ExpectClose(comp.vTraceRing[slot], k.List("ering").at(3 * c + slot), kRunTolerance,
                        "vTraceRing[" + std::to_string(slot) + "]" + at);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(REFERENCE_CASES, NeuronRunReference, ::testing::ValuesIn(LoadCases("neuron")), CaseName);

class ShortTermReference : public ::testing::TestWithParam<SRefCase> {};

// Delivers one arrival at a synapse with preset release state, then checks the state left behind
// and the conductance it added.
TEST_P(ShortTermReference, MatchesReference) {
    const SRefCase& k = GetParam();
    CKernelNetwork net({1}, k.One("dt") == 0.5);
    const u8 type = net.AddSynapseType(SSynapseKinetics{k.F("U"), k.F("F"), k.F("D"), k.F("fast"), k.F("slow")});
    const u8 kind = u8(k.U("kind"));
    const u32 h = net.AddSynapse(0, 0, 0, kind, type, k.F("w"));
    net.Finalize();
    u32 lane;
    // Synapse state is stored in groups of lanes, so the group and the lane together locate this
    // synapse's values.
    SSynapseReleaseGroup& release = net.ReleaseOf(h, &lane);
    release.x[lane] = k.F("x");
    release.u[lane] = k.F("u");
    net.Synapse(h).lastArrival = k.U("old");

    const u64 step = u64(k.One("step"));
    BeginKernelStep(&net.ctx, step);
    // Delivery takes pool indices rather than the handle from AddSynapse, so the index is looked
    // up after Finalize. The single local serves as a list of length one.
    const u32 index = net.synapses[h].poolIndex;
    DeliverSynapses(net.ctx, &index, 1, 0);

    ExpectClose(release.x[lane], k.One("ex"), 1e-5, "x");
    ExpectClose(release.u[lane], k.One("eu"), 1e-5, "u");
    const SCompartment& c = net.Compartment(0, 0);
    // The source kind decides the receptor pair: AMPA and NMDA for an excitatory source, GABAa and
    // GABAb otherwise.
    const bool excitatory = kind == SourceExternalExcitatory;
    ExpectClose(excitatory ? c.gAmpa : c.gGabaA, k.One("efast"), 1e-5, "fast conductance");
    ExpectClose(excitatory ? c.gNmda : c.gGabaB, k.One("eslow"), 1e-5, "slow conductance");
    // The pair that was not addressed must stay at exactly zero.
    EXPECT_EQ(excitatory ? c.gGabaA + c.gGabaB : c.gAmpa + c.gNmda, 0.0f);
    // Arrivals are stored one higher than the step, so an arrival at step 41 leaves 42. The
    // table's "old" is written to the same word unchanged and so uses the same form.
    EXPECT_EQ(net.Synapse(h).lastArrival, u32(step + 1));
}

INSTANTIATE_TEST_SUITE_P(REFERENCE_CASES, ShortTermReference, ::testing::ValuesIn(LoadCases("stp")), CaseName);

/// Neuron 0 (base 0) onto neuron 1 (base 1) through one synapse whose pair learns.
struct SPairNetwork {
    explicit SPairNetwork(bool excitatory, const SSynapseParamRecord& pair, f32 theta, f32 tx, f32 w) : net({2}) {
        const f32 rs[12] = {-60, -40, 35, 100, 0.03f, -2, -50, 100, 0.7f, 0, 0, 0};
        net.SetType(1, 1, 0, 16, rs, rs);
        // Only the receiving neuron gets type 1, which puts the two neurons on different bases and
        // makes the pair (0, 1) the one that applies.
        net.Record(1)->typeIndex = 1;
        // The matrix is flat with the source base as the row, so this is row 0, column 1.
        net.baseExcitation[0 * kKernelMaxTypes + 1] = excitatory ? 1 : 0;
        net.SetPair(0, 1, pair);
        net.baseParams[1] = KernelBaseParamsFor(theta, 10.0f, 30.0f, tx);
        const u8 type = net.AddSynapseType(SSynapseKinetics{0.5f, 50.0f, 100.0f, 1.0f, 1.0f});
        synapse = net.AddSynapse(1, 0, 0, SourceNetworkNeuron, type, w);
        // Comes last, once types, pair and synapse are all in place; the tests look up the
        // synapse's state only after it.
        net.Finalize();
    }
    CKernelNetwork net;
    u32 synapse;
};

class DepressionReference : public ::testing::TestWithParam<SRefCase> {};

// Depression is driven by an arrival at the synapse, so the test presets the receiving
// compartment's traces and then delivers.
TEST_P(DepressionReference, MatchesReference) {
    const SRefCase& k = GetParam();
    SSynapseParamRecord pair{};
    pair.EnableSTDP = 1;
    pair.StdpAMinusFac = k.F("aminus");
    pair.SynWeightMin = k.F("wmin");
    // Far out of the way, so that only the lower bound from the table can limit the weight.
    pair.SynWeightMax = 100.0f;
    SPairNetwork p(k.U("excitatory") != 0, pair, k.F("theta"), k.F("tx"), k.F("w"));
    CKernelNetwork& net = p.net;
    u32 lane;
    SSynapseStateGroup& state = net.StateOf(p.synapse, &lane);
    state.trace[lane] = u16(k.U("trace"));
    net.Synapse(p.synapse).lastArrival = k.U("old");
    SCompartment& c = net.Compartment(1, 0);
    c.vTrace = k.F("vtrace");
    c.ltdScale = k.F("ltd");

    BeginKernelStep(&net.ctx, u64(k.One("step")));
    const u32 index = net.synapses[p.synapse].poolIndex;
    DeliverSynapses(net.ctx, &index, 1, 0);

    ExpectClose(state.weight[lane], k.One("ew"), 1e-6, "weight");
    // The trace is rounded to an integer; the two precisions may part by one at most.
    EXPECT_NEAR(double(state.trace[lane]), k.One("etrace"), 1.0);
}

INSTANTIATE_TEST_SUITE_P(REFERENCE_CASES, DepressionReference, ::testing::ValuesIn(LoadCases("ltd")), CaseName);

class PotentiationReference : public ::testing::TestWithParam<SRefCase> {};

// Potentiation is driven by the receiving neuron's spike, so PotentiateOnSpike is called directly
// and nothing is delivered.
TEST_P(PotentiationReference, MatchesReference) {
    const SRefCase& k = GetParam();
    SSynapseParamRecord pair{};
    pair.EnableSTDP = 1;
    pair.StdpAPlusFac = k.F("aplus");
    // The mirror of the depression case: here the upper bound comes from the table.
    pair.SynWeightMin = 0.0f;
    pair.SynWeightMax = k.F("wmax");
    SPairNetwork p(true, pair, -60.0f, k.F("tx"), k.F("w"));
    CKernelNetwork& net = p.net;
    u32 lane;
    SSynapseStateGroup& state = net.StateOf(p.synapse, &lane);
    state.trace[lane] = u16(k.U("trace"));
    net.Synapse(p.synapse).lastArrival = k.U("last");

    BeginKernelStep(&net.ctx, u64(k.One("step")));
    PotentiateOnSpike(net.ctx, net.Compartment(1, 0), k.F("d"), 1, 0);

    ExpectClose(state.weight[lane], k.One("ew"), 1e-6, "weight");
}

INSTANTIATE_TEST_SUITE_P(REFERENCE_CASES, PotentiationReference, ::testing::ValuesIn(LoadCases("ltp")), CaseName);

// The five words are the ones passed to LoadCases above, so a new kind of case has to be added
// here too.
TEST(KernelReferenceTable, HoldsEveryKindOfCase) {
    // A missing or empty table would silently run no reference case at all.
    for (const char* kind : {"kernel", "neuron", "stp", "ltd", "ltp"}) EXPECT_GE(LoadCases(kind).size(), 5u) << kind;
}

}  // namespace
