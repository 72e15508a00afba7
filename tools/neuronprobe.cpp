// neuronprobe [<Neuron type ID>]: finds the neurons of one type in the pericalcarine and cuneus
// regions of a running simulation, maps their state into shared memory, injects a current into
// the first of them, asks for one refresh of the mapped copy, prints the soma voltage of up to ten
// of them and gives the map back. Without a type it asks for the traditional one, and where the
// project has none of those there, for the cells of every type in the two regions.
#include "NeuronMapProbe.h"
#include "RpcToolSupport.h"
#include "platform/ProgramUsage.h"
#include "varnel/VarnelEvent.h"
#include "varnel/VarnelExports.h"

#include <cstdio>
#include <cstring>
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
constexpr const char kUsage[] =
    "usage: neuronprobe [<Neuron type ID>]\n"
    "  queries a running simulation's neurons of a type (without one: of the project's types) in the\n"
    "  pericalcarine and cuneus regions, maps their state and prints soma voltages\n";

/// Injects the current, asks for a refresh, waits for it and prints the voltages.
int ShowMappedNeurons(IVarnelRpcApi* api, INeuronDataMap* map, u16 port) {
    SNeuronMapHeader* header = nullptr;
    map->GetHeader(&header);
    const SVarnelStatus injected =
        api->SetNeuronParameter(kSimulation, header->neuronIndices[0], kInjectedCurrentParameter, kInjectedCurrent);
    // Whether the current was taken is not looked at; an engine that has gone ends the run here
    // rather than after another full round of attempts.
    if (EngineDidNotAnswer(injected)) return ReportNoEngine(api, port);
    const SVarnelStatus update = api->UpdateNeuronMapping(kSimulation, map);
    if (update != StatusOk) {
        printf("Failed to request update of the mapped neuron buffer!");
        if (!EngineDidNotAnswer(update)) return 0;
        printf("\n");
        return ReportNoEngine(api, port);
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

/// Maps the found neurons, shows them and gives the map back.
int MapNeurons(IVarnelRpcApi* api, u32 count, const u32* indices, u16 port) {
    INeuronDataMap* map = nullptr;
    const SVarnelStatus status = api->CreateNeuronMapping(kSimulation, count, indices, &map);
    if (status != StatusOk || !map) {
        printf("CreateNeuronMapping() failed!\n");
        if (!EngineDidNotAnswer(status)) return 0;
        return ReportNoEngine(api, port);
    }
    printf("Successfully mapped %u neurons\n", count);
    int exitCode = ShowMappedNeurons(api, map, port);
    // The engine keeps a map until it is given back, and it keeps only so many: it is given back
    // on every way out, also after the engine did not answer (then with one short attempt, which
    // reaches an engine that was only slow).
    const bool unanswered = exitCode == kToolExitNoEngine || exitCode == kToolExitRefused;
    if (unanswered) ShortenPatience(api);
    if (EngineDidNotAnswer(api->ReleaseNeuronMapping(kSimulation, map)) && !unanswered) exitCode = ReportNoEngine(api, port);
    ReleaseAndDestroy(map);
    return exitCode;
}

/// Asks for the neurons of the types in `types` (none: every type) in the two regions; prints
/// the count line. The status, with the count and the blob of indices.
SVarnelStatus Query(IVarnelRpcApi* api, const IVarnelGuid* type, u32* count, IVarnelBlob** indices) {
    *count = 0;
    *indices = nullptr;
    const SVarnelStatus status =
        api->QueryNeurons(kSimulation, 2, kRegions, 0, nullptr, type ? 1 : 0, type ? &type : nullptr, count, indices);
    if (status != StatusOk) {
        printf("IVarnelRpcApi::QueryNeurons() returned: 0x%x\n", status);
    } else {
        printf("Number of neurons found in PERICALCARINE and CUNEUS regions: %u\n", *count);
    }
    return status;
}

int Probe(IVarnelRpcApi* api, const IVarnelGuid* type, bool typeGiven, const char* typeText, u16 port) {
    u32 count = 0;
    IVarnelBlob* indices = nullptr;
    SVarnelStatus status = Query(api, type, &count, &indices);
    // A project without the traditional type there (the default project has other cells) is
    // probed on the cells it has: the cells of every type in the two regions.
    if (status == StatusOk && count == 0 && !typeGiven) {
        printf("No neurons of type %s there; probing the neurons of every type in those regions.\n", typeText);
        ReleaseAndDestroy(indices);
        status = Query(api, nullptr, &count, &indices);
    }
    int exitCode = 0;
    if (EngineDidNotAnswer(status)) {
        exitCode = ReportNoEngine(api, port);
    } else if (status == StatusOk && count != 0 && indices) {
        void* data = nullptr;
        if (indices->GetData(&data) != StatusOk || !data) {
            printf("Unable to obtain pointer to neuron indices buffer!\n");
        } else {
            exitCode = MapNeurons(api, count, static_cast<const u32*>(data), port);
        }
    }
    ReleaseAndDestroy(indices);
    return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
    if (const int exitCode = platform::CheckProgramOptions(argc, argv, kUsage); exitCode >= 0) return exitCode;
    if (argc > 2) {
        printf("%s", kUsage);
        return -1;
    }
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
    const bool typeGiven = argc == 2;
    const char* typeText = typeGiven ? argv[1] : kNeuronType;
    if (type->Parse(typeText, strlen(typeText)) != StatusOk) {
        printf("\"%s\" is no neuron type ID (such as %s).\n%s", typeText, kNeuronType, kUsage);
        type->Release();
        ReleaseAndDestroy(api);
        return -1;
    }

    const int exitCode = Probe(api, type, typeGiven, typeText, port);
    type->Release();
    ReleaseAndDestroy(api);
    return exitCode;
}
