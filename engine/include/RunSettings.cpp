// The check of a run's settings, made once when the simulation starts.
#include "RunSettings.h"

#include "SimulationBlock.h"

#include <climits>
#include <string>

// Tests one run's settings against fixed limits and against each other, and appends a name and a
// cause for each test that fails instead of stopping at the first. The tests only read the record,
// so correcting a value is left to the caller. An empty list means that they all passed.
// DescribeRunSettingProblems tests nothing: it turns the list into text in the same order.
std::vector<SRunSettingProblem> RunSettingProblems(const SRunSettings& s) {
    std::vector<SRunSettingProblem> problems;
    auto problem = [&](const char* setting, std::string cause) { problems.push_back({setting, std::move(cause)}); };
    if (s.workerCount == 0) problem("workerCount", "no worker would build or step the network");
    if (s.workerCount > kMaxWorkers)
        problem("workerCount", std::to_string(s.workerCount) + " workers are more than the block's worker tables hold (" +
                                   std::to_string(kMaxWorkers) + ")");
    // Widened before adding, since a 32-bit sum would wrap and pass. With 100 warm-up frames,
    // 4294967195 benchmark frames still fit; one more is reported.
    if (u64(s.warmupSamples) + s.benchmarkSamples > UINT_MAX)
        problem("benchmarkSamples", std::to_string(s.warmupSamples) + " warm-up and " + std::to_string(s.benchmarkSamples) +
                                        " benchmark frames are more than a 32-bit frame count holds together");
    if (s.writeBenchmarkReport && s.benchmarkReportPath.empty())
        problem("benchmarkReportPath", "the benchmark writes a report but no file is named for it");
    // Bytes of the longest path the system opens (PATH_MAX with its terminating zero).
    constexpr size_t kLongestPath = 4095;
    if (s.writeBenchmarkReport && s.benchmarkReportPath.size() > kLongestPath)
        problem("benchmarkReportPath", "the report's file name is " + std::to_string(s.benchmarkReportPath.size()) +
                                           " bytes long; the system opens at most " + std::to_string(kLongestPath));
    return problems;
}

std::string DescribeRunSettingProblems(const std::vector<SRunSettingProblem>& problems) {
    std::string text;
    for (const SRunSettingProblem& p : problems) {
        // The break goes before later entries only, so the text never ends in one.
        if (!text.empty()) text += "\n";
        text += p.setting;
        text += ": ";
        text += p.cause;
    }
    return text;
}
