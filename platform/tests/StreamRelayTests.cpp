// The relay in front of a local stream server: bytes both ways through the inspector, refusals
// and drops at any chunk, a side that does not read holding the other back, a process out of
// descriptors that refuses new connections instead of spinning on them, connections promoted to
// the known lane and carried by its own thread, drops from other threads, a burst of newcomers
// that the kernel keeps waiting and the door takes faster, and the server's side telling which
// connection is which. The server inside and the peers are plain sockets of the test's own.
#include "platform/PrivateFile.h"
#include "platform/StreamRelay.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

/// Waits (up to a minute, which only a broken build reaches) until `done` holds.
template <class Done>
bool Eventually(Done done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

/// Records everything; refuses peers or drops connections when told to.
class CRecordingInspector : public platform::IRelayInspector {
public:
    bool Admit(uint64_t id, const std::string& peer) override {
        std::lock_guard<std::mutex> hold(lock);
        peers.push_back(peer);
        if (refuseAll) return false;
        admitted.push_back(id);
        return true;
    }
    bool Pass(uint64_t id, bool inbound, const uint8_t* data, size_t size) override {
        std::lock_guard<std::mutex> hold(lock);
        (inbound ? in : out).insert((inbound ? in : out).end(), data, data + size);
        passedOn.push_back(std::this_thread::get_id());
        if (inbound && dropAt != 0 && in.size() >= dropAt) return false;
        if (platform::StreamRelay* relay = askUser.load(); relay && inbound && users.size() < admitted.size())
            users.push_back(relay->PeerUser(id));
        if (promoteTo && std::find(promotedIds.begin(), promotedIds.end(), id) == promotedIds.end()) {
            promotedIds.push_back(id);
            promoteTo->Promote(id, promoteMark && size > 0 && data[0] == promoteMark);
        }
        return true;
    }
    void Ended(uint64_t id) override {
        std::lock_guard<std::mutex> hold(lock);
        ended.push_back(id);
    }
    void Refused(const std::string& why) override {
        std::lock_guard<std::mutex> hold(lock);
        refusals.push_back(why);
    }
    std::mutex lock;
    std::vector<std::string> peers, refusals;
    std::vector<int64_t> users;
    std::vector<uint64_t> admitted, ended;
    Bytes in, out;
    bool refuseAll = false;
    size_t dropAt = 0;  ///< inbound bytes at which the connection is dropped (0: never)
    platform::StreamRelay* promoteTo = nullptr;  ///< promotes each connection at its first chunk
    uint8_t promoteMark = 0;  ///< promoted as trusted when that chunk starts with this byte
    std::vector<uint64_t> promotedIds;
    std::atomic<platform::StreamRelay*> askUser{nullptr};  ///< asks whose each connection is at its first bytes
    std::vector<std::thread::id> passedOn;       ///< the threads Pass was called on, in order
};

/// A local stream server that echoes what it reads (or reads nothing while `stalled`).
class CEchoInside {
public:
    CEchoInside() {
        std::string why;
        dir = platform::MakePrivateTempDirectory("brenmoor-relay-test", &why);
        path = dir + "/inside";
        listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strcpy(a.sun_path, path.c_str());
        ok = bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listener, 64) == 0;
        thread = std::thread([this] { Run(); });
    }
    ~CEchoInside() {
        stop = true;
        thread.join();
        for (int fd : clients) close(fd);
        close(listener);
        platform::RemovePrivateTempDirectory(dir);
    }
    std::string dir, path;
    bool ok = false;
    std::atomic<bool> stalled{false};
    std::atomic<int> accepted{0};  ///< connections taken so far

private:
    void Run() {
        while (!stop) {
            std::vector<pollfd> fds{{listener, POLLIN, 0}};
            for (int fd : clients) fds.push_back({fd, short(stalled ? 0 : POLLIN), 0});
            if (poll(fds.data(), fds.size(), 20) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) clients.push_back(fd);
                if (fd >= 0) accepted.fetch_add(1);
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
                uint8_t buffer[65536];
                const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    for (ssize_t done = 0; done < n;) {
                        const ssize_t w = send(fds[i].fd, buffer + done, size_t(n - done), MSG_NOSIGNAL);
                        if (w <= 0) break;
                        done += w;
                    }
                }
            }
        }
    }
    int listener = -1;
    std::vector<int> clients;
    std::atomic<bool> stop{false};
    std::thread thread;
};

