// circuit_tract_run: the tract build of a network on a brain data set, as a network build runs it:
// the brain model loaded and placed, the geometry joined and voxelised, then the tracts traced by
// the tracking library, the tract caches appended, mapped and classified, with the statistics.
//
//   circuit_tract_run <home directory> [--brain NAME] [--tracts N] [--threads N] [--dsibench]
//
// The home directory holds the brain data folder (default "brain") and the "DuzoZuvev" folder of
// tract caches. With --dsibench the run ends with exit code 0 right after the statistics, as the
// front end's switch does; without it the box of the tracts against the brain's box (how well the
// diffusion volume's frame meets the brain's) and the visual tract counts follow.
#include "TractHome.h"
#include "circuit/TractEndpoints.h"
#include "circuit/dsiTracking.h"

#include "platform/ProgramUsage.h"
#include "varnel/VarnelLog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

const char kUsage[] =
    "usage: circuit_tract_run <home directory> [--brain NAME] [--tracts N] [--threads N] [--dsibench]\n";

int Usage() {
    fputs(kUsage, stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const int exitCode = platform::CheckProgramOptions(argc, argv, kUsage,
                                                       {{"--brain", 1}, {"--tracts", 1}, {"--threads", 1}, {"--dsibench"}});
    if (exitCode >= 0) return exitCode;
    if (argc < 2 || argv[1][0] == '-') return Usage();
    std::string home = argv[1], brain = "brain";
    u32 tracts = 20000, threads = 0;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--dsibench") {
            dsiSwitches.bench = 1;
        } else if (a == "--brain" && i + 1 < argc) {
            brain = argv[++i];
        } else if (a == "--tracts" && i + 1 < argc) {
            tracts = u32(strtoul(argv[++i], nullptr, 10));
            if (tracts == 0 || tracts > (1u << 28)) return Usage();
        } else if (a == "--threads" && i + 1 < argc) {
            threads = u32(strtoul(argv[++i], nullptr, 10));
            if (threads == 0 || threads > 255) return Usage();
        } else {
            return Usage();
        }
    }
    const std::unique_ptr<SSimulationBlock> loaded = LoadTractHome(home, brain, tracts, threads);
    SSimulationBlock* block = loaded.get();
    if (!block) return 1;
    CBrainModel& model = theBrainModel;

    BuildWhiteMatterTracts(block);
    BuildVisualTractLists(block);
    LogMessage(LogNormal, 0, "Tract box: %.2f %.2f %.2f - %.2f %.2f %.2f; brain box: %.2f %.2f %.2f - %.2f %.2f %.2f",
               TractData.BoundsMin[0], TractData.BoundsMin[1], TractData.BoundsMin[2], TractData.BoundsMax[0],
               TractData.BoundsMax[1], TractData.BoundsMax[2], block->geometryMin[0], block->geometryMin[1],
               block->geometryMin[2], block->geometryMax[0], block->geometryMax[1], block->geometryMax[2]);
    LogMessage(LogNormal, 0, "Visual tracts: %u same-side, %u crossing", TractData.VisualTractCount,
               TractData.CrossingVisualTractCount);
    FreeWhiteMatterTracts(block);
    FreeBrainGeometry();
    model.Clear();
    return 0;
}
