/*
 * Builds the small test network by describing its populations and one connection rule in an
 * SNetworkDescription and passing that to BuildDescribedNetwork; a failed build ends in a fatal
 * log message.
 */
#include "SmallNetwork.h"

#include "DescribedNetwork.h"
#include "NeuroProject/NeuroProject.h"
#include "varnel/VarnelLog.h"

void BuildSmallNetwork(SSimulationBlock* block, const SRunSettings& settings) {
    const u32 N = block->NumNeurons;
    const CNeuroProject* project = ProjectOf(block);
    const u32 types = project ? project->neuronTypeCount : 0;
    SNetworkDescription d;
    // The remainder goes to the first types: 10 neurons over 3 types make 4, 3 and 3.
    for (u32 t = 0; t < types && t < N; ++t)
        d.populations.push_back(SDescribedPopulation{project->neuronTypes[t]->name, (N - t + types - 1) / types, 1, LayerSlotIII});
    d.interleaved = true;
    SConnectionRule any{"", "", 0, 0.0f, kSmallNetworkSynapses, 1.0f, u16(1)};
    any.delaySpread = 4;
    d.rules = {any};
    // The same network for every build of one size.
    d.randomStart = 0x5A11ull + N;
    d.stepLength = block->stepLength > 0 ? block->stepLength : 1.0f;
    std::string error;
    if (!BuildDescribedNetwork(block, d, &error, &settings)) LogMessage(LogFatal, 0, "The small network cannot be built: %s", error.c_str());
}
