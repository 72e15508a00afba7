// How long an honest client of the request/reply server waits for its answers while hostile
// peers beset a running engine: a ping and a neuron-map refresh through the object library's API,
// first with nobody else about, then beside N hostile peers (idle strangers, HTTP requests,
// ZeroMQ 1.0 and mechanism-less greetings, clients of another secret, strangers that send CURVE
// HELLOs or connect and close without end, holders of the secret that send messages far beyond
// the largest one, flood refreshes or make maps without end), then quiet again. Prints p50, p99
// and the longest wait of each, and the calls that failed.
//
//   rpc_hostile_bench [--port N] [--hostile N] [--samples N] [--strangers-from ADDRESS]
//                     [--strangers-user USER]
//
// The engine runs already (scripts/run.sh -stopbyframe 0, or the launcher on a project); the
// port is BRENMOOR_RPC_PORT or 9107 unless given, the secret the one every client reads. The
// honest client is the API as every program has it (on the engine's machine, with a key of its
// own where the engine keeps a list of them); the hostile holders hold the secret's shared key.
// The strangers connect from 127.0.0.1 unless told another local address (127.0.0.2 stands for
// another machine); with --strangers-user (run as root) every hostile peer runs in a process of
// that user, as another user's programs on the engine's machine would.
#include "platform/ProgramUsage.h"
#include "varnel/NeuronDataMap.h"
#include "varnel/RpcSecret.h"
#include "varnel/VarnelEvent.h"
#include "varnel/VarnelRpc.h"

#include <arpa/inet.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<u8>;

std::atomic<bool> stopAttack{false};
u16 port = kRpcDefaultPort;
std::string strangersFrom = "127.0.0.1";

Bytes Request(u32 command, u64 a1 = 0, u64 a2 = 0) {
    Bytes frame(96, 0);
    const u32 magic = kRpcMagic;
    memcpy(frame.data(), &magic, 4);
    memcpy(frame.data() + 4, &command, 4);
    memcpy(frame.data() + 32, &a1, 8);
    memcpy(frame.data() + 40, &a2, 8);
    return frame;
}

/// A plain TCP connection from the strangers' address that sends `bytes` and waits (up to 10 s)
/// for the server to close it; or closes at once when `linger` is false.
void PlainPeer(const Bytes& bytes, bool linger = true) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, strangersFrom.c_str(), &from.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const timeval wait{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && linger) {
        if (!bytes.empty()) send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        char buffer[256];
        while (!stopAttack && recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
    }
    // Ended with a reset: thousands of closes a second would otherwise leave as many ports of
    // this machine waiting out their time in the kernel, and other programs could bind none.
    const struct linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
}

/// A CURVE greeting and a HELLO of the right shape whose key and box are noise: the server must
/// do its key agreement before it knows.
Bytes CurveHello(std::mt19937& random) {
    Bytes g(64, 0);
    g[0] = 0xFF;
    g[9] = 0x7F;
    g[10] = 3;
    memcpy(g.data() + 12, "CURVE", 5);
    const u8 head[] = {0x04, 200, 5, 'H', 'E', 'L', 'L', 'O', 1, 0};
    g.insert(g.end(), head, head + sizeof head);
    g.resize(g.size() + 72, 0);
    for (int i = 0; i < 32 + 8 + 80; ++i) g.push_back(u8(random()));
    return g;
}

Bytes Greeting(const char* mechanism) {
    Bytes g(64, 0);
    g[0] = 0xFF;
    g[9] = 0x7F;
    g[10] = 3;
    memcpy(g.data() + 12, mechanism, strlen(mechanism));
    return g;
}

