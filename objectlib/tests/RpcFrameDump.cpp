// Writes request frames to files, for an independent decoder to check the wire format:
//   rpc_frame_dump <directory>
// writes set_parameter.bin (SetNeuronParameter: simulation 3, neuron 7, parameter 1, value 100.0)
// and query.bin (QueryNeurons: regions 0x0102 and 0x0304, one neuron-type ID).
#include "varnel/RpcDataMessage.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool WriteFrame(IRpcDataMessage* message, const std::string& path) {
    std::vector<u8> frame(size_t(message->GetWireSize(nullptr)));
    if (message->Serialize(frame.data(), frame.size()) != StatusOk) return false;
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = fwrite(frame.data(), 1, frame.size(), f) == frame.size();
    return fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    IRpcDataMessage* message = nullptr;
    if (RpcDataMessageFactory(&message) != StatusOk) return 1;

    const float value = 100.0f;
    u32 bits;
    memcpy(&bits, &value, sizeof bits);
    message->SetRequest(u32(RpcCommand::SetNeuronParameter), 3, 7, 1, bits, 0, 0, 0, 0, 0);
    if (!WriteFrame(message, dir + "/set_parameter.bin")) return 1;

    message->SetRequest(u32(RpcCommand::QueryNeurons), 3, 2, 0, 1, 0, 0, 0, 0, 20);
    void* data = nullptr;
    message->GetData(&data);
    const u16 regions[2] = {0x0102, 0x0304};
    const CVarnelGuid type(0x79b63c6c, 0x45fc401c, 0xae9c28a5, 0xc523f23b);
    u64 halves[2];
    type.Get(&halves[0], &halves[1]);
    memcpy(data, regions, 4);
    memcpy(static_cast<u8*>(data) + 4, halves, 16);
    if (!WriteFrame(message, dir + "/query.bin")) return 1;

    DestroyVarnelObject(message);
    return 0;
}
