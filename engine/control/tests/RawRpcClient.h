#pragma once
// A request/reply client for the tests built on libzmq alone: it packs the 96-byte header byte by
// byte (little-endian, field by field) and unpacks replies the same way, so that the tests do not
// read the engine's answers through the engine's own encoder.
#include "varnel/VarnelTypes.h"

#include <zmq.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using Bytes = std::vector<u8>;

inline void PutU32(Bytes& b, size_t at, u32 v) {
    for (int i = 0; i < 4; ++i) b[at + i] = u8(v >> (8 * i));
}
inline void PutU64(Bytes& b, size_t at, u64 v) {
    for (int i = 0; i < 8; ++i) b[at + i] = u8(v >> (8 * i));
}
inline u32 GetU32(const Bytes& b, size_t at) {
    u32 v = 0;
    for (int i = 0; i < 4; ++i) v |= u32(b[at + i]) << (8 * i);
    return v;
}
inline u64 GetU64(const Bytes& b, size_t at) {
    u64 v = 0;
    for (int i = 0; i < 8; ++i) v |= u64(b[at + i]) << (8 * i);
    return v;
}

/// A request frame: magic, command, tag, status 0, eight arguments, payload length, payload.
inline Bytes PackRequest(u32 command, std::vector<u64> args = {}, const Bytes& payload = {}, u64 tag = 0,
                         u32 magic = 0xBEEFCAFE) {
    Bytes frame(96 + payload.size(), 0);
    PutU32(frame, 0, magic);
    PutU32(frame, 4, command);
    PutU64(frame, 8, tag);
    args.resize(8, 0);
    for (int i = 0; i < 8; ++i) PutU64(frame, 24 + 8 * size_t(i), args[size_t(i)]);
    PutU64(frame, 88, payload.size());
    if (!payload.empty()) memcpy(frame.data() + 96, payload.data(), payload.size());
    return frame;
}

/// A reply as the tests read it.
struct SRawReply {
    bool received = false;  ///< a frame came back in time
    Bytes frame;            ///< all of it
    u32 magic = 0, command = 0;
    u64 tag = 0, status = 0, args[8] = {}, payloadLength = 0;
    Bytes payload;

    /// Whether the frame is the server's "no reply": 96 zero bytes.
    bool IsEmptyReply() const {
        if (frame.size() != 96) return false;
        for (u8 b : frame) {
            if (b != 0) return false;
        }
        return true;
    }
};

inline SRawReply UnpackReply(const Bytes& frame) {
    SRawReply r;
    r.received = true;
    r.frame = frame;
    if (frame.size() < 96) return r;
    r.magic = GetU32(frame, 0);
    r.command = GetU32(frame, 4);
    r.tag = GetU64(frame, 8);
    r.status = GetU64(frame, 16);
    for (int i = 0; i < 8; ++i) r.args[i] = GetU64(frame, 24 + 8 * size_t(i));
    r.payloadLength = GetU64(frame, 88);
    r.payload.assign(frame.begin() + 96, frame.end());
    return r;
}

/// A client's CURVE keys from a request/reply secret file, read with libzmq alone: the first line
/// that is no comment holds 80 Z85 characters, the server's secret key and then the clients'.
struct STestKeys {
    bool have = false;
    char serverPublic[41] = {}, clientPublic[41] = {}, clientSecret[41] = {};
};
inline STestKeys ReadTestKeys(const std::string& path) {
    STestKeys k;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        u8 material[64];
        char serverSecret[41];
        if (line.size() != 80 || !zmq_z85_decode(material, line.c_str())) return k;
        zmq_z85_encode(serverSecret, material, 32);
        zmq_z85_encode(k.clientSecret, material + 32, 32);
        k.have = zmq_curve_public(k.serverPublic, serverSecret) == 0 && zmq_curve_public(k.clientPublic, k.clientSecret) == 0;
        return k;
    }
    return k;
}
/// The keys of the secret the tests share (the file BRENMOOR_RPC_SECRET names), when it exists.
inline STestKeys SharedTestKeys() {
    const char* path = getenv("BRENMOOR_RPC_SECRET");
    return path ? ReadTestKeys(path) : STestKeys{};
}
/// Gives a socket the clients' keys, so that a server that has the secret lets it in.
inline void UseKeys(void* socket, const STestKeys& keys) {
    if (!keys.have) return;
    zmq_setsockopt(socket, ZMQ_CURVE_SERVERKEY, keys.serverPublic, 40);
    zmq_setsockopt(socket, ZMQ_CURVE_PUBLICKEY, keys.clientPublic, 40);
    zmq_setsockopt(socket, ZMQ_CURVE_SECRETKEY, keys.clientSecret, 40);
}

/// Sends the parts as one message (one part normally) on a fresh REQ socket, with the shared
/// secret's keys unless `keys` says otherwise, and waits up to `timeoutMs` for the reply frame.
inline SRawReply ExchangeParts(const std::string& endpoint, const std::vector<Bytes>& parts, int timeoutMs = 5000,
                               const STestKeys& keys = SharedTestKeys()) {
    void* context = zmq_ctx_new();
    void* socket = zmq_socket(context, ZMQ_REQ);
    UseKeys(socket, keys);
    const int linger = 0;
    zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(socket, ZMQ_RCVTIMEO, &timeoutMs, sizeof timeoutMs);
    zmq_setsockopt(socket, ZMQ_SNDTIMEO, &timeoutMs, sizeof timeoutMs);
    SRawReply reply;
    bool sent = zmq_connect(socket, endpoint.c_str()) == 0;
    for (size_t i = 0; sent && i < parts.size(); ++i) {
        const int flags = i + 1 < parts.size() ? ZMQ_SNDMORE : 0;
        sent = zmq_send(socket, parts[i].data(), parts[i].size(), flags) == int(parts[i].size());
    }
    if (sent) {
        zmq_msg_t message;
        zmq_msg_init(&message);
        if (zmq_msg_recv(&message, socket, 0) >= 0) {
            const u8* data = static_cast<const u8*>(zmq_msg_data(&message));
            reply = UnpackReply(Bytes(data, data + zmq_msg_size(&message)));
        }
        zmq_msg_close(&message);
    }
    zmq_close(socket);
    zmq_ctx_term(context);
    return reply;
}

inline SRawReply Exchange(const std::string& endpoint, const Bytes& frame, int timeoutMs = 5000,
                          const STestKeys& keys = SharedTestKeys()) {
    return ExchangeParts(endpoint, {frame}, timeoutMs, keys);
}
