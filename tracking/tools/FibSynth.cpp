// brenmoor-fib-synth: writes the synthetic fibre-orientation volume of FibSynthesis.h.
//
//   brenmoor-fib-synth OUT[.fib|.fib.gz|.fib.bin] [--voxel MM] [--qa Q] [--background Q] [--radius MM]
//                      [--frame brain|engine]
//
// --frame engine writes the grid in the axes a network build's tract transform expects, with 1.5 mm
// voxels unless --voxel says otherwise.
#include "FibSynthesis.h"
#include "platform/ProgramUsage.h"

#include <cstdio>
#include <cstdlib>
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
        const double value = atof(argv[i + 1]);
        const std::string word = argv[i + 1];
        if (key == "--frame" && (word == "engine" || word == "brain")) {
            options.engineFrame = word == "engine";
            if (!voxelGiven) options.voxel = options.engineFrame ? 1.5 : SyntheticFibOptions{}.voxel;
        } else if (key == "--voxel") options.voxel = value, voxelGiven = true;
        else if (key == "--qa") options.qa = value;
        else if (key == "--background") options.background = value;
        else if (key == "--radius") options.radius = value;
        else {
            fprintf(stderr, "unknown option %s\n", key.c_str());
            return 2;
        }
    }
    std::string message;
    switch (WriteSyntheticFib(out, options, message)) {
        case FibSynthResult::Written: printf("%s\n", message.c_str()); return 0;
        case FibSynthResult::BadOptions: fprintf(stderr, "%s\n", message.c_str()); return 2;
        default: fprintf(stderr, "%s\n", message.c_str()); return 1;
    }
}
