// Every instruction-set level's build of the step steps a network as the plain build does, spike
// for spike and bit for bit: the step rounds every operation on its own at every level, so the
// vector lanes and the fused multiply-adds that a level offers change no result. The plain build
// runs these in synthetic_network_tests, every other level's in a program of its own
// (synthetic_level_tests_AVX2, ...), which runs where the processor has that level.
#include "ComparisonNetwork.h"
#include "SyntheticNetwork.h"

#include "runtime/EngineBuild.h"
#include "runtime/ProcessSetup.h"

#include "varnel/CpuLevel.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

#ifndef BRENMOOR_LEVEL_TEST_LEVEL
#define BRENMOOR_LEVEL_TEST_LEVEL PLAIN
#endif
#define LEVEL_TEST_TEXT2(x) #x
#define LEVEL_TEST_TEXT(x) LEVEL_TEST_TEXT2(x)
#define LEVEL_TEST_SUITE2(level) SyntheticLevels_##level
#define LEVEL_TEST_SUITE(level) LEVEL_TEST_SUITE2(level)

namespace {

#ifdef BRENMOOR_LEVEL_TEST_OWN_PROGRAM
// The program of a level the processor lacks lists no tests and runs none (it would stop at the
// first instruction of that level); this runs before anything else of the program.
__attribute__((constructor(101))) void LeaveWhereTheLevelIsMissing() {
    const u32 required = RequiredCpuLevel(LEVEL_TEST_TEXT(BRENMOOR_LEVEL_TEST_LEVEL));
    if (GetCpuLevel() >= required) return;
    fprintf(stderr, "network tests of the %s build: this processor's level is %u, below %u; nothing to run\n",
            LEVEL_TEST_TEXT(BRENMOOR_LEVEL_TEST_LEVEL), GetCpuLevel(), required);
    _exit(0);
}
#endif

class LEVEL_TEST_SUITE(BRENMOOR_LEVEL_TEST_LEVEL) : public ::testing::Test {
protected:
    void SetUp() override { InitializeEngineProcess(); }
};

// Networks of single and three-compartment cells, with and without plasticity, 400 steps on
// four threads: their spike counts and the fingerprint of everything they leave behind, as the
// plain build of the step (whose arithmetic is the step's from before it went into vector lanes)
// makes them.
TEST_F(LEVEL_TEST_SUITE(BRENMOOR_LEVEL_TEST_LEVEL), StepsAsThePlainBuildSteps) {
    struct SCase {
        u32 compartments;
        bool stdp;
        u64 spikes;
        u64 fingerprint;
    };
    const SCase cases[] = {
        {1, false, 36620, 0x2ffcb1688064be30ull},
        {3, false, 49453, 0x48e5449212ed3c65ull},
        {1, true, 36593, 0x1203fee2d16618bbull},
        {3, true, 49468, 0x490cca79558097ceull},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.compartments << " compartments, STDP " << c.stdp);
        CSyntheticNetwork net(ComparisonNetwork(c.compartments, c.stdp, 4));
        SSyntheticRunFigures f;
        ASSERT_TRUE(RunSyntheticNetwork(net, 400, &f));
        EXPECT_EQ(f.spikes, c.spikes);
        EXPECT_EQ(SyntheticStateFingerprint(net), c.fingerprint);
    }
}

// The benchmark's reference network: 361,290 somatic spikes in its first 2,000 steps at every
// level. Too slow under the sanitizers.
TEST_F(LEVEL_TEST_SUITE(BRENMOOR_LEVEL_TEST_LEVEL), TheReferenceNetworkKeepsItsSpikes) {
#ifdef BRENMOOR_SANITIZED
    GTEST_SKIP() << "the reference network is too large for the sanitizers' builds";
#else
    SSyntheticNetworkOptions o;
    o.threads = 16;
    CSyntheticNetwork net(o);
    SSyntheticRunFigures f;
    ASSERT_TRUE(RunSyntheticNetwork(net, 2000, &f));
    EXPECT_EQ(f.spikes, 361'290u);
#endif
}

TEST_F(LEVEL_TEST_SUITE(BRENMOOR_LEVEL_TEST_LEVEL), TheProgramRunsTheBuildItNames) {
    SEngineBuildInfo info{};
    ASSERT_EQ(GetEngineBuildInfo(&info), StatusOk);
    EXPECT_STREQ(info.isaName, LEVEL_TEST_TEXT(BRENMOOR_LEVEL_TEST_LEVEL));
}

}  // namespace