/// A ZeroMQ socket with the clients' keys of `keys` (none when it is null), from the strangers'
/// address when `stranger`.
void* KeyedSocket(void* context, int type, const SRpcKeys* keys, bool stranger = false) {
    void* s = zmq_socket(context, type);
    const int linger = 0, timeout = 2000;
    zmq_setsockopt(s, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(s, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
    if (keys) ApplyRpcClientKeys(s, *keys);
    const std::string from = stranger && strangersFrom != "127.0.0.1" ? strangersFrom + ":0;" : "";
    zmq_connect(s, ("tcp://" + from + "127.0.0.1:" + std::to_string(port)).c_str());
    return s;
}

/// The key of a map of four neurons made by a holder of the secret (0 when none could be made).
u64 MakeMap(void* context, const SRpcKeys& keys, u32 first) {
    Bytes request = Request(0x3000, 4);
    for (u32 i = 0; i < 4; ++i) {
        const u32 neuron = first + i;
        request.insert(request.end(), reinterpret_cast<const u8*>(&neuron), reinterpret_cast<const u8*>(&neuron) + 4);
    }
    const u64 payload = 16;
    memcpy(request.data() + 88, &payload, 8);
    void* s = KeyedSocket(context, ZMQ_REQ, &keys);
    u64 key = 0;
    if (zmq_send(s, request.data(), request.size(), 0) >= 0) {
        u8 reply[96 + 512] = {};
        const int n = zmq_recv(s, reply, sizeof reply, 0);
        u64 status = 1;
        if (n >= 96) {
            memcpy(&status, reply + 16, 8);
            if (status == 0) memcpy(&key, reply + 48, 8);
        }
    }
    zmq_close(s);
    return key;
}

enum class Kind { Idle, Http, NullGreeting, Zmtp1, OtherSecret, CurveHello, Churn, HugeMessage, RefreshFlood, MapMaker };

void Attack(Kind kind, const SRpcKeys& keys, const SRpcKeys& other, u32 index) {
    void* context = zmq_ctx_new();
    const std::string post = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 96\r\n\r\n";
    Bytes http(post.begin(), post.end());
    const Bytes ping = Request(0x0000);
    http.insert(http.end(), ping.begin(), ping.end());
    Bytes zmtp1{0x01, 0x00, 97, 0x00};
    zmtp1.insert(zmtp1.end(), ping.begin(), ping.end());
    const u64 floodKey = kind == Kind::RefreshFlood ? MakeMap(context, keys, 1000 + 8 * index) : 0;
    void* flooder = kind == Kind::RefreshFlood ? KeyedSocket(context, ZMQ_DEALER, &keys) : nullptr;
    std::mt19937 random(index);
    while (!stopAttack) {
        switch (kind) {
            case Kind::Idle: PlainPeer({}); break;
            case Kind::Http: PlainPeer(http); break;
            case Kind::NullGreeting: PlainPeer(Greeting("NULL")); break;
            case Kind::Zmtp1: PlainPeer(zmtp1); break;
            case Kind::CurveHello: PlainPeer(CurveHello(random)); break;
            case Kind::Churn: PlainPeer({}, false); break;
            case Kind::OtherSecret: {
                void* s = KeyedSocket(context, ZMQ_REQ, &other, true);
                zmq_send(s, ping.data(), ping.size(), 0);
                char b[128];
                zmq_recv(s, b, sizeof b, 0);
                zmq_close(s);
                break;
            }
            case Kind::HugeMessage: {
                void* s = KeyedSocket(context, ZMQ_DEALER, &keys);
                const Bytes part(65536, 0x33);
                for (int i = 0; i < 40; ++i) zmq_send(s, part.data(), part.size(), i < 39 ? ZMQ_SNDMORE : 0);
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                zmq_close(s);
                break;
            }
            case Kind::RefreshFlood: {
                const Bytes update = Request(0x3002, floodKey);
                const Bytes empty;
                for (int i = 0; i < 64; ++i) {
                    zmq_send(flooder, empty.data(), 0, ZMQ_SNDMORE | ZMQ_DONTWAIT);
                    zmq_send(flooder, update.data(), update.size(), ZMQ_DONTWAIT);
                }
                zmq_msg_t m;
                zmq_msg_init(&m);
                while (zmq_msg_recv(&m, flooder, ZMQ_DONTWAIT) >= 0) {
                }
                zmq_msg_close(&m);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                break;
            }
            case Kind::MapMaker: MakeMap(context, keys, random() % 4000); break;
        }
    }
    if (flooder) zmq_close(flooder);
    zmq_ctx_term(context);
}

struct SSample {
    std::vector<double> ms;
    u32 failed = 0;
    void Print(const char* what) const {
        std::vector<double> s = ms;
        std::sort(s.begin(), s.end());
        auto at = [&](double q) { return s.empty() ? 0.0 : s[std::min(s.size() - 1, size_t(q * double(s.size())))]; };
        printf("%-24s %8zu %9.3f %9.3f %9.3f %7u\n", what, s.size(), at(0.50), at(0.99), s.empty() ? 0.0 : s.back(),
               failed);
        fflush(stdout);
    }
};

/// `samples` pings and as many refreshes of the honest client's map, one after the other.
void Measure(IVarnelRpcApi* api, INeuronDataMap* map, u32 samples, SSample* pings, SSample* refreshes) {
    IVarnelEvent* event = nullptr;
    map->GetEvent(&event);
    for (u32 i = 0; i < samples; ++i) {
        auto t0 = Clock::now();
        if (api->Ping() == StatusOk) {
            pings->ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        } else {
            ++pings->failed;
        }
        while (event && event->Wait(0) == StatusOk) {
        }
        t0 = Clock::now();
        if (api->UpdateNeuronMapping(0, map) == StatusOk && event && event->Wait(5000) == StatusOk) {
            refreshes->ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        } else {
            ++refreshes->failed;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* usage =
        "usage: rpc_hostile_bench [--port N] [--hostile N] [--samples N] [--strangers-from ADDRESS]\n"
        "                         [--strangers-user USER] [--kinds K,K,...]\n"
        "  an honest client's waits for a running engine's request/reply server, alone and beside N\n"
        "  hostile peers (100); the port is BRENMOOR_RPC_PORT or 9107 unless given; the strangers\n"
        "  connect from 127.0.0.1 unless given another local address, as this user unless given\n"
        "  another (which needs root); the peers are of every kind in\n"
        "  turn (idle, http, null, zmtp1, othersecret, hello, churn, huge, refresh, maps; idle thrice,\n"
        "  http, hello, churn and refresh twice) unless the kinds are given\n";
    if (const int exitCode = platform::CheckProgramOptions(
            argc, argv, usage,
            {{"--port", 1}, {"--hostile", 1}, {"--samples", 1}, {"--strangers-from", 1}, {"--strangers-user", 1},
             {"--kinds", 1}});
        exitCode >= 0)
        return exitCode;
    std::vector<Kind> mix = {Kind::Idle,         Kind::Idle,         Kind::Http,         Kind::Http,
                             Kind::NullGreeting, Kind::Zmtp1,        Kind::OtherSecret,  Kind::HugeMessage,
                             Kind::RefreshFlood, Kind::RefreshFlood, Kind::MapMaker,     Kind::Idle,
                             Kind::CurveHello,   Kind::CurveHello,   Kind::Churn,        Kind::Churn};
    u32 hostile = 100, samples = 1000;
    const passwd* strangersUser = nullptr;
    if (const char* p = getenv("BRENMOOR_RPC_PORT")) port = u16(atoi(p));
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--port") port = u16(atoi(argv[i + 1]));
        if (option == "--hostile") hostile = u32(atoi(argv[i + 1]));
        if (option == "--samples") samples = u32(atoi(argv[i + 1]));
        if (option == "--strangers-from") strangersFrom = argv[i + 1];
        if (option == "--strangers-user" && !(strangersUser = getpwnam(argv[i + 1]))) {
            fprintf(stderr, "rpc_hostile_bench: --strangers-user: no user is called \"%s\"\n", argv[i + 1]);
            return 2;
        }
        if (option == "--kinds") {
            const struct {
                const char* name;
                Kind kind;
            } names[] = {{"idle", Kind::Idle},         {"http", Kind::Http},     {"null", Kind::NullGreeting},
                         {"zmtp1", Kind::Zmtp1},       {"othersecret", Kind::OtherSecret},
                         {"hello", Kind::CurveHello},  {"churn", Kind::Churn},   {"huge", Kind::HugeMessage},
                         {"refresh", Kind::RefreshFlood}, {"maps", Kind::MapMaker}};
            mix.clear();
            std::string list = argv[i + 1] + std::string(",");
            for (size_t at = 0, comma; (comma = list.find(',', at)) != std::string::npos; at = comma + 1) {
                const std::string word = list.substr(at, comma - at);
                bool known = false;
                for (const auto& n : names) {
                    if (word != n.name) continue;
                    mix.push_back(n.kind);
                    known = true;
                }
                if (!known) {
                    fprintf(stderr, "rpc_hostile_bench: no kind of peer is called \"%s\"\n%s", word.c_str(), usage);
                    return 2;
                }
            }
        }
    }
    SRpcKeys keys, other;
    std::string why;
    if (LoadRpcKeys(RpcSecretPath(), &keys, &why) != RpcSecretState::Read) {
        fprintf(stderr, "rpc_hostile_bench: no request/reply secret: %s\n", why.c_str());
        return 255;
    }
    // Another secret's keys, for the clients that hold the wrong one.
    u8 material[64];
    for (int i = 0; i < 64; ++i) material[i] = u8(i * 37 + 11);
    const std::string otherText = RpcSecretText(material);
    const std::string otherPath = "/tmp/rpc_hostile_bench_other." + std::to_string(getpid());
    if (FILE* f = fopen(otherPath.c_str(), "w")) {
        fputs(otherText.c_str(), f);
        fclose(f);
    }
    LoadRpcKeys(otherPath, &other, &why);
    unlink(otherPath.c_str());

    // The hostile peers of another user: a process of that user, made before this one has any
    // threads, that attacks from the first byte on its pipe until the pipe closes.
    int attackPipe[2] = {-1, -1};
    pid_t attackers = -1;
    if (strangersUser) {
        const uid_t uid = strangersUser->pw_uid;
        const gid_t gid = strangersUser->pw_gid;
        if (pipe(attackPipe) != 0 || (attackers = fork()) < 0) {
            fprintf(stderr, "rpc_hostile_bench: cannot start the other user's process: %s\n", strerror(errno));
            return 1;
        }
        if (attackers == 0) {
            close(attackPipe[1]);
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
                fprintf(stderr, "rpc_hostile_bench: cannot become user %u (run as root): %s\n", unsigned(uid),
                        strerror(errno));
                _exit(1);
            }
            char go;
            if (read(attackPipe[0], &go, 1) != 1) _exit(0);
            std::vector<std::thread> threads;
            for (u32 i = 0; i < hostile; ++i)
                threads.emplace_back(Attack, mix[i % mix.size()], std::cref(keys), std::cref(other), i);
            while (read(attackPipe[0], &go, 1) > 0) {
            }
            stopAttack = true;
            for (std::thread& t : threads) t.join();
            _exit(0);
        }
        close(attackPipe[0]);
    }

    IVarnelRpcApi* api = nullptr;
    CreateVarnelRpcApi(&api);
    api->SetServer("127.0.0.1", 9, port);
    const u32 neurons[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    INeuronDataMap* map = nullptr;
    if (api->CreateNeuronMapping(0, 10, neurons, &map) != StatusOk || !map) {
        fprintf(stderr, "rpc_hostile_bench: no engine on port %u maps neurons for us\n", unsigned(port));
        return 1;
    }

    printf("%-24s %8s %9s %9s %9s %7s\n", "honest client", "calls", "p50 ms", "p99 ms", "max ms", "failed");
    SSample quietPing, quietRefresh, hostilePing, hostileRefresh, afterPing, afterRefresh;
    Measure(api, map, samples, &quietPing, &quietRefresh);
    quietPing.Print("ping, alone");
    quietRefresh.Print("map refresh, alone");

    std::vector<std::thread> threads;
    if (attackers > 0) {
        if (write(attackPipe[1], "g", 1) != 1) fprintf(stderr, "rpc_hostile_bench: the attack did not start\n");
    } else {
        for (u32 i = 0; i < hostile; ++i)
            threads.emplace_back(Attack, mix[i % mix.size()], std::cref(keys), std::cref(other), i);
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // let the attack get going
    Measure(api, map, samples, &hostilePing, &hostileRefresh);
    char label[64];
    snprintf(label, sizeof label, "ping, %u hostile", hostile);
    hostilePing.Print(label);
    snprintf(label, sizeof label, "map refresh, %u hostile", hostile);
    hostileRefresh.Print(label);
    stopAttack = true;
    for (std::thread& t : threads) t.join();
    if (attackers > 0) {
        close(attackPipe[1]);
        waitpid(attackers, nullptr, 0);
    }

    Measure(api, map, samples, &afterPing, &afterRefresh);
    afterPing.Print("ping, alone again");
    afterRefresh.Print("map refresh, alone again");
    api->ReleaseNeuronMapping(0, map);
    map->Release();
    DestroyVarnelObject(map);
    api->Release();
    DestroyVarnelObject(api);
    return 0;
}
