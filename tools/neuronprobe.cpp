// neuronprobe: finds the neurons of one type in the pericalcarine and cuneus regions of a running
// simulation, maps their state into shared memory, injects a current into the first of them,
// asks for one refresh of the mapped copy and prints the soma voltage of up to ten of them.
#include "NeuronMapProbe.h"
#include "RpcToolSupport.h"
#include "platform/ProgramUsage.h"
#include "varnel/VarnelEvent.h"
#include "varnel/VarnelExports.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr u32 kSimulation = 0;
/// Pericalcarine and cuneus in the brain model's parcellation.
constexpr u16 kRegions[2] = {21, 5};
constexpr const char kNeuronType[] = "FFB01D37-2187-4ACA-BB71-73E407BA67CB";
constexpr u32 kInjectedCurrentParameter = 0;
constexpr float kInjectedCurrent = 100.0f;
constexpr u32 kNeuronsShown = 10;

/// Injects the current, asks for a refresh, waits for it and prints the voltages.
int ShowMappedNeurons(IVarnelRpcApi* api, INeuronDataMap* map, u16 port) {
    SNeuronMapHeader* header = nullptr;
    map->GetHeader(&header);
    const SVarnelStatus injected =
        api->SetNeuronParameter(kSimulation, header->neuronIndices[0], kInjectedCurrentParameter, kInjectedCurrent);
    // Whether the current was taken is not looked at; an engine that has gone ends the run here
    // rather than after another full round of attempts.
    if (EngineDidNotAnswer(injected)) {
        ReportNoEngine(api, port);
        return kToolExitNoEngine;
    }
    const SVarnelStatus update = api->UpdateNeuronMapping(kSimulation, map);
    if (update != StatusOk) {
        printf("Failed to request update of the mapped neuron buffer!");
        if (!EngineDidNotAnswer(update)) return 0;
        printf("\n");
        ReportNoEngine(api, port);
        return kToolExitNoEngine;
    }
    IVarnelEvent* event = nullptr;
    if (map->GetEvent(&event) != StatusOk || !event) {
        printf("Get event failed!\n");
        return 0;
    }
    // The refresh comes at the end of the engine's next step; a simulation that has stopped or
    // paused would leave an unbounded wait hanging, so the wait is as long as the client's.
    const u32 patience = ClientPatienceMs(api);
    const SVarnelStatus waited = event->Wait(patience);
    if (waited != StatusOk) {
        printf("Event wait failed!\n");
        if (waited != StatusNoContext) return 0;
        printf("The engine did not refresh the mapped neurons within %u ms. Is the simulation running?\n", patience);
        return kToolExitNoEngine;
    }
    std::vector<SProbedNeuron> neurons;
    std::string damage;
    if (!ReadMappedSomaVoltages(*header, kNeuronsShown, &neurons, &damage)) {
        printf("The mapped neuron data is damaged: %s.\n", damage.c_str());
        return kToolExitDamagedMap;
    }
    for (const SProbedNeuron& n : neurons) {
        printf("Neuron %u (real idx: %u): Vsoma=%.3f mv\n", n.position, n.realIndex, double(n.vSoma));
    }
    return 0;
}

/// Maps the found neurons and shows them.
int MapNeurons(IVarnelRpcApi* api, u32 count, const u32* indices, u16 port) {
    INeuronDataMap* map = nullptr;
    const SVarnelStatus status = api->CreateNeuronMapping(kSimulation, count, indices, &map);
    if (status != StatusOk || !map) {
        printf("CreateNeuronMapping() failed!\n");
        if (!EngineDidNotAnswer(status)) return 0;
        ReportNoEngine(api, port);
        return kToolExitNoEngine;
    }
    printf("Successfully mapped %u neurons\n", count);
    int exitCode = ShowMappedNeurons(api, map, port);
    // The engine keeps a map until it is given back, and it keeps only so many.
    if (exitCode != kToolExitNoEngine && EngineDidNotAnswer(api->ReleaseNeuronMapping(kSimulation, map))) {
        ReportNoEngine(api, port);
        exitCode = kToolExitNoEngine;
    }
    ReleaseAndDestroy(map);
    return exitCode;
}

int Probe(IVarnelRpcApi* api, const IVarnelGuid* type, u16 port) {
    u32 count = 0;
    IVarnelBlob* indices = nullptr;
    const SVarnelStatus status = api->QueryNeurons(kSimulation, 2, kRegions, 0, nullptr, 1, &type, &count, &indices);
    int exitCode = 0;
    if (status != StatusOk) {
        printf("IVarnelRpcApi::QueryNeurons() returned: 0x%x\n", status);
        if (EngineDidNotAnswer(status)) {
            ReportNoEngine(api, port);
            exitCode = kToolExitNoEngine;
        }
    } else {
        printf("Number of neurons found in PERICALCARINE and CUNEUS regions: %u\n", count);
        if (count != 0 && indices) {
            void* data = nullptr;
            if (indices->GetData(&data) != StatusOk || !data) {
                printf("Unable to obtain pointer to neuron indices buffer!\n");
            } else {
                exitCode = MapNeurons(api, count, static_cast<const u32*>(data), port);
            }
        }
    }
    ReleaseAndDestroy(indices);
    return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
    const char* usage =
        "usage: neuronprobe\n  queries a running simulation's neurons, maps their state and prints soma voltages\n";
    if (const int exitCode = platform::CheckProgramOptions(argc, argv, usage); exitCode >= 0) return exitCode;
    u16 port;
    if (!ToolRpcPort(&port)) return -1;
    IVarnelRpcApi* api = nullptr;
    if (VarnelRpcApiFactory(&api) != StatusOk || !api) {
        printf("Failed to create IVarnelRpcApi interface.");
        return -1;
    }
    api->SetServer("localhost", 9, port);
    IVarnelGuid* type = nullptr;
    if (VarnelGuidFactory(&type) != StatusOk || !type) {
        printf("VarnelGuidFactory() Failed!\n");
        ReleaseAndDestroy(api);
        return -1;
    }
    type->AddRef();  // a new ID starts without a reference: this one is released at the end
    type->Parse(kNeuronType, sizeof kNeuronType - 1);

    const int exitCode = Probe(api, type, port);
    type->Release();
    ReleaseAndDestroy(api);
    return exitCode;
}
