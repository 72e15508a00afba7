// The CPU node's rows of the table of models and nodes (testsupport/compute/ModelAgreement.h)
// at the instruction-set level of the engine build this program is linked with: its scalar path
// and its lanes, each model's compartments stepped once against the models' one written step in
// double precision. The plain build's rows are in the GPU node's agreement tests, beside the
// device's; this source is in each other level's lane test program (kernel_lane_tests_AVX2, ...),
// which runs nothing on a processor without that level.
#include "testsupport/compute/ModelAgreement.h"

#include "runtime/EngineBuild.h"

#include <gtest/gtest.h>

#include <string>
#include <ostream>
#include <vector>

#ifndef BRENMOOR_LANE_TEST_LEVEL
#error "the CPU node's rows of another level are built with that level's build only"
#endif
#define AGREEMENT_TEXT2(x) #x
#define AGREEMENT_TEXT(x) AGREEMENT_TEXT2(x)

namespace {

// A row: a model and the node's path, its lanes or its scalar kernels.
struct SRow {
    u8 model;
    bool lanes;
    std::string Name() const {
        return std::string(AgreementModel(model).name) + (lanes ? "_cpu_lanes_" : "_cpu_scalar_") +
               AGREEMENT_TEXT(BRENMOOR_LANE_TEST_LEVEL);
    }
    friend void PrintTo(const SRow& r, std::ostream* out) { *out << r.Name(); }
};

std::vector<SRow> Rows() {
    std::vector<SRow> rows;
    for (u8 model : kAgreementModelCodes)
        for (bool lanes : {false, true}) rows.push_back(SRow{model, lanes});
    return rows;
}

class ModelAgreement : public ::testing::TestWithParam<SRow> {};

TEST_P(ModelAgreement, TheNodeStepsAsTheWrittenStep) {
    const SAgreementModel model = AgreementModel(GetParam().model);
    const bool lanes = GetParam().lanes;
    SEngineBuildInfo info{};
    ASSERT_EQ(GetEngineBuildInfo(&info), StatusOk);
    ASSERT_STREQ(info.isaName, AGREEMENT_TEXT(BRENMOOR_LANE_TEST_LEVEL));
    const SAgreementRow row = RunAgreementRow(model, [&](const std::vector<SAgreementCompartment>& set, f32 dt) {
        return StepOnTheCpuNode(model, set, dt, lanes);
    });
    EXPECT_EQ(row.problems, "") << GetParam().Name();
    EXPECT_GE(row.spikes, 8u);
    EXPECT_GE(row.quiet, 40u);
}

INSTANTIATE_TEST_SUITE_P(Rows, ModelAgreement, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<SRow>& p) { return p.param.Name(); });

}  // namespace
