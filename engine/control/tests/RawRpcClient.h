#pragma once
// A request/reply client for the tests built on libzmq alone: it packs the 96-byte header byte by
// byte (little-endian, field by field) and unpacks replies the same way, so that the tests do not
// read the engine's answers through the engine's own encoder.
#include "varnel/VarnelTypes.h"

#include <zmq.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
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

/// The list of allowed clients beside a secret file ("x/rpc.secret" has "x/rpc.clients").
inline std::string ClientsFileOf(const std::string& secretPath) {
    const std::string suffix = ".secret";
    const bool named = secretPath.size() > suffix.size() &&
                       secretPath.compare(secretPath.size() - suffix.size(), suffix.size(), suffix) == 0;
    return (named ? secretPath.substr(0, secretPath.size() - suffix.size()) : secretPath) + ".clients";
}

/// Adds a line to a list of allowed clients, as a user does with an editor (the file made, mode
/// 600, when there is none).
inline void AddClientLine(const std::string& list, const std::string& line) {
    const int fd = open(list.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string text = line + "\n";
    [[maybe_unused]] const ssize_t n = write(fd, text.data(), text.size());
    close(fd);
}

/// Rewrites a list of allowed clients without the lines that hold `part`.
inline void RemoveClientLines(const std::string& list, const std::string& part) {
    std::ifstream in(list);
    std::string line, kept;
    while (std::getline(in, line))
        if (line.find(part) == std::string::npos) kept += line + "\n";
    in.close();
    const std::string scratch = list + ".edit";
    const int fd = open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    [[maybe_unused]] const ssize_t n = write(fd, kept.data(), kept.size());
    close(fd);
    rename(scratch.c_str(), list.c_str());
}

/// A client key pair of the test's own, with the server key of the secret at `secretPath`, and its
/// line ("<public key> <name>") on the list beside the secret when `listed`.
inline STestKeys OwnTestKeys(const std::string& secretPath, const std::string& name, bool listed = true) {
    STestKeys k = ReadTestKeys(secretPath);
    if (!k.have || zmq_curve_keypair(k.clientPublic, k.clientSecret) != 0) return STestKeys{};
    if (listed) AddClientLine(ClientsFileOf(secretPath), std::string(k.clientPublic) + " " + name);
    return k;
}

/// A dealer of the test's own that does not connect again once the server has closed its
/// connection, and tells when that happened.
class CTestDealer {
public:
    CTestDealer(const std::string& endpoint, const STestKeys& keys) : context(zmq_ctx_new()) {
        socket = zmq_socket(context, ZMQ_DEALER);
        UseKeys(socket, keys);
        const int linger = 0, timeout = 5000, never = -1;
        zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
        zmq_setsockopt(socket, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
        zmq_setsockopt(socket, ZMQ_RECONNECT_IVL, &never, sizeof never);
        static std::atomic<int> count{0};
        const std::string name = "inproc://test-dealer-monitor-" + std::to_string(count.fetch_add(1));
        zmq_socket_monitor(socket, name.c_str(), ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_CLOSED);
        monitor = zmq_socket(context, ZMQ_PAIR);
        zmq_setsockopt(monitor, ZMQ_LINGER, &linger, sizeof linger);
        zmq_connect(monitor, name.c_str());
        zmq_connect(socket, endpoint.c_str());
    }
    ~CTestDealer() {
        zmq_socket_monitor(socket, nullptr, 0);
        zmq_close(monitor);
        zmq_close(socket);
        zmq_ctx_term(context);
    }
    CTestDealer(const CTestDealer&) = delete;
    CTestDealer& operator=(const CTestDealer&) = delete;

    /// A ping answered with its tag (up to 5 s).
    bool Ping(u64 tag) {
        const Bytes frame = PackRequest(0x0000, {}, {}, tag);
        if (zmq_send(socket, frame.data(), frame.size(), 0) < 0) return false;
        zmq_msg_t reply;
        zmq_msg_init(&reply);
        bool got = zmq_msg_recv(&reply, socket, 0) >= 0 && zmq_msg_size(&reply) >= 96;
        if (got) {
            const u8* bytes = static_cast<const u8*>(zmq_msg_data(&reply));
            got = GetU64(Bytes(bytes, bytes + 96), 8) == tag;
        }
        zmq_msg_close(&reply);
        return got;
    }
    /// Sends one message of these parts (not waiting for an answer).
    void Send(const std::vector<Bytes>& parts) {
        for (size_t i = 0; i < parts.size(); ++i)
            zmq_send(socket, parts[i].data(), parts[i].size(), i + 1 < parts.size() ? ZMQ_SNDMORE : 0);
    }
    /// Whether the server closed the connection (within `timeoutMs`; once seen, always true).
    bool Closed(int timeoutMs = 5000) {
        if (closed) return true;
        zmq_setsockopt(monitor, ZMQ_RCVTIMEO, &timeoutMs, sizeof timeoutMs);
        zmq_msg_t event;
        zmq_msg_init(&event);
        while (!closed && zmq_msg_recv(&event, monitor, 0) >= 0) {
            if (zmq_msg_size(&event) >= 2) {
                u16 kind = 0;
                memcpy(&kind, zmq_msg_data(&event), sizeof kind);
                closed = kind == ZMQ_EVENT_DISCONNECTED;
            }
            if (zmq_msg_more(&event)) zmq_msg_recv(&event, monitor, 0);
        }
        zmq_msg_close(&event);
        return closed;
    }

private:
    void* context;
    void* socket;
    void* monitor;
    bool closed = false;
};