/// The relay served on a thread of its own while the test runs.
class CServedRelay {
public:
    /// `known`: the known lane gets a thread of its own too.
    CServedRelay(const std::string& inside, CRecordingInspector* inspector, bool known = false) {
        std::string error;
        relay = platform::StreamRelay::Listen({"127.0.0.1"}, 0, inside, inspector, &error);
        EXPECT_TRUE(relay) << error;
        if (relay) thread = std::thread([this] {
                while (!stop) relay->Serve(20);
            });
        if (relay && known) knownThread = std::thread([this] {
                knownId = std::this_thread::get_id();
                while (!stop) relay->ServeKnown(20);
            });
    }
    ~CServedRelay() {
        stop = true;
        if (thread.joinable()) thread.join();
        if (knownThread.joinable()) knownThread.join();
    }
    std::atomic<std::thread::id> knownId{};
    uint16_t Port() const { return relay ? relay->Port() : 0; }
    std::unique_ptr<platform::StreamRelay> relay;

private:
    std::atomic<bool> stop{false};
    std::thread thread, knownThread;
};

int Connect(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    const timeval wait{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return fd;
}

/// Reads `n` bytes (or until the other side closes or 5 s pass).
Bytes ReadSome(int fd, size_t n) {
    Bytes got;
    while (got.size() < n) {
        uint8_t buffer[4096];
        const ssize_t r = recv(fd, buffer, std::min(sizeof buffer, n - got.size()), 0);
        if (r <= 0) break;
        got.insert(got.end(), buffer, buffer + r);
    }
    return got;
}

/// Whether the other side closed the connection within 5 s.
bool ClosedByOtherSide(int fd) {
    uint8_t b;
    for (;;) {
        const ssize_t r = recv(fd, &b, 1, 0);
        if (r == 0) return true;
        if (r < 0) return errno == ECONNRESET;
    }
}

TEST(StreamRelay, BytesPassBothWaysThroughTheInspector) {
    CEchoInside inside;
    ASSERT_TRUE(inside.ok);
    CRecordingInspector inspector;
    CServedRelay served(inside.path, &inspector);
    ASSERT_NE(served.Port(), 0);
    inspector.askUser = served.relay.get();
    EXPECT_EQ(served.relay->Endpoints().at(0), "127.0.0.1:" + std::to_string(served.Port()));
    const int fd = Connect(served.Port());
    ASSERT_GE(fd, 0);
    Bytes sent(200000);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = uint8_t(i * 7);
    std::thread writer([&] { ASSERT_EQ(send(fd, sent.data(), sent.size(), MSG_NOSIGNAL), ssize_t(sent.size())); });
    const Bytes echoed = ReadSome(fd, sent.size());
    writer.join();
    EXPECT_EQ(echoed, sent);
    close(fd);
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> hold(inspector.lock);
        return inspector.ended.size() == 1;
    }));
    std::lock_guard<std::mutex> hold(inspector.lock);
    EXPECT_EQ(inspector.in, sent);
    EXPECT_EQ(inspector.out, sent);
    ASSERT_EQ(inspector.peers.size(), 1u);
    EXPECT_EQ(inspector.peers[0].rfind("127.0.0.1:", 0), 0u) << inspector.peers[0];
    // A peer on this machine is named by the user whose program holds it: ours.
    EXPECT_EQ(inspector.users.at(0), int64_t(geteuid()));
    EXPECT_EQ(inspector.ended, inspector.admitted);
}

