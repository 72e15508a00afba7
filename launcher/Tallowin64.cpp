// The console launcher: checks the processor, sets the floating-point modes, loads the engine
// build that suits the processor from its own installation and hands it the command line.
#include "EngineChoice.h"

#include "varnel/CpuLevel.h"

#include "platform/CpuId.h"
#include "platform/Module.h"
#include "platform/ProcessControl.h"
#include "platform/ProgramUsage.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Asks hybrid-graphics drivers for the discrete adapter.
extern "C" {
__attribute__((visibility("default"), used)) u32 NvOptimusEnablement = 1;
}

namespace {

constexpr u32 kFlushDenormals = 0x8040;             // flush-to-zero, denormals-are-zero
constexpr u32 kFlushDenormalsUnderflow = 0x8840;    // and underflow masked

using TalloExecFn = int (*)(int argc, char** argv);

u32 ProcessorLevel() {
#ifdef BRENMOOR_LAUNCHER_LEVEL_SEAM
    // The launcher of the tests: the level comes from the environment, so every row of the build
    // table can be run on one machine.
    if (const char* level = getenv("BRENMOOR_TEST_CPU_LEVEL")) return u32(strtoul(level, nullptr, 10));
#endif
    return GetCpuLevel();
}

}  // namespace

int main(int argc, char** argv) {
    // The front end answers every other switch; the version is the launcher's own, known without
    // loading an engine build.
    if (argc == 2 && !strcmp(argv[1], "--version")) {
        printf("%s (Brenmoor) %s\n", platform::ProgramName(argv[0]), platform::ProgramVersion());
        return 0;
    }

    // Denormals flushed before anything computes; then the processor's instruction-set level.
    platform::SetFpControl(platform::GetFpControl() | kFlushDenormals);
    const u32 level = ProcessorLevel();

    // Below the lowest level no engine build runs.
    if (level < kLowestEngineLevel) {
        fputs("This version of Tallowin requires CPU with SSE3 instruction set (e.g. Intel(R) 'Core 2', Pentium 4, "
              "Pentium M)!",
              stderr);
        fflush(stderr);
        return -1;
    }

    // The run-time library's denormal flush is the same MXCSR bits on this system.
    platform::SetFlushDenormalsToZero();
    platform::SetFpControl(platform::GetFpControl() | kFlushDenormalsUnderflow);

    // The engine build for this level, unless the override file forces one the processor can run.
    bool overrideGiven = false;
    u32 overrideValue = 0;
    if (FILE* f = fopen(kBuildOverrideFile, "rb")) {
        overrideGiven = true;
        overrideValue = ReadBuildOverride(f);
        fclose(f);
    }
    const SEngineChoice choice = ChooseEngineBuild(level, overrideGiven, overrideValue);
    if (choice.forcedLine) printf("%s\n", choice.forcedLine);
    const char* file = EngineBuildFileName(choice.build);
    if (choice.overrideRefused)
        printf("DEBUG: IGNORED - this processor cannot run the forced build; loading %s\n", file);

    // The build's name goes out before loading it, so a load that never returns still names it.
    printf("LoadLibrary(%s)\n", file);
    fflush(stdout);

    // The engine build beside the program.
    std::string error;
    int errorNumber = 0;
    void* engine = platform::LoadModuleBesideProgram(file, &error, &errorNumber);
    if (!engine) {
        fprintf(stderr, "Unable to load %s - ensure that the file in the same directory as Tallowin.exe\nWindows Error: ",
                file);
        fflush(stderr);
        const size_t size = error.size() * 2 + 80;
        char* text = static_cast<char*>(calloc(size, 1));
        if (text) {
            snprintf(text, size, "Win32 GetLastError() is 0x%x: %s\r\n", unsigned(errorNumber), error.c_str());
            fputs(text, stdout);
            free(text);
        }
        fputs("\n", stdout);
        fflush(stdout);
        return -1;
    }

    // Its one entry point.
    auto talloExec = reinterpret_cast<TalloExecFn>(platform::FindSymbol(engine, "TalloExec"));
    if (!talloExec) {
        fprintf(stderr, "DLL load error - it could be due to a corrupted file (%s)!\n", file);
        fflush(stderr);
        return -1;
    }

    // The engine stays loaded until the process ends. Its result is the exit code, so that a
    // command-line error does not end the process as a success.
    const int result = talloExec(argc, argv);
    fflush(stdout);
    return result;
}
