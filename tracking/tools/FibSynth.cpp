// brenmoor-fib-synth: writes the synthetic fibre-orientation volume of FibSynthesis.h.
//
//   brenmoor-fib-synth OUT[.fib|.fib.gz|.fib.bin] [--voxel MM] [--qa Q] [--background Q] [--radius MM]
#include "FibSynthesis.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s OUT.fib[.gz|.bin] [--voxel MM] [--qa Q] [--background Q] [--radius MM]\n", argv[0]);
        return 2;
    }
    const std::string out = argv[1];
    SyntheticFibOptions options;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const double value = atof(argv[i + 1]);
        if (key == "--voxel") options.voxel = value;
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
