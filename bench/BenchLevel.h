#pragma once
// The benchmarks that step the engine come as one program per instruction-set level, each
// linked with that level's engine build (bench/CMakeLists.txt): `name` is the plain build,
// `name_SSE4` .. `name_AVX512` the others. Run as `name`, such a benchmark starts the program of
// the build that the launcher loads on this processor (the same choice, from the processor's
// level), so that what it measures is what users get; BRENMOOR_BENCH_BUILD=PLAIN (or a level's
// name) runs that build instead.
#include "runtime/EngineBuild.h"

#include "EngineChoice.h"
#include "varnel/CpuLevel.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

/// The facts of the engine build this program is linked with (its level name "PLAIN", "AVX2", ...).
inline SEngineBuildInfo LinkedEngineBuildInfo() {
    SEngineBuildInfo info{};
    if (GetEngineBuildInfo(&info) != StatusOk) snprintf(info.isaName, sizeof info.isaName, "?");
    return info;
}

/// The level name of the engine build this program is linked with ("PLAIN", "AVX2", ...).
inline std::string LinkedEngineBuild() { return LinkedEngineBuildInfo().isaName; }

/// Replaces this process with the program of the build the launcher would load, where that is
/// another build than the one linked in and its program lies beside this one; returns otherwise.
/// A level's program started on a processor without that level ends here with its reason, before
/// the first instruction of the level would stop it.
inline void RunTheLaunchersBuild(char** argv) {
    if (!argv || !argv[0]) return;
    const SEngineBuildInfo linked = LinkedEngineBuildInfo();
    if (strcmp(linked.isaName, "PLAIN") != 0) {
        // A level's own program runs as it is, where it can.
        if (GetCpuLevel() >= linked.requiredCpuLevel) return;
        fprintf(stderr,
                "%s: this processor lacks the instructions of the %s build (its level is %u, the build needs %u); "
                "the program without the level in its name runs the build this processor has\n",
                argv[0], linked.isaName, GetCpuLevel(), linked.requiredCpuLevel);
        exit(1);
    }
    std::string wanted;
    if (const char* forced = getenv("BRENMOOR_BENCH_BUILD"); forced && *forced) {
        wanted = forced;
    } else {
        const EngineBuild build = EngineBuildForLevel(GetCpuLevel());
        static const char* const kNames[] = {"PLAIN", "SSE4", "AVX", "AVX2", "AVX512"};
        wanted = build < EngineBuildNone ? kNames[build] : "PLAIN";
    }
    if (wanted == "PLAIN") return;
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return;
    self[n] = 0;
    const std::string program = std::string(self) + "_" + wanted;
    if (access(program.c_str(), X_OK) != 0) {
        fprintf(stderr, "%s: no program of the %s build beside this one (%s); measuring the plain build\n", argv[0],
                wanted.c_str(), program.c_str());
        return;
    }
    fflush(stdout);
    execv(program.c_str(), argv);
    fprintf(stderr, "%s: could not start %s; measuring the plain build\n", argv[0], program.c_str());
}