// A program of another user on this machine is told apart from the owner's own: the relay names
// the user that holds the other end (made here by a child that becomes "nobody", which only a
// test run as root can make).
TEST(StreamRelay, APeerOnThisMachineIsNamedByTheUserHoldingIt) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can run a peer as another user";
    CEchoInside inside;
    ASSERT_TRUE(inside.ok);
    CRecordingInspector inspector;
    CServedRelay served(inside.path, &inspector);
    ASSERT_NE(served.Port(), 0);
    inspector.askUser = served.relay.get();
    constexpr uid_t kNobody = 65534;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(3);
        const int fd = Connect(served.Port());
        if (fd < 0 || send(fd, "hello", 5, MSG_NOSIGNAL) != 5) _exit(4);
        // Nothing that allocates: the parent's other threads may have held the allocator's lock.
        char echoed[5];
        size_t got = 0;
        for (ssize_t r; got < 5 && (r = recv(fd, echoed + got, 5 - got, 0)) > 0;) got += size_t(r);
        const bool back = got == 5;
        if (write(ready[1], "x", 1) != 1) _exit(5);
        close(fd);
        _exit(back ? 0 : 6);
    }
    close(ready[1]);
    char x;
    EXPECT_EQ(read(ready[0], &x, 1), 1);
    close(ready[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::lock_guard<std::mutex> hold(inspector.lock);
    ASSERT_EQ(inspector.users.size(), 1u);
    EXPECT_EQ(inspector.users[0], int64_t(kNobody));
}

TEST(StreamRelay, TheInspectorRefusesAndDrops) {
    CEchoInside inside;
    ASSERT_TRUE(inside.ok);
    CRecordingInspector inspector;
    CServedRelay served(inside.path, &inspector);
    inspector.refuseAll = true;
    int fd = Connect(served.Port());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(ClosedByOtherSide(fd));
    close(fd);
    {
        std::lock_guard<std::mutex> hold(inspector.lock);
        inspector.refuseAll = false;
        inspector.dropAt = 10;
    }
    fd = Connect(served.Port());
    ASSERT_EQ(send(fd, "12345", 5, MSG_NOSIGNAL), 5);
    EXPECT_EQ(ReadSome(fd, 5), (Bytes{'1', '2', '3', '4', '5'}));
    // The chunk that reaches the bound is not passed on: the connection ends instead.
    ASSERT_EQ(send(fd, "67890", 5, MSG_NOSIGNAL), 5);
    EXPECT_TRUE(ClosedByOtherSide(fd));
    close(fd);
}

TEST(StreamRelay, ASideThatDoesNotReadHoldsTheOtherBack) {
    CEchoInside inside;
    ASSERT_TRUE(inside.ok);
    inside.stalled = true;
    CRecordingInspector inspector;
    CServedRelay served(inside.path, &inspector);
    const int fd = Connect(served.Port());
    ASSERT_GE(fd, 0);
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    // The peer writes until its socket takes no more: the relay stops reading it once what it
    // holds for the server is not taken, so the bytes stay in the kernel's buffers, not in ours.
    Bytes block(65536, 1);
    size_t sent = 0;
    for (int quiet = 0; quiet < 50;) {
        const ssize_t n = send(fd, block.data(), block.size(), MSG_NOSIGNAL);
        if (n > 0) {
            sent += size_t(n);
            quiet = 0;
        } else {
            ++quiet;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_LT(sent, size_t(256) << 20) << "nothing held the peer back";
    }
    {
        std::lock_guard<std::mutex> hold(inspector.lock);
        EXPECT_LT(inspector.in.size(), sent);
    }
    inside.stalled = false;
    close(fd);
}

TEST(StreamRelay, OutOfDescriptorsANewConnectionIsRefusedNotSpunOn) {
#if defined(BRENMOOR_SANITIZED)
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own, which this test takes away";
#endif
    CEchoInside inside;
    ASSERT_TRUE(inside.ok);
    CRecordingInspector inspector;
    std::string error;
    auto relay = platform::StreamRelay::Listen({"127.0.0.1"}, 0, inside.path, &inspector, &error);
    ASSERT_TRUE(relay) << error;
    // Leave the process a handful of descriptors: the peers' sockets take them, so that the relay
    // finds none for the connections it accepts. (The limit is put back however the test ends.)
    struct SLimit {
        rlimit saved{};
        SLimit() { getrlimit(RLIMIT_NOFILE, &saved); }
        ~SLimit() { setrlimit(RLIMIT_NOFILE, &saved); }
    } limit;
    const int lowestFree = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(lowestFree);
    rlimit tight = limit.saved;
    tight.rlim_cur = rlim_t(lowestFree + 4);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> peers;
    for (int i = 0; i < 8; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        peers.push_back(fd);
    }
    ASSERT_GE(peers.size(), 2u);
    // The last two are made, the rest of the room is taken; connect the ones that exist.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(relay->Port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int fd : peers) connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // A few rounds: each takes a waiting connection and closes it; none is left waiting to wake
    // the next round again and again.
    for (int round = 0; round < 20; ++round) relay->Serve(10);
    setrlimit(RLIMIT_NOFILE, &limit.saved);
    {
        std::lock_guard<std::mutex> hold(inspector.lock);
        EXPECT_FALSE(inspector.refusals.empty());
        EXPECT_LE(inspector.refusals.size() + inspector.admitted.size(), peers.size());
        if (!inspector.refusals.empty()) {
            EXPECT_NE(inspector.refusals[0].find("no descriptor left"), std::string::npos);
        }
    }
    // Refused peers see their connection closed; with descriptors back, new peers get in.
    size_t closed = 0;
    for (int fd : peers) {
        const timeval wait{0, 200000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        uint8_t b;
        if (recv(fd, &b, 1, 0) == 0) ++closed;
        close(fd);
    }
    EXPECT_GE(closed, 1u);
    for (int round = 0; round < 5; ++round) relay->Serve(10);
    const int fd = Connect(relay->Port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, "ok", 2, MSG_NOSIGNAL), 2);
    Bytes echoed;
    for (int round = 0; round < 200 && echoed.size() < 2; ++round) {
        relay->Serve(10);
        uint8_t b[2];
        const ssize_t n = recv(fd, b, 2, MSG_DONTWAIT);
        if (n > 0) echoed.insert(echoed.end(), b, b + n);
    }
    EXPECT_EQ(echoed, (Bytes{'o', 'k'}));
    close(fd);
}

TEST(StreamRelay, AnAddressThatCannotBeListenedOnIsReported) {
    CRecordingInspector inspector;
    std::string error;
    EXPECT_FALSE(platform::StreamRelay::Listen({"no-such-interface0"}, 0, "/tmp/x", &inspector, &error));
    EXPECT_NE(error.find("no-such-interface0"), std::string::npos) << error;
    // A port that is taken.
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    getsockname(holder, reinterpret_cast<sockaddr*>(&a), &length);
    EXPECT_FALSE(platform::StreamRelay::Listen({"127.0.0.1"}, ntohs(a.sin_port), "/tmp/x", &inspector, &error));
    EXPECT_NE(error.find("in use"), std::string::npos) << error;
    close(holder);
    // The interface of this machine's own: its addresses.
    auto relay = platform::StreamRelay::Listen({"lo"}, 0, "/tmp/x", &inspector, &error);
    ASSERT_TRUE(relay) << error;
    EXPECT_EQ(relay->Endpoints().front().rfind("127.0.0.1:", 0), 0u);
}

TEST(StreamRelay, APromotedConnectionIsCarriedByTheKnownLaneAlone) {
    CEchoInside inside;
    ASSERT_TRUE(inside.ok);
    CRecordingInspector inspector;
    CServedRelay served(inside.path, &inspector, true);
    inspector.promoteTo = served.relay.get();
    const int fd = Connect(served.Port());
    ASSERT_GE(fd, 0);
    // The first chunk comes through the door, which promotes the connection with it; what comes
    // after is carried by the known lane's thread.
    ASSERT_EQ(send(fd, "first", 5, MSG_NOSIGNAL), 5);
    EXPECT_EQ(ReadSome(fd, 5), (Bytes{'f', 'i', 'r', 's', 't'}));
    ASSERT_TRUE(Eventually([&] { return served.relay->KnownCount() == 1; }));
    const Bytes more(100000, 0x42);
    std::thread writer([&] { EXPECT_EQ(send(fd, more.data(), more.size(), MSG_NOSIGNAL), ssize_t(more.size())); });
    EXPECT_EQ(ReadSome(fd, more.size()), more);
    writer.join();
    {
        std::lock_guard<std::mutex> hold(inspector.lock);
        ASSERT_GE(inspector.passedOn.size(), 3u);
        EXPECT_NE(inspector.passedOn.front(), served.knownId.load());
        EXPECT_EQ(inspector.passedOn.back(), served.knownId.load());
    }
    // Dropped from another thread: its lane ends it (a reset), and it is counted no more.
    std::thread([&] { served.relay->Drop(inspector.admitted.at(0)); }).join();
    EXPECT_TRUE(ClosedByOtherSide(fd));
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> hold(inspector.lock);
        return inspector.ended.size() == 1;
    }));
    EXPECT_EQ(served.relay->ConnectionCount(), 0u);
    EXPECT_EQ(served.relay->KnownCount(), 0u);
    close(fd);
}

