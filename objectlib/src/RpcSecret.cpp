#include "varnel/RpcSecret.h"

#include "platform/PrivateFile.h"
#include "platform/Random.h"

#include <zmq.h>

#include <cstdlib>
#include <cstring>

namespace {

/// Bytes of key material: the server's and the clients' secret keys.
constexpr size_t kMaterialBytes = 64;
/// Z85 characters of the material.
constexpr size_t kMaterialText = kMaterialBytes * 5 / 4;
/// Longer than any secret file can be.
constexpr size_t kMaxFileBytes = 4096;

constexpr const char kFileHeader[] =
    "# Brenmoor request/reply secret. Whoever holds this file may steer this user's simulations:\n"
    "# keep it readable by its owner alone (mode 600). Copy it, so kept, to let a program on another\n"
    "# machine in.\n";

/// The keys of 64 bytes of material; false when ZeroMQ cannot derive them (no CURVE support).
bool KeysOf(const u8 material[kMaterialBytes], SRpcKeys* keys) {
    if (!zmq_z85_encode(keys->serverSecret, material, 32) || !zmq_z85_encode(keys->clientSecret, material + 32, 32))
        return false;
    return zmq_curve_public(keys->serverPublic, keys->serverSecret) == 0 &&
           zmq_curve_public(keys->clientPublic, keys->clientSecret) == 0;
}

/// The keys a file's text holds: the first line that is neither empty nor a comment.
bool ParseSecret(const std::string& text, SRpcKeys* keys, std::string* why) {
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        line = line.substr(first);
        u8 material[kMaterialBytes];
        if (line.size() != kMaterialText || !zmq_z85_decode(material, line.c_str())) {
            *why = "it holds no key of 80 Z85 characters";
            return false;
        }
        if (!KeysOf(material, keys)) {
            *why = "ZeroMQ derives no CURVE keys here (built without CURVE?)";
            return false;
        }
        return true;
    }
    *why = "it holds no key";
    return false;
}

}  // namespace

std::string RpcSecretPath() {
    const char* named = getenv(kRpcSecretVariable);
    if (named && named[0]) return named;
    const std::string config = platform::UserConfigDirectory();
    return config.empty() ? "" : config + "/" + kRpcSecretFile;
}

RpcSecretState LoadRpcKeys(const std::string& path, SRpcKeys* keys, std::string* why) {
    memset(keys, 0, sizeof *keys);
    if (path.empty()) {
        *why = "neither " + std::string(kRpcSecretVariable) + " nor HOME says where it is";
        return RpcSecretState::Missing;
    }
    std::string text;
    switch (platform::ReadPrivateFile(path, kMaxFileBytes, &text, why)) {
        case platform::PrivateFileState::Read: break;
        case platform::PrivateFileState::Missing: return RpcSecretState::Missing;
        default: return RpcSecretState::Unusable;
    }
    std::string problem;
    if (!ParseSecret(text, keys, &problem)) {
        *why = path + ": " + problem;
        memset(keys, 0, sizeof *keys);
        return RpcSecretState::Unusable;
    }
    return RpcSecretState::Read;
}

std::string RpcSecretText(const u8 material[64]) {
    char text[kMaterialText + 1];
    if (!zmq_z85_encode(text, material, kMaterialBytes)) return "";
    return std::string(kFileHeader) + text + "\n";
}

RpcSecretState LoadOrMakeRpcKeys(const std::string& path, SRpcKeys* keys, std::string* why) {
    const RpcSecretState found = LoadRpcKeys(path, keys, why);
    if (found != RpcSecretState::Missing || path.empty()) return found;
    u8 material[kMaterialBytes];
    if (platform::CryptoRandom(material, sizeof material) != 0) {
        *why = "the system's random source gave nothing";
        return RpcSecretState::Missing;
    }
    const std::string text = RpcSecretText(material);
    memset(material, 0, sizeof material);
    bool exists = false;
    if (text.empty() || !platform::CreatePrivateFile(path, text, &exists, why)) {
        // Made by another program just now: that one is the secret.
        if (exists) return LoadRpcKeys(path, keys, why);
        return RpcSecretState::Missing;
    }
    const RpcSecretState made = LoadRpcKeys(path, keys, why);
    return made == RpcSecretState::Read ? RpcSecretState::Made : made;
}

bool ApplyRpcClientKeys(void* socket, const SRpcKeys& keys) {
    return zmq_setsockopt(socket, ZMQ_CURVE_SERVERKEY, keys.serverPublic, 40) == 0 &&
           zmq_setsockopt(socket, ZMQ_CURVE_PUBLICKEY, keys.clientPublic, 40) == 0 &&
           zmq_setsockopt(socket, ZMQ_CURVE_SECRETKEY, keys.clientSecret, 40) == 0;
}

bool ApplyRpcServerKeys(void* socket, const SRpcKeys& keys) {
    const int server = 1;
    return zmq_setsockopt(socket, ZMQ_CURVE_SERVER, &server, sizeof server) == 0 &&
           zmq_setsockopt(socket, ZMQ_CURVE_SECRETKEY, keys.serverSecret, 40) == 0;
}
