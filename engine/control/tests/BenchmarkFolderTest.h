#pragma once
// A test of the benchmark view's readers: the log captured, a folder of its own for the report
// and the CSV line, and the benchmark switches quiet (nothing written, no exit). The warm-up and
// the benchmark's frames are the run's settings of the block a test measures.
#include "LogCapture.h"
#include "control/PmuView.h"

#include <unistd.h>

#include <filesystem>
#include <string>

class CBenchmarkFolderTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        dir = std::filesystem::temp_directory_path() / ("brenmoor-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        benchmarkSettings.benchwrite = 0;
        benchmarkSettings.benchcsv = 0;
        benchmarkSettings.benchexit = 0;
        benchmarkSettings.benchpreset = 0;
        benchmarkSettings.noopengl = 0;
    }
    void TearDown() override {
        std::filesystem::remove_all(dir);
        LogCaptureTest::TearDown();
    }
    std::filesystem::path dir;
};