// With a second server socket for trusted connections, one promoted as trusted at its first
// bytes reaches the server there, and one promoted but not trusted the first one.
TEST(StreamRelay, AConnectionTrustedAtItsFirstBytesReachesTheServersKnownSocket) {
    CEchoInside door, known;
    ASSERT_TRUE(door.ok && known.ok);
    CRecordingInspector inspector;
    CServedRelay served(door.path, &inspector, true);
    ASSERT_TRUE(served.relay->ReachKnownAt(known.path));
    EXPECT_FALSE(served.relay->ReachKnownAt(std::string(200, 'x')));
    inspector.promoteMark = 'k';
    inspector.promoteTo = served.relay.get();
    auto echoed = [](int fd, const char* text) {
        const size_t n = strlen(text);
        return send(fd, text, n, MSG_NOSIGNAL) == ssize_t(n) && ReadSome(fd, n) == Bytes(text, text + n);
    };
    const int trusted = Connect(served.Port()), stranger = Connect(served.Port());
    ASSERT_TRUE(trusted >= 0 && stranger >= 0);
    EXPECT_TRUE(echoed(trusted, "known at once"));
    EXPECT_TRUE(echoed(stranger, "door always"));
    EXPECT_TRUE(echoed(trusted, "known still"));
    EXPECT_TRUE(echoed(stranger, "known it is not"));
    EXPECT_EQ(known.accepted.load(), 1);
    EXPECT_EQ(door.accepted.load(), 1);
    EXPECT_EQ(served.relay->ReachedKnown(), 1u);
    ASSERT_TRUE(Eventually([&] { return served.relay->KnownCount() == 2; }));
    for (int fd : {trusted, stranger}) close(fd);
}

