// The tracking library as the engine binds it: the library keeps its own copy of the log, and its
// fatal errors reach the engine's fatal message and end the process as the engine's own do.
#include "anatomy/BrainModel.h"
#include "circuit/TractData.h"
#include "circuit/dsiTracking.h"
#include "varnel/VarnelLog.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// The engine's fatal message in these tests: the title and the text on standard error, marked as
// the host's, so that the death test sees what reached it.
void ShowAsTheHost(const char* title, const char* text) {
    fprintf(stderr, "host message <%s> <%s>\n", title, text);
    fflush(stderr);
}

// A fibre volume the library can read, written once by the build's synthesis tool (a death test's
// child runs the test again from its start and finds it there).
std::string FibreVolume() {
    const std::filesystem::path dir = std::filesystem::path(BRENMOOR_BINARY_DIR) / "test-artefacts" / "tract-library-fatal";
    const std::filesystem::path file = dir / "dsi.fib";
    if (std::filesystem::exists(file)) return file.string();
    std::filesystem::create_directories(dir);
    const std::filesystem::path part = dir / ("dsi." + std::to_string(getpid()) + ".fib");
    const std::string command = std::string(BRENMOOR_FIB_SYNTH) + " '" + part.string() + "' > /dev/null";
    if (std::system(command.c_str()) != 0) return "";
    std::filesystem::rename(part, file);
    return file.string();
}

// Binds the library by the engine's loader and traces on more workers than the address space can
// count: the library's allocation fails inside it, which ends the process as a fatal error. The
// address space may grow by 512 MiB, enough for the volume, far from the 8 GiB of the counts.
// `show` is the engine's fatal message, `box` its fatalMessageBox.
void TrackWithoutMemory(const std::string& volume, FatalMessageFn show, u8 box, bool hostExit) {
    fatalMessageBox = box;
    SetFatalMessageHandler(show);
    if (hostExit) SetFatalExitHook([](int status) { std::_Exit(status == -1 ? 41 : 42); });
    SetTractographyLibraryPath(TRACTO_LIBRARY);
    if (!BindTractographyLibrary()) std::_Exit(5);
    snprintf(theBrainModel.dataFilePaths[FileDsiFibers], kBrainPathCapacity, "%s", volume.c_str());
    STractInputs in;
    in.workers.count = 1u << 30;
    in.stepLength = 1.0f;
    in.turningAngle = 60.0f;
    in.faThreshold = 0.1f;
    in.minLength = 10.0f;
    in.maxLength = 200.0f;
    u64 pages = 0;
    if (FILE* f = fopen("/proc/self/statm", "r")) {
        if (fscanf(f, "%lu", &pages) != 1) pages = 0;
        fclose(f);
    }
    const rlim_t limit = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(512) << 20);
    const rlimit space{limit, limit};
    setrlimit(RLIMIT_AS, &space);
    RunDsiFiberTracking(in, 10);
    std::_Exit(6);  // the library returned
}

TEST(TractLibraryDeathTest, AFatalErrorOfTheLibraryReachesTheEnginesMessageAndEnd) {
#ifdef BRENMOOR_SANITIZED
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit a limited address space";
#else
    // Each child starts afresh, the library not yet bound (the death test runs the program again).
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string volume = FibreVolume();
    ASSERT_FALSE(volume.empty());
    // The library's own line on standard error, then the engine's message with it; the process
    // ends at once with the library's status (the engine without an exit hook of its own).
    EXPECT_EXIT(TrackWithoutMemory(volume, ShowAsTheHost, 1, false), testing::ExitedWithCode(255),
                "^malloc\\(\\) error!\nhost message <Brenmoor - FATAL ERROR!> <malloc\\(\\) error!>\n$");
    // The engine's exit hook decides, and is told the library's status.
    EXPECT_EXIT(TrackWithoutMemory(volume, ShowAsTheHost, 1, true), testing::ExitedWithCode(41),
                "^malloc\\(\\) error!\nhost message <Brenmoor - FATAL ERROR!> <malloc\\(\\) error!>\n$");
    GTEST_FLAG_SET(death_test_style, "fast");
#endif
}

TEST(TractLibraryDeathTest, AnEngineWithoutAMessageOfItsOwnAddsNothing) {
#ifdef BRENMOOR_SANITIZED
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit a limited address space";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string volume = FibreVolume();
    ASSERT_FALSE(volume.empty());
    // An engine whose fatal lines go to standard error, where the library's line is already, and
    // one that asks for a key instead of showing a message: the library's line alone.
    EXPECT_EXIT(TrackWithoutMemory(volume, FatalMessageOnStandardError, 1, false), testing::ExitedWithCode(255),
                "^malloc\\(\\) error!\n$");
    EXPECT_EXIT(TrackWithoutMemory(volume, ShowAsTheHost, 0, false), testing::ExitedWithCode(255),
                "^malloc\\(\\) error!\n$");
    GTEST_FLAG_SET(death_test_style, "fast");
#endif
}

}  // namespace
