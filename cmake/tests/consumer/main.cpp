// The install test's consumer: an object of the object library (an aligned blob), the version
// header, and a running simulation asked for its state through the request/reply API.
//     brenmoor_consumer <port>
#include <BrenmoorVersion.h>

#include "varnel/VarnelBlob.h"
#include "varnel/VarnelRpc.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int Fail(const char* what, unsigned status) {
    fprintf(stderr, "consumer: %s (status %u)\n", what, status);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: brenmoor_consumer <port>\n");
        return 2;
    }
    // The header and the package tell the same version.
    if (strcmp(BRENMOOR_VERSION, PACKAGE_VERSION_FOUND) != 0) return Fail("the header and the package differ", 0);

    IVarnelBlob* blob = nullptr;
    SVarnelStatus status = VarnelBlobFactory(&blob);
    if (status != StatusOk || !blob) return Fail("no blob", status);
    void* data = nullptr;
    u64 size = 0;
    if ((status = blob->Allocate(4096, 64)) != StatusOk || (status = blob->GetData(&data)) != StatusOk ||
        (status = blob->GetSize(&size)) != StatusOk)
        return Fail("the blob refused", status);
    if (size != 4096 || reinterpret_cast<uintptr_t>(data) % 64 != 0) return Fail("the blob is not as asked", 0);
    memset(data, 0x5a, size);
    blob->Release();

    IVarnelRpcApi* api = nullptr;
    if ((status = VarnelRpcApiFactory(&api)) != StatusOk || !api) return Fail("no API", status);
    const char* host = "127.0.0.1";
    const u16 port = u16(strtoul(argv[1], nullptr, 10));
    if ((status = api->SetServer(host, strlen(host), port)) != StatusOk) return Fail("the server was refused", status);
    u64 nanoseconds = 0;
    if ((status = api->PingTimed(&nanoseconds)) != StatusOk) return Fail("no answer to the ping", status);
    u32 state = 99;
    if ((status = api->GetSimulationState(0, &state)) != StatusOk) return Fail("no simulation state", status);
    u32 count = 0;
    float stepMs = 0;
    if ((status = api->GetSimulationInfo(0, &count, &stepMs, nullptr)) != StatusOk)
        return Fail("no simulation information", status);
    api->Release();
    printf("consumer of Brenmoor %s: blob of 4096 bytes aligned to 64; ping answered; simulation state %u; "
           "step %.3f ms; %u delay classes\n",
           BRENMOOR_VERSION, unsigned(state), double(stepMs), unsigned(count));
    return 0;
}
