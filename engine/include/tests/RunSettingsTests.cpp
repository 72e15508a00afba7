/*
 * Checks which run settings are accepted and how rejected ones are explained. Cases start from a
 * usable record and change only the values under test, so a reported problem can be traced to that
 * change. RunSettingProblems turns a record into pairs of setting and cause, and
 * DescribeRunSettingProblems turns those into text. The expected texts are spelled out in full, so
 * rewording a message or moving a limit breaks these tests.
 */
#include "RunSettings.h"

#include "SimulationBlock.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

/// A record a run can start with: the defaults and a worker count.
SRunSettings Runnable() {
    SRunSettings s;
    s.workerCount = 4;
    return s;
}

TEST(RunSettingsTest, TheDefaultsWithWorkersAndEveryValueARunCanUseHaveNoProblem) {
    EXPECT_TRUE(RunSettingProblems(Runnable()).empty());
    // These sit on the edges of what is accepted: 1 and kMaxWorkers workers, and frame counts
    // whose sum just fits 32 bits, as in 0x7FFFFFFF + 0x80000000 = 0xFFFFFFFF.
    const std::vector<std::function<void(SRunSettings&)>> usable = {
        [](SRunSettings& s) { s.workerCount = 1; },
        [](SRunSettings& s) { s.workerCount = kMaxWorkers; },
        [](SRunSettings& s) { s.writeBenchmarkReport = true; },  // the default file
        [](SRunSettings& s) { s.benchmarkReportPath.clear(); },  // no report, no file needed
        [](SRunSettings& s) { s.warmupSamples = 0xFFFFFFFFu, s.benchmarkSamples = 0; },
        [](SRunSettings& s) { s.warmupSamples = 0x7FFFFFFFu, s.benchmarkSamples = 0x80000000u; },
        [](SRunSettings& s) { s.stopAtStep = 0xFFFFFFFFu, s.warmupNoise = false, s.startPaused = true; },
    };
    for (size_t i = 0; i < usable.size(); ++i) {
        SRunSettings s = Runnable();
        usable[i](s);
        EXPECT_TRUE(RunSettingProblems(s).empty()) << "case " << i << ": " << DescribeRunSettingProblems(RunSettingProblems(s));
    }
}

TEST(RunSettingsTest, EveryValueNoRunCanUseIsNamedWithItsCause) {
    // Must outlive the table below, because one of its lambdas captures this string by reference.
    const std::string longPath(5000, 'r');
    // Both frame pairs add up to 2^32, which a 32-bit sum would wrap to 0 and so take for a small,
    // valid count.
    const struct {
        std::function<void(SRunSettings&)> change;
        const char* setting;
        std::string cause;
    } cases[] = {
        {[](SRunSettings& s) { s.workerCount = 0; }, "workerCount", "no worker would build or step the network"},
        {[](SRunSettings& s) { s.workerCount = kMaxWorkers + 1; }, "workerCount",
         "257 workers are more than the block's worker tables hold (256)"},
        {[](SRunSettings& s) { s.workerCount = 0xFFFFFFFFu; }, "workerCount",
         "4294967295 workers are more than the block's worker tables hold (256)"},
        {[](SRunSettings& s) { s.warmupSamples = 0xFFFFFFFFu, s.benchmarkSamples = 1; }, "benchmarkSamples",
         "4294967295 warm-up and 1 benchmark frames are more than a 32-bit frame count holds together"},
        {[](SRunSettings& s) { s.warmupSamples = 0x80000000u, s.benchmarkSamples = 0x80000000u; }, "benchmarkSamples",
         "2147483648 warm-up and 2147483648 benchmark frames are more than a 32-bit frame count holds together"},
        {[](SRunSettings& s) { s.writeBenchmarkReport = true, s.benchmarkReportPath.clear(); }, "benchmarkReportPath",
         "the benchmark writes a report but no file is named for it"},
        {[&](SRunSettings& s) { s.writeBenchmarkReport = true, s.benchmarkReportPath = longPath; }, "benchmarkReportPath",
         "the report's file name is 5000 bytes long; the system opens at most 4095"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cause);
        SRunSettings s = Runnable();
        c.change(s);
        const std::vector<SRunSettingProblem> problems = RunSettingProblems(s);
        // Stops the test here on a wrong count, since problems[0] below needs an element. Exactly
        // one also shows that a bad value draws no second complaint.
        ASSERT_EQ(problems.size(), 1u) << DescribeRunSettingProblems(problems);
        EXPECT_STREQ(problems[0].setting, c.setting);
        EXPECT_EQ(problems[0].cause, c.cause);
        EXPECT_EQ(DescribeRunSettingProblems(problems), std::string(c.setting) + ": " + c.cause);
    }
}

TEST(RunSettingsTest, SeveralProblemsComeInTheRecordsOrderOneLineEach) {
    SRunSettings s = Runnable();
    s.workerCount = 0;
    s.writeBenchmarkReport = true;
    s.benchmarkReportPath.clear();
    const std::vector<SRunSettingProblem> problems = RunSettingProblems(s);
    ASSERT_EQ(problems.size(), 2u);
    // A newline separates the problems and none follows the last one.
    EXPECT_EQ(DescribeRunSettingProblems(problems),
              "workerCount: no worker would build or step the network\n"
              "benchmarkReportPath: the benchmark writes a report but no file is named for it");
}

}  // namespace
