// brenmoor-fib-synth: writes the synthetic fibre-orientation volume of FibSynthesis.h.
//
//   brenmoor-fib-synth OUT[.fib|.fib.gz|.fib.bin] [--voxel MM] [--qa Q] [--background Q] [--radius MM]
//                      [--frame brain|engine]
//
// --frame engine writes the grid in the axes a network build's tract transform expects, with 1.5 mm
// voxels unless --voxel says otherwise.
#include "FibSynthesis.h"
#include "platform/ProgramUsage.h"
#include "tools/CommandNumbers.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    const char* usage =
        "usage: brenmoor-fib-synth OUT.fib[.gz|.bin] [--voxel MM] [--qa Q] [--background Q] [--radius MM]\n"
        "                          [--frame brain|engine]\n";
    // Answered before anything is written: a help request is not an output name.
    const int exitCode = platform::CheckProgramOptions(
        argc, argv, usage, {{"--voxel", 1}, {"--qa", 1}, {"--background", 1}, {"--radius", 1}, {"--frame", 1}});
    if (exitCode >= 0) return exitCode;
    // The output name comes first and every option has its value.
    if (argc < 2 || argv[1][0] == '-' || argc % 2 != 0) {
        fputs(usage, stderr);
        return 2;
    }
    const std::string out = argv[1];
    SyntheticFibOptions options;
    bool voxelGiven = false;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string word = argv[i + 1];
        // Each number is read whole and checked against its range here, before anything is written.
        const struct {
            const char* name;
            double* value;
            tracking_tools::NumberRange range;
        } numbers[] = {
            {"--voxel", &options.voxel, {1.0, 8.0}},
            {"--qa", &options.qa, {0.0, 1000.0, false}},
            {"--background", &options.background, {0.0, 1000.0}},
            {"--radius", &options.radius, {0.0, 20.0, false}},
        };
        bool known = false;
        for (const auto& n : numbers) {
            if (key != n.name) continue;
            known = true;
            std::string why;
            if (!tracking_tools::ReadNumber(key, word.c_str(), n.range, *n.value, why)) {
                fprintf(stderr, "brenmoor-fib-synth: %s\n", why.c_str());
                return 2;
            }
            voxelGiven = voxelGiven || key == "--voxel";
        }
        if (known) continue;
        if (key == "--frame") {
            if (word != "engine" && word != "brain") {
                fprintf(stderr, "brenmoor-fib-synth: --frame takes brain or engine, not \"%s\"\n", word.c_str());
                return 2;
            }
            options.engineFrame = word == "engine";
            if (!voxelGiven) options.voxel = options.engineFrame ? 1.5 : SyntheticFibOptions{}.voxel;
            continue;
        }
        fprintf(stderr, "brenmoor-fib-synth: unknown option %s\n", key.c_str());
        return 2;
    }
    // The bundles must stand out of the rest of the brain.
    if (!(options.background < options.qa)) {
        fprintf(stderr, "brenmoor-fib-synth: --background (%g) must be below --qa (%g)\n", options.background,
                options.qa);
        return 2;
    }
    std::string message;
    switch (WriteSyntheticFib(out, options, message)) {
        case FibSynthResult::Written: printf("%s\n", message.c_str()); return 0;
        case FibSynthResult::BadOptions: fprintf(stderr, "%s\n", message.c_str()); return 2;
        default: fprintf(stderr, "%s\n", message.c_str()); return 1;
    }
}
