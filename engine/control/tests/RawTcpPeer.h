#pragma once
// A peer of plain TCP of the test's own, for what no ZeroMQ socket sends: an HTTP request, the
// old ZeroMQ framings, greetings of another mechanism, a multipart message that never ends, a
// connection that never says anything. It writes bytes as they are given and tells when the
// server has closed the connection.
#include "RawRpcClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

class CRawTcpPeer {
public:
    /// Connects to `port` of 127.0.0.1 from `source` (another loopback address stands for another
    /// machine's).
    explicit CRawTcpPeer(u16 port, const char* source = nullptr) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (source) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            inet_pton(AF_INET, source, &from.sin_addr);
            bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~CRawTcpPeer() {
        if (fd >= 0) close(fd);
    }
    CRawTcpPeer(const CRawTcpPeer&) = delete;
    CRawTcpPeer& operator=(const CRawTcpPeer&) = delete;

    /// Writes all of `bytes` (waiting up to `timeoutMs` for room); false once the server has
    /// closed the connection or it takes nothing for that long.
    bool Send(const Bytes& bytes, int timeoutMs = 5000) {
        size_t done = 0;
        while (done < bytes.size()) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, timeoutMs) <= 0 || (p.revents & (POLLERR | POLLHUP))) return false;
            const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) return false;
            done += size_t(n);
            sent += u64(n);
        }
        return true;
    }
    bool Send(const std::string& text, int timeoutMs = 5000) { return Send(Bytes(text.begin(), text.end()), timeoutMs); }

    /// Reads what the server sends until it closes the connection (true) or is silent for
    /// `quietMs` (false); what came is kept in `received`.
    bool WaitForClose(int quietMs = 5000) {
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, quietMs) <= 0) return false;
            u8 buffer[4096];
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == ECONNRESET) reset = true;
            if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
            if (n < 0) return false;
            received.insert(received.end(), buffer, buffer + n);
        }
    }

    /// Reads until `count` bytes have come in all (false when the server closes or is silent
    /// for `quietMs` first).
    bool Receive(size_t count, int quietMs = 5000) {
        while (received.size() < count) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, quietMs) <= 0) return false;
            u8 buffer[4096];
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            received.insert(received.end(), buffer, buffer + n);
        }
        return true;
    }

    /// The ZeroMQ 3 greeting of a client with `mechanism`.
    static Bytes Greeting(const char* mechanism = "NULL", u8 major = 3) {
        Bytes g(64, 0);
        g[0] = 0xFF;
        g[9] = 0x7F;
        g[10] = major;
        memcpy(g.data() + 12, mechanism, strlen(mechanism));
        return g;
    }
    /// A CURVE client's HELLO command as a stranger sends it: the right shape, a transient key and
    /// a box that are noise (the server has to do its key agreement to find that out).
    static Bytes CurveHello(u8 noise) {
        Bytes body{5, 'H', 'E', 'L', 'L', 'O', 1, 0};
        body.resize(8 + 72, 0);
        for (int i = 0; i < 32 + 8 + 80; ++i) body.push_back(u8(noise * 31 + i * 7 + 1));
        Bytes command{0x04, u8(body.size())};
        command.insert(command.end(), body.begin(), body.end());
        return command;
    }
    /// The NULL mechanism's READY command of a dealer.
    static Bytes NullReady() {
        Bytes body{5, 'R', 'E', 'A', 'D', 'Y', 11};
        for (const char* p = "Socket-Type"; *p; ++p) body.push_back(u8(*p));
        for (u8 b : {0, 0, 0, 6}) body.push_back(b);
        for (const char* p = "DEALER"; *p; ++p) body.push_back(u8(*p));
        Bytes command{0x04, u8(body.size())};
        command.insert(command.end(), body.begin(), body.end());
        return command;
    }
    /// A frame: flags (MORE when `more`), a short or long size, the body.
    static Bytes Frame(const Bytes& body, bool more) {
        Bytes f;
        if (body.size() < 256) {
            f = {u8(more ? 1 : 0), u8(body.size())};
        } else {
            f = {u8(more ? 3 : 2)};
            for (int i = 7; i >= 0; --i) f.push_back(u8(u64(body.size()) >> (8 * i)));
        }
        f.insert(f.end(), body.begin(), body.end());
        return f;
    }

    /// Greets with NULL and sends READY, then reads the server's greeting and READY: true once
    /// the server has let the peer in (a server without a secret).
    bool NullHandshake() {
        Bytes hello = Greeting("NULL");
        const Bytes ready = NullReady();
        hello.insert(hello.end(), ready.begin(), ready.end());
        if (!Send(hello)) return false;
        // 64 bytes of greeting, then a READY command of the server's.
        if (!Receive(72)) return false;
        return received.size() >= 72 && received[64] == 0x04 && memcmp(&received[67], "READY", 5) == 0;
    }

    int fd = -1;
    bool connected = false;
    u64 sent = 0;      ///< bytes the kernel took from this peer
    Bytes received;    ///< what the server sent
    bool reset = false;  ///< the server reset the connection rather than closing it
};
