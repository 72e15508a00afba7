/*
 * Gives the console tools one way to pick a port, judge a call's status and explain a run that
 * ends without an answer. The limits and credentials come from the client behind the API object,
 * and defaults stand in when that object is of another class. ReportNoEngine reads the client's
 * last status and credentials, so it belongs right after the call that failed, before another call
 * is made.
 */
#include "RpcToolSupport.h"

#include "varnel/RpcSecret.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Gives null for a null API and for one that is not a CVarnelRpcApi, so callers have to test the
// result.
CVarnelRpcClient* ClientOf(IVarnelRpcApi* api) {
    auto* impl = api ? dynamic_cast<CVarnelRpcApi*>(static_cast<IVarnelObject*>(api)) : nullptr;
    return impl ? impl->Client() : nullptr;
}

}  // namespace

bool ToolRpcPort(u16* port) {
    *port = kRpcDefaultPort;
    const char* text = getenv(kRpcPortVariable);
    if (!text || !*text) return true;
    // Digits only: "9107x", "-1" or " 9107" would otherwise reach some other port than meant.
    bool digits = true;
    for (const char* c = text; *c; ++c) digits = digits && *c >= '0' && *c <= '9';
    // strtoul signals overflow through errno and does not clear it on success, so an older error
    // would otherwise be taken for this one. "70000" is caught by the range test, a number too
    // long for unsigned long by errno.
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

bool EngineDidNotAnswer(SVarnelStatus status) { return status == StatusRpcTimeout || status == StatusRpcRefused; }

u32 ClientPatienceMs(IVarnelRpcApi* api) {
    // The library's own values when the API is not the library's.
    u32 attempts = kRpcDefaultRetries, timeoutMs = kRpcDefaultTimeoutMs;
    auto* impl = api ? dynamic_cast<CVarnelRpcApi*>(static_cast<IVarnelObject*>(api)) : nullptr;
    if (impl && impl->Client()) {
        // A retry count of 0 still counts as one attempt, so the wait does not shrink to 0 ms.
        attempts = impl->Client()->Retries() > 0 ? impl->Client()->Retries() : 1;
        timeoutMs = impl->Client()->TimeoutMs();
    }
    // Multiplied in 64 bits, so that a large product reaches the cap below instead of wrapping to
    // a short wait.
    const u64 total = u64(attempts) * timeoutMs;
    return total < 0xFFFFFFFEull ? u32(total) : 0xFFFFFFFEu;  // never the infinite time-out
}

int ReportNoEngine(IVarnelRpcApi* api, u16 port) {
    CVarnelRpcClient* client = ClientOf(api);
    const SRpcCredentials used = client ? client->LastCredentials() : SRpcCredentials{};
    if (client && client->LastStatus() == StatusRpcRefused) {
        if (used.kind == SRpcCredentials::Own) {
            printf("The engine on localhost port %u refused this program's key (%s): it is not among the keys it lets "
                   "in (%s). To let the program in again, put its line back: brenmoor-rpc-keys show %s prints it, "
                   "brenmoor-rpc-keys allow adds it.\n",
                   unsigned(port), used.keyFile.c_str(), RpcClientsPath(client->SecretFile()).c_str(),
                   RpcProgramName().c_str());
        } else {
            printf("The engine on localhost port %u refused this program's request/reply secret (%s): it is not "
                   "the engine's, or was renewed since this copy was made. Get a copy of the engine's secret, or a "
                   "key on its list.\n",
                   unsigned(port), client->SecretFile().c_str());
        }
        fflush(stdout);
        return kToolExitRefused;
    }
    // The time printed is worked out now from the client's settings; calling ShortenPatience first
    // would make it name a shorter wait than the one that took place.
    printf("No engine answered on localhost port %u within %u ms. Is a simulation running and serving that port?\n",
           unsigned(port), ClientPatienceMs(api));
    if (used.kind == SRpcCredentials::None) {
        std::string why;
        SRpcKeys keys;
        // Loaded only to word the message: if the shared keys can be read, the program's own key
        // is named as the trouble, otherwise the loader's reason is printed.
        const RpcSecretState secret = LoadRpcKeys(client ? client->SecretFile() : RpcSecretPath(), &keys, &why);
        printf("This program holds no request/reply key (%s); an engine that has a secret answers only programs "
               "that hold a key it lets in.\n",
               secret == RpcSecretState::Read ? "its own key cannot be used" : why.c_str());
    }
    fflush(stdout);
    return kToolExitNoEngine;
}

void ShortenPatience(IVarnelRpcApi* api) {
    // The setting stays on the client, so ClientPatienceMs also gives a single time-out from then
    // on.
    if (CVarnelRpcClient* client = ClientOf(api)) client->SetRetries(1);
}

void ReleaseAndDestroy(IVarnelObject* object) {
    if (!object) return;
    // The reference goes first, while the object still exists; the caller's pointer is dead after
    // the next line.
    object->Release();
    DestroyVarnelObject(object);
}