TEST(StreamRelay, ABurstOfNewcomersWaitsInTheKernelAndTheDoorTakesMoreARound) {
    const int most = [] {
        int n = 128;
        if (FILE* f = fopen("/proc/sys/net/core/somaxconn", "r")) {
            if (fscanf(f, "%d", &n) != 1) n = 128;
            fclose(f);
        }
        return n;
    }();
    if (most < 1024) GTEST_SKIP() << "the system keeps only " << most << " connections waiting";
    CEchoInside inside;
    ASSERT_TRUE(inside.ok);
    CRecordingInspector inspector;
    std::string error;
    auto relay = platform::StreamRelay::Listen({"127.0.0.1"}, 0, inside.path, &inspector, &error);
    ASSERT_TRUE(relay) << error;
    // 600 peers connect while nobody accepts: the kernel keeps them all waiting (with a backlog
    // of 128 most would be left to try again a second later).
    std::vector<int> peers;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(relay->Port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 600; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        peers.push_back(fd);
    }
    size_t connected = 0;
    for (int fd : peers) {
        pollfd p{fd, POLLOUT, 0};
        int error = -1;
        socklen_t length = sizeof error;
        if (poll(&p, 1, 10000) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
            ++connected;
        }
    }
    EXPECT_EQ(connected, peers.size());
    // The door takes 16 in its first round; a round that finds more waiting doubles it.
    EXPECT_EQ(relay->AcceptsPerRound(), 16u);
    relay->Serve(100);
    EXPECT_GT(relay->AcceptsPerRound(), 16u);
    for (int round = 0; round < 200 && relay->ConnectionCount() < peers.size(); ++round) relay->Serve(10);
    EXPECT_EQ(relay->ConnectionCount(), peers.size());
    for (int fd : peers) close(fd);
    for (int round = 0; round < 200 && relay->ConnectionCount() > 0; ++round) relay->Serve(10);
    // Once the flood is over, a newcomer finds the queue all but empty: the few again.
    const int late = Connect(relay->Port());
    ASSERT_GE(late, 0);
    for (int round = 0; round < 200 && relay->ConnectionCount() == 0; ++round) relay->Serve(10);
    EXPECT_EQ(relay->AcceptsPerRound(), 16u);
    close(late);
}

