#pragma once
// A peer that speaks the ZeroMQ wire protocol byte by byte through a ZMQ_STREAM socket: it sends
// its own greeting and handshake and then whatever frame headers and bodies a test makes, such as
// a header that declares a frame far larger than any request, which no ZeroMQ socket would send.
#include "RawRpcClient.h"

#include <zmq.h>

#include <chrono>
#include <string>
#include <thread>

class CZmtpPeer {
public:
    /// Connects to `endpoint` and waits up to a few seconds for the connection.
    explicit CZmtpPeer(const std::string& endpoint) : context(zmq_ctx_new()) {
        socket = zmq_socket(context, ZMQ_STREAM);
        const int linger = 0, timeout = 3000;
        zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
        zmq_setsockopt(socket, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
        zmq_setsockopt(socket, ZMQ_CONNECT_ROUTING_ID, kId, sizeof kId - 1);
        connected = zmq_connect(socket, endpoint.c_str()) == 0 && ReceiveRaw() && received.empty();
    }
    ~CZmtpPeer() {
        zmq_close(socket);
        zmq_ctx_term(context);
    }
    CZmtpPeer(const CZmtpPeer&) = delete;
    CZmtpPeer& operator=(const CZmtpPeer&) = delete;

    /// The greeting of protocol 3.0 with the NULL mechanism, then READY for `socketType`.
    bool Handshake(const char* socketType = "DEALER") {
        Bytes greeting(64, 0);
        greeting[0] = 0xFF;
        greeting[9] = 0x7F;
        greeting[10] = 3;
        memcpy(greeting.data() + 12, "NULL", 4);
        Bytes ready{5, 'R', 'E', 'A', 'D', 'Y', 11};
        for (const char* p = "Socket-Type"; *p; ++p) ready.push_back(u8(*p));
        const u32 length = u32(strlen(socketType));
        for (int i = 3; i >= 0; --i) ready.push_back(u8(length >> (8 * i)));
        for (const char* p = socketType; *p; ++p) ready.push_back(u8(*p));
        Bytes command{0x04, u8(ready.size())};
        command.insert(command.end(), ready.begin(), ready.end());
        greeting.insert(greeting.end(), command.begin(), command.end());
        return Send(greeting);
    }

    /// A frame header: short (one size byte) below 256 bytes unless `forceLong`, else long (eight
    /// size bytes, most significant first); bit 0 of the flags says more frames follow.
    static Bytes FrameHeader(u64 size, bool more, bool forceLong = false) {
        if (size < 256 && !forceLong) return Bytes{u8(more ? 1 : 0), u8(size)};
        Bytes header{u8(more ? 3 : 2)};
        for (int i = 7; i >= 0; --i) header.push_back(u8(size >> (8 * i)));
        return header;
    }
    /// A whole frame: header and body.
    static Bytes Frame(const Bytes& body, bool more) {
        Bytes frame = FrameHeader(body.size(), more);
        frame.insert(frame.end(), body.begin(), body.end());
        return frame;
    }

    /// Sends raw bytes on the connection.
    bool Send(const Bytes& bytes) {
        return zmq_send(socket, kId, sizeof kId - 1, ZMQ_SNDMORE) >= 0 &&
               zmq_send(socket, bytes.data(), bytes.size(), 0) == int(bytes.size());
    }

    /// Reads what the server sent until the connection ends or nothing comes for `quietMs`; true
    /// when the server closed the connection (a STREAM socket reports it as an empty message).
    bool WaitForClose(int quietMs) {
        const int timeout = quietMs;
        zmq_setsockopt(socket, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
        while (ReceiveRaw()) {
            if (received.empty()) return true;
        }
        return false;
    }

    bool connected = false;

private:
    /// One [id][data] message into `received`; false on time-out.
    bool ReceiveRaw() {
        char id[256];
        if (zmq_recv(socket, id, sizeof id, 0) < 0) return false;
        zmq_msg_t data;
        zmq_msg_init(&data);
        const bool ok = zmq_msg_recv(&data, socket, 0) >= 0;
        if (ok) {
            const u8* p = static_cast<const u8*>(zmq_msg_data(&data));
            received.assign(p, p + zmq_msg_size(&data));
        }
        zmq_msg_close(&data);
        return ok;
    }

    static constexpr char kId[] = "zmtp-peer";
    void* context;
    void* socket = nullptr;
    Bytes received;
};
