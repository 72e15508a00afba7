// The reader side of a neuron data map in a process of its own, as a client tool runs it:
//   datamap_reader <port> <node range ends, by commas> <neuron index>...
// asks the server on 127.0.0.1:<port> to map the neurons, checks the copies against the test
// network's values and the terminals of its own test network of the same node ranges, asks for
// a refresh, waits for the map's event and checks the new values.
// Exit status 0 when everything matched.
#include "DataMapTestNetwork.h"
#include "varnel/VarnelEvent.h"
#include "varnel/VarnelRpc.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int Fail(const std::string& what) {
    fprintf(stderr, "datamap_reader: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return Fail("usage: datamap_reader <port> <node range ends, by commas> <neuron index>...");
    const u16 port = u16(atoi(argv[1]));
    std::vector<u32> nodeEnds;
    for (const char* at = argv[2]; *at;) {
        char* end = nullptr;
        nodeEnds.push_back(u32(strtoul(at, &end, 10)));
        if (end == at) return Fail("node range ends");
        at = *end == ',' ? end + 1 : end;
    }
    const CTestNetwork network(nodeEnds);
    std::vector<u32> neurons;
    for (int i = 3; i < argc; ++i) neurons.push_back(u32(strtoul(argv[i], nullptr, 10)));

    IVarnelRpcApi* api = nullptr;
    if (VarnelRpcApiFactory(&api) != StatusOk) return Fail("no API");
    if (api->SetServer("127.0.0.1", 9, port) != StatusOk) return Fail("SetServer");

    INeuronDataMap* map = nullptr;
    SVarnelStatus status = api->CreateNeuronMapping(0, u32(neurons.size()), neurons.data(), &map);
    if (status != StatusOk) return Fail("CreateNeuronMapping returned " + std::to_string(status));
    SNeuronMapHeader* header = nullptr;
    map->GetHeader(&header);
    if (header->neuronCount != neurons.size()) return Fail("neuron count");
    std::string error = CheckMappedNeurons(header, 0, network);
    if (!error.empty()) return Fail("first copy: " + error);

    status = api->UpdateNeuronMapping(0, map);
    if (status != StatusOk) return Fail("UpdateNeuronMapping returned " + std::to_string(status));
    IVarnelEvent* event = nullptr;
    map->GetEvent(&event);
    if (!event || event->Wait(30000) != StatusOk) return Fail("no update event");
    error = CheckMappedNeurons(header, 1, network);
    if (!error.empty()) return Fail("refreshed copy: " + error);

    DestroyVarnelObject(map);
    DestroyVarnelObject(api);
    printf("datamap_reader: %zu neurons read and refreshed\n", neurons.size());
    return 0;
}
