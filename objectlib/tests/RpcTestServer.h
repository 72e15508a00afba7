#pragma once
// A small reply server for the client tests, on libzmq directly: it records every request frame
// and answers with what the test's handler returns. In silent mode it takes requests and never
// answers (a ROUTER socket, so it can keep taking them). Like the engine's server it proves itself
// with the request/reply secret (making it when there is none), so the clients under test talk
// to it as to the engine; without the secret it speaks without a mechanism.
#include "varnel/RpcDataMessage.h"
#include "varnel/RpcSecret.h"

#include <zmq.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class TestRpcServer {
public:
    using Frame = std::vector<u8>;
    /// Raw request frame in, raw reply frame out.
    using Handler = std::function<Frame(const Frame&)>;

    /// `refuseKeys`: it turns every client's key away in the handshake, as an engine does a key
    /// that is not on its list.
    explicit TestRpcServer(Handler handler, bool silent = false, bool refuseKeys = false)
        : handler_(std::move(handler)), silent_(silent) {
        context_ = zmq_ctx_new();
        if (refuseKeys) {
            zap_ = zmq_socket(context_, ZMQ_REP);
            const int wait = 50;
            zmq_setsockopt(zap_, ZMQ_RCVTIMEO, &wait, sizeof wait);
            if (zmq_bind(zap_, "inproc://zeromq.zap.01") != 0) abort();
            zapThread_ = std::thread([this] { Refuse(); });
        }
        socket_ = zmq_socket(context_, silent ? ZMQ_ROUTER : ZMQ_REP);
        if (refuseKeys) zmq_setsockopt(socket_, ZMQ_ZAP_DOMAIN, "test", 4);
        SRpcKeys keys;
        std::string why;
        const RpcSecretState secret = LoadOrMakeRpcKeys(RpcSecretPath(), &keys, &why);
        if (secret == RpcSecretState::Read || secret == RpcSecretState::Made) ApplyRpcServerKeys(socket_, keys);
        const int linger = 0, timeout = 50;
        zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof linger);
        zmq_setsockopt(socket_, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
        if (zmq_bind(socket_, "tcp://127.0.0.1:*") != 0) abort();
        char endpoint[256];
        size_t length = sizeof endpoint;
        zmq_getsockopt(socket_, ZMQ_LAST_ENDPOINT, endpoint, &length);
        port_ = u16(atoi(strrchr(endpoint, ':') + 1));
        thread_ = std::thread([this] { Run(); });
    }

    ~TestRpcServer() {
        stop_ = true;
        thread_.join();
        if (zapThread_.joinable()) zapThread_.join();
        if (zap_) zmq_close(zap_);
        zmq_close(socket_);
        zmq_ctx_term(context_);
    }

    u16 Port() const { return port_; }

    std::vector<Frame> Requests() {
        std::lock_guard<std::mutex> guard(lock_);
        return requests_;
    }

    /// Decodes a request, lets `fill` set the reply (which starts as an echo of command and
    /// tag with status 0) and encodes it.
    static Frame Reply(const Frame& request, const std::function<void(const SRpcHeader&, const u8* payload,
                                                                     IRpcDataMessage* reply)>& fill) {
        CRpcDataMessage in, out;
        if (in.Deserialize(request.data(), request.size()) != StatusOk) return Frame();
        SRpcHeader* h = nullptr;
        in.GetHeader(&h);
        void* payload = nullptr;
        in.GetData(&payload);
        out.SetReply(h->command, h->tag, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
        fill(*h, static_cast<const u8*>(payload), &out);
        Frame frame(size_t(out.GetWireSize(nullptr)));
        out.Serialize(frame.data(), frame.size());
        return frame;
    }

private:
    /// Answers every ZAP request with 400.
    void Refuse() {
        while (!stop_) {
            std::vector<std::string> parts;
            int more = 1;
            while (more) {
                zmq_msg_t part;
                zmq_msg_init(&part);
                if (zmq_msg_recv(&part, zap_, 0) < 0) {
                    zmq_msg_close(&part);
                    break;
                }
                parts.emplace_back(static_cast<const char*>(zmq_msg_data(&part)), zmq_msg_size(&part));
                more = zmq_msg_more(&part);
                zmq_msg_close(&part);
            }
            if (parts.size() < 2 || more) continue;
            const std::string answer[] = {"1.0", parts[1], "400", "refused", "", ""};
            for (int i = 0; i < 6; ++i) zmq_send(zap_, answer[i].data(), answer[i].size(), i < 5 ? ZMQ_SNDMORE : 0);
        }
    }

    void Run() {
        while (!stop_) {
            zmq_msg_t part;
            zmq_msg_init(&part);
            if (zmq_msg_recv(&part, socket_, 0) < 0) {
                zmq_msg_close(&part);
                continue;
            }
            if (silent_) {
                // identity, empty delimiter, request: keep the last part
                while (zmq_msg_more(&part)) {
                    zmq_msg_close(&part);
                    zmq_msg_init(&part);
                    zmq_msg_recv(&part, socket_, 0);
                }
            }
            const u8* bytes = static_cast<const u8*>(zmq_msg_data(&part));
            Frame request(bytes, bytes + zmq_msg_size(&part));
            zmq_msg_close(&part);
            {
                std::lock_guard<std::mutex> guard(lock_);
                requests_.push_back(request);
            }
            if (silent_) continue;
            Frame reply = handler_(request);
            zmq_send(socket_, reply.data(), reply.size(), 0);
        }
    }

    Handler handler_;
    bool silent_;
    void* context_ = nullptr;
    void* socket_ = nullptr;
    u16 port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    void* zap_ = nullptr;
    std::thread zapThread_;
    std::mutex lock_;
    std::vector<Frame> requests_;
};

/// A loopback port on which nothing listens, held for the object's life: a socket bound to it that
/// never listens, so connections to it are refused and no server started meanwhile (by a test
/// running beside this one) can take the port. Port() is 0 when no port could be had.
class ReservedPort {
public:
    ReservedPort() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) return;
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~ReservedPort() {
        if (fd_ >= 0) close(fd_);
    }
    ReservedPort(const ReservedPort&) = delete;
    ReservedPort& operator=(const ReservedPort&) = delete;

    u16 Port() const { return port_; }

private:
    int fd_ = -1;
    u16 port_ = 0;
};
