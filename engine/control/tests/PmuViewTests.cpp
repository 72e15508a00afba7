// The benchmark view of a running simulation: its graphs, report and CSV line.
#include "BenchmarkFolderTest.h"
#include "SimulationBlock.h"
#include "compute/tests/RunStateBlock.h"
#include "compute/HardwareCounters.h"
#include "compute/PerfCounter.h"
#include "control/EngineContext.h"
#include "control/PmuView.h"

#include "platform/PerfEvents.h"

#include <gtest/gtest.h>

#include <linux/perf_event.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// ---- Benchmark view ------------------------------------------------------------------------

class PmuViewTest : public CBenchmarkFolderTest {
protected:
    // Each test starts from the same network sizes, 2048 neurons and 24576 synapses, which
    // reappear in the report header and the CSV line. The base fixture goes first. The report path
    // begins as the default, and a test that needs another file calls KeepBenchmarkRun again.
    void SetUp() override {
        CBenchmarkFolderTest::SetUp();
        s.b.NumNeurons = 2048;
        s.b.networkTotalB = 24576;
        s.b.networkTotalC = 2048;
        KeepBenchmarkRun(kDefaultBenchmarkReportPath);
    }
    void TearDown() override {
        // The end-of-run test swaps the exit service for its own, so the production services go
        // back before the context ends. The lookup can give null, hence the guard.
        if (SEngineContext* context = FindEngineContext(&s.b)) context->services = ProductionSimulationServices();
        EndEngineContext(&s.b);
        CBenchmarkFolderTest::TearDown();
    }
    /// The measured run's settings as a start keeps them: a short warm-up and benchmark, the report to `path`.
    void KeepBenchmarkRun(const std::string& path) {
        // With these figures the measured run ends at step 110: 10 warm-up steps plus 100 samples.
        // The step counters in the tests are chosen around those two limits.
        SRunSettings run;
        run.warmupSamples = 10;
        run.benchmarkSamples = 100;
        run.benchmarkReportPath = path;
        KeepRunSettings(&s.b, run);
    }
    std::string Read(const fs::path& p) {
        // Binary mode keeps each \r\n pair as written, which the report checks compare literally.
        // A file that cannot be opened reads as an empty string.
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    SRunStateBlock s;
};

TEST_F(PmuViewTest, ReportHeaderAndFiguresAfterTheWarmUp) {
    CPerfCounter counter(&s.b, false);
    // The context borrows this local counter, so the pointer has to be cleared again before the
    // test returns, as the last line does.
    EngineContextOf(&s.b).perfCounter = &counter;
    CPmuView view(&s.b, false);
    EXPECT_FALSE(view.hardwareBandwidth);
    EXPECT_EQ(view.graphs[1].graph->SeriesCount(), 1u);
    s.Running(true);

    // A report before any sample: the header without the performance line.
    const std::string early = (dir / "early.txt").string();
    benchmarkSettings.benchpreset = 2;
    view.WriteBenchmarkReport(early.c_str());
    const std::string a = Read(early);
    EXPECT_EQ(a.rfind("Harrowmark v1.32 (64-bit) Benchmark Results\r\n", 0), 0u) << a;
    EXPECT_NE(a.find("Benchmark with: 2048 neurons and 24576 synapses\r\n"), std::string::npos) << a;
    EXPECT_NE(a.find("Benchmark type: Small (Desktop) - Maximum Memory Bandwidth\r\n"), std::string::npos) << a;
    EXPECT_EQ(a.find("Achieved performance"), std::string::npos) << a;
    EXPECT_TRUE(Logged("Benchmark results written to " + early)) << log;

    // Within the warm-up nothing is sampled; after it the speed and the estimate are.
    s.b.stepCounter = 5;
    // Step 5 lies inside the warm-up of 10, so this pass adds no point. The sample still gives the
    // next one its starting step and time.
    counter.Sample(1000);
    view.Pass();
    EXPECT_EQ(view.graphs[0].graph->Statistics(0).count, 0u);
    s.b.stepCounter = 205;
    s.b.cumulativeAxonTerminals = 50000000;
    // From step 5 to 205 is 200 steps in 200 units of time, a speed of 1.0. The next sample covers
    // 100 steps in another 200 units, a speed of 0.5.
    counter.Sample(1200);
    view.Pass();
    s.b.stepCounter = 305;
    s.b.cumulativeAxonTerminals = 50000000;
    counter.Sample(1400);
    view.Pass();
    const SGraphSeries speed = view.graphs[0].graph->Statistics(0);
    EXPECT_EQ(speed.count, 2u);
    EXPECT_FLOAT_EQ(speed.max, 1.0f);
    EXPECT_FLOAT_EQ(speed.min, 0.5f);
    EXPECT_EQ(view.graphs[1].graph->Statistics(0).count, 2u);

    const std::string full = (dir / "full.txt").string();
    benchmarkSettings.benchpreset = 7;
    view.WriteBenchmarkReport(full.c_str());
    const std::string b = Read(full);
    EXPECT_NE(b.find("Benchmark type: CUSTOM\r\n"), std::string::npos) << b;
    // The average is that of the two points: (1.0 + 0.5) / 2 = 0.750. The leading blank line is
    // part of the match, so the spacing before the figures is checked too.
    EXPECT_NE(b.find("\r\n\r\nAchieved performance:  0.750x real-time avg. (min: 0.500x, max: 1.000x)\r\n"),
              std::string::npos)
        << b;
    EXPECT_NE(b.find("Total memory bandwidth achieved [ESTIMATED!]:"), std::string::npos) << b;
    EngineContextOf(&s.b).perfCounter = nullptr;
}

TEST_F(PmuViewTest, TheEndOfARunWritesOnceAppendsCsvAndEnds) {
    // A static local can be used by the lambda below without a capture. Its initialization happens
    // once per process, so the separate assignment resets it when the test is repeated.
    static int exitStatus;
    exitStatus = 0;
    EngineContextOf(&s.b).services.exitAfterBenchmark = [](int status) { exitStatus = status; };
    CPmuView view(&s.b, false);
    s.Running(true);
    const std::string csv = (dir / "b.csv").string();
    KeepBenchmarkRun(csv);
    benchmarkSettings.benchcsv = 1;
    benchmarkSettings.benchwrite = 1;
    benchmarkSettings.benchexit = 1;
    s.b.stepCounter = 109;  // one short of warm-up + samples
    view.Pass();
    EXPECT_FALSE(fs::exists(csv));
    s.b.stepCounter = 110;
    view.Pass();
    EXPECT_EQ(benchmarkSettings.benchwrite.load(), 0);  // once
    EXPECT_EQ(exitStatus, -1);
    EXPECT_TRUE(Logged("Simulation stopped. All resources are released.")) << log;
    // The step is still 110, but the write switch is now 0, so this pass must add no line. The
    // count of 2 below is one line from the run and one from the direct call.
    view.Pass();
    ASSERT_TRUE(view.AppendBenchmarkCsv(csv.c_str()));  // appended, not replaced
    const std::string text = Read(csv);
    std::istringstream lines(text);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        // Counting starts at 1 because commas separate fields: 10 commas make 11 fields.
        int fields = 1;
        for (char c : line) fields += c == ',';
        EXPECT_EQ(fields, 11) << line;
        EXPECT_NE(line.find(", 110, 2048, 2048, 24576, "), std::string::npos) << line;
    }
    EXPECT_EQ(count, 2);
    // The parent folders do not exist, and the call has to report that by returning false.
    EXPECT_FALSE(view.AppendBenchmarkCsv((dir / "no" / "such" / "dir.csv").string().c_str()));
}

}  // namespace
