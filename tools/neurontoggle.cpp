// neurontoggle <Simulation ID> <Neuron ID>: switches one neuron of a running simulation on over
// the request/reply protocol.
#include "RpcToolSupport.h"
#include "platform/ProgramUsage.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

/// A base-10 integer as the tool has always read it: text that is no number gives 0, and a
/// negative value wraps; out-of-range text is held to the int range rather than left undefined.
u32 ArgumentValue(const char* text) {
    long long value = strtoll(text, nullptr, 10);
    if (value > INT_MAX) value = INT_MAX;
    if (value < INT_MIN) value = INT_MIN;
    return u32(int(value));
}

}  // namespace

int main(int argc, char** argv) {
    const char* usage = "usage: neurontoggle <Simulation ID> <Neuron ID>\n";
    if (const int exitCode = platform::CheckProgramOptions(argc, argv, usage); exitCode >= 0) return exitCode;
    if (argc != 3) {
        printf("%s", usage);
        return -1;
    }
    const u32 simulation = ArgumentValue(argv[1]);
    const u32 neuron = ArgumentValue(argv[2]);
    u16 port;
    if (!ToolRpcPort(&port)) return -1;

    IVarnelRpcApi* api = nullptr;
    if (VarnelRpcApiFactory(&api) != StatusOk || !api) {
        // Said and not passed over in silence: nothing was switched.
        printf("Failed to create IVarnelRpcApi interface.\n");
        return -1;
    }
    api->SetServer("localhost", 9, port);
    printf("Connecting to server (press CTRL-C to abort)...\n");
    fflush(stdout);

    // The engine's answer about the neuron is not looked at; only an engine that never answered,
    // or turned this program's key away, ends the run differently.
    int exitCode = 0;
    if (EngineDidNotAnswer(api->EnableNeuron(simulation, neuron))) exitCode = ReportNoEngine(api, port);
    ReleaseAndDestroy(api);
    return exitCode;
}
