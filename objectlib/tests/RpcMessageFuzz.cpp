// Any bytes from the wire: Deserialize must refuse or accept them without touching memory it
// does not own, and an accepted message must serialise back to the bytes it announced.
#include "varnel/RpcDataMessage.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CRpcDataMessage message;
    if (message.Deserialize(data, size) != StatusOk) return 0;
    std::vector<u8> out(size_t(message.GetWireSize(nullptr)));
    if (message.Serialize(out.data(), out.size()) != StatusOk) abort();
    if (out.size() > size || memcmp(out.data(), data, out.size()) != 0) abort();
    return 0;
}
