#include "RpcToolSupport.h"

#include "varnel/RpcSecret.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

bool ToolRpcPort(u16* port) {
    *port = kRpcDefaultPort;
    const char* text = getenv(kRpcPortVariable);
    if (!text || !*text) return true;
    // Digits only: "9107x", "-1" or " 9107" would otherwise reach some other port than meant.
    bool digits = true;
    for (const char* c = text; *c; ++c) digits = digits && *c >= '0' && *c <= '9';
    errno = 0;
    const unsigned long value = digits ? strtoul(text, nullptr, 10) : 0;
    if (!digits || errno != 0 || value < 1 || value > 65535) {
        printf("%s must be a port number from 1 to 65535, not \"%s\".\n", kRpcPortVariable, text);
        fflush(stdout);
        return false;
    }
    *port = u16(value);
    return true;
}

bool EngineDidNotAnswer(SVarnelStatus status) { return status == StatusRpcTimeout; }

u32 ClientPatienceMs(IVarnelRpcApi* api) {
    // The library's own values when the API is not the library's.
    u32 attempts = kRpcDefaultRetries, timeoutMs = kRpcDefaultTimeoutMs;
    auto* impl = api ? dynamic_cast<CVarnelRpcApi*>(static_cast<IVarnelObject*>(api)) : nullptr;
    if (impl && impl->Client()) {
        attempts = impl->Client()->Retries() > 0 ? impl->Client()->Retries() : 1;
        timeoutMs = impl->Client()->TimeoutMs();
    }
    const u64 total = u64(attempts) * timeoutMs;
    return total < 0xFFFFFFFEull ? u32(total) : 0xFFFFFFFEu;  // never the infinite time-out
}

namespace {

CVarnelRpcClient* ClientOf(IVarnelRpcApi* api) {
    auto* impl = api ? dynamic_cast<CVarnelRpcApi*>(static_cast<IVarnelObject*>(api)) : nullptr;
    return impl ? impl->Client() : nullptr;
}

}  // namespace

void ReportNoEngine(IVarnelRpcApi* api, u16 port) {
    printf("No engine answered on localhost port %u within %u ms. Is a simulation running and serving that port?\n",
           unsigned(port), ClientPatienceMs(api));
    CVarnelRpcClient* client = ClientOf(api);
    SRpcKeys keys;
    std::string why;
    const RpcSecretState secret = LoadRpcKeys(client ? client->SecretFile() : RpcSecretPath(), &keys, &why);
    if (secret != RpcSecretState::Read) {
        printf("This program holds no request/reply secret (%s); an engine that has one answers only programs "
               "that hold a copy of it.\n",
               why.c_str());
    }
    fflush(stdout);
}

void ShortenPatience(IVarnelRpcApi* api) {
    if (CVarnelRpcClient* client = ClientOf(api)) client->SetRetries(1);
}

void ReleaseAndDestroy(IVarnelObject* object) {
    if (!object) return;
    object->Release();
    DestroyVarnelObject(object);
}