TEST(StreamRelay, TheServersSideTellsWhichConnectionItIs) {
    // The server inside takes the relay's connections itself, as a server that sees only local
    // sockets does, and asks the relay which connection each is.
    std::string why;
    const std::string dir = platform::MakePrivateTempDirectory("brenmoor-relay-test", &why);
    const std::string path = dir + "/inside";
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    strcpy(u.sun_path, path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&u), sizeof u), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    CRecordingInspector inspector;
    CServedRelay served(path, &inspector);
    const int first = Connect(served.Port()), second = Connect(served.Port());
    ASSERT_EQ(send(first, "a", 1, MSG_NOSIGNAL), 1);
    const int firstInside = accept(listener, nullptr, nullptr);
    ASSERT_EQ(send(second, "b", 1, MSG_NOSIGNAL), 1);
    const int secondInside = accept(listener, nullptr, nullptr);
    ASSERT_GE(firstInside, 0);
    ASSERT_GE(secondInside, 0);
    uint64_t a = 0, b = 0;
    ASSERT_TRUE(served.relay->ConnectionOfServerSide(firstInside, &a));
    ASSERT_TRUE(served.relay->ConnectionOfServerSide(secondInside, &b));
    {
        std::lock_guard<std::mutex> hold(inspector.lock);
        ASSERT_EQ(inspector.admitted.size(), 2u);
        EXPECT_EQ(a, inspector.admitted[0]);
        EXPECT_EQ(b, inspector.admitted[1]);
    }
    // A socket that is none of the relay's tells nothing.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    uint64_t none = 0;
    EXPECT_FALSE(served.relay->ConnectionOfServerSide(pair[0], &none));
    EXPECT_FALSE(served.relay->ConnectionOfServerSide(first, &none));
    for (int fd : {first, second, firstInside, secondInside, pair[0], pair[1], listener}) close(fd);
    platform::RemovePrivateTempDirectory(dir);
}

}  // namespace
