// The request/reply secret: where it lives, what its file holds (read back with libzmq's own Z85
// and key derivation), that it is made once and privately, that a file others may read is not
// used, and that the client library reads it at every call, so that a server that has it lets the
// client in and one without it does not.
#include "LogCapture.h"
#include "RpcTestServer.h"
#include "varnel/RpcSecret.h"
#include "varnel/VarnelRpc.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zmq.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

/// A folder of the test's own for secret files.
struct SSecretFolder {
    std::string dir;
    SSecretFolder() {
        char pattern[] = "/tmp/brenmoor-secret-test-XXXXXX";
        dir = mkdtemp(pattern) ? pattern : "";
    }
    ~SSecretFolder() { std::system(("rm -rf '" + dir + "'").c_str()); }
};

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

unsigned ModeOf(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? unsigned(info.st_mode & 0777) : 01000;
}

TEST(RpcSecret, ItsPlaceIsTheVariableOrTheConfigurationFolder) {
    const char* saved = getenv(kRpcSecretVariable);
    const std::string keep = saved ? saved : "";
    setenv(kRpcSecretVariable, "/elsewhere/secret", 1);
    EXPECT_EQ(RpcSecretPath(), "/elsewhere/secret");
    unsetenv(kRpcSecretVariable);
    const char* home = getenv("HOME");
    const char* xdg = getenv("XDG_CONFIG_HOME");
    if (!xdg && home) EXPECT_EQ(RpcSecretPath(), std::string(home) + "/.config/brenmoor/rpc.secret");
    if (saved) setenv(kRpcSecretVariable, keep.c_str(), 1);
}

TEST(RpcSecret, TheFirstStartMakesItPrivatelyAndLaterOnesReadTheSame) {
    SSecretFolder folder;
    const std::string path = folder.dir + "/config/brenmoor/rpc.secret";
    SRpcKeys made, read;
    std::string why;
    EXPECT_EQ(LoadRpcKeys(path, &read, &why), RpcSecretState::Missing);
    ASSERT_EQ(LoadOrMakeRpcKeys(path, &made, &why), RpcSecretState::Made) << why;
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_EQ(ModeOf(folder.dir + "/config/brenmoor"), 0700u);
    ASSERT_EQ(LoadOrMakeRpcKeys(path, &read, &why), RpcSecretState::Read) << why;
    EXPECT_STREQ(read.serverPublic, made.serverPublic);
    EXPECT_STREQ(read.clientSecret, made.clientSecret);

    // The file read the way another program would: a comment, then 80 Z85 characters holding the
    // server's secret key and the clients'; the public keys follow from them.
    std::istringstream text(ReadAll(path));
    std::string line, key;
    while (std::getline(text, line))
        if (!line.empty() && line[0] != '#') key = line;
    ASSERT_EQ(key.size(), 80u);
    u8 material[64];
    ASSERT_NE(zmq_z85_decode(material, key.c_str()), nullptr);
    char serverSecret[41], clientSecret[41], serverPublic[41], clientPublic[41];
    zmq_z85_encode(serverSecret, material, 32);
    zmq_z85_encode(clientSecret, material + 32, 32);
    ASSERT_EQ(zmq_curve_public(serverPublic, serverSecret), 0);
    ASSERT_EQ(zmq_curve_public(clientPublic, clientSecret), 0);
    EXPECT_STREQ(made.serverSecret, serverSecret);
    EXPECT_STREQ(made.serverPublic, serverPublic);
    EXPECT_STREQ(made.clientSecret, clientSecret);
    EXPECT_STREQ(made.clientPublic, clientPublic);
    EXPECT_STRNE(made.serverSecret, made.clientSecret);

    // Another place, another secret.
    SRpcKeys other;
    ASSERT_EQ(LoadOrMakeRpcKeys(folder.dir + "/other", &other, &why), RpcSecretState::Made);
    EXPECT_STRNE(other.serverPublic, made.serverPublic);
}

TEST(RpcSecret, EnginesStartingTogetherEndWithOneSecret) {
    SSecretFolder folder;
    const std::string path = folder.dir + "/rpc.secret";
    std::vector<SRpcKeys> keys(6);
    std::vector<RpcSecretState> states(6);
    std::vector<std::thread> engines;
    for (size_t i = 0; i < keys.size(); ++i)
        engines.emplace_back([&, i] {
            std::string why;
            states[i] = LoadOrMakeRpcKeys(path, &keys[i], &why);
        });
    for (std::thread& t : engines) t.join();
    int made = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
        made += states[i] == RpcSecretState::Made;
        EXPECT_TRUE(states[i] == RpcSecretState::Made || states[i] == RpcSecretState::Read);
        EXPECT_STREQ(keys[i].serverPublic, keys[0].serverPublic);
    }
    EXPECT_EQ(made, 1);
}

TEST(RpcSecret, AFileOthersMayReadOrThatIsDamagedIsNotUsed) {
    SSecretFolder folder;
    const std::string path = folder.dir + "/rpc.secret";
    SRpcKeys keys;
    std::string why;
    ASSERT_EQ(LoadOrMakeRpcKeys(path, &keys, &why), RpcSecretState::Made);
    chmod(path.c_str(), 0644);
    EXPECT_EQ(LoadRpcKeys(path, &keys, &why), RpcSecretState::Unusable);
    EXPECT_NE(why.find("may be read or written by others"), std::string::npos) << why;
    // Not replaced either: it is the user's to mend.
    EXPECT_EQ(LoadOrMakeRpcKeys(path, &keys, &why), RpcSecretState::Unusable);
    EXPECT_EQ(keys.serverPublic[0], 0);

    for (const char* text : {"", "# only a comment\n", "short\n", "0123456789012345678901234567890123456789012345678901234567890123456789012345678~\n"}) {
        SCOPED_TRACE(text);
        unlink(path.c_str());
        std::ofstream(path) << text;
        chmod(path.c_str(), 0600);
        EXPECT_EQ(LoadRpcKeys(path, &keys, &why), RpcSecretState::Unusable);
        EXPECT_NE(why.find(path), std::string::npos) << why;
    }
    EXPECT_EQ(LoadRpcKeys("", &keys, &why), RpcSecretState::Missing);
}

/// A client call of Ping against `server`, with the client reading its secret from `file`.
SVarnelStatus PingWith(const TestRpcServer& server, const std::string& file, u32 attempts = 1) {
    CVarnelRpcClient client;
    client.SetEndpoint(("tcp://127.0.0.1:" + std::to_string(server.Port())).c_str());
    client.SetSecretFile(file.c_str());
    client.SetTimeout(1500);
    client.SetRetries(attempts);
    CRpcDataMessage request;
    request.SetRequest(u32(RpcCommand::Ping), 0, 0, 0, 0, 0, 0, 0, 0, 0);
    IRpcDataMessage* reply = nullptr;
    const SVarnelStatus status = client.Call(&request, &reply);
    if (reply) DestroyVarnelObject(reply);
    return status;
}

class RpcSecretClient : public LogCaptureTest {};

TEST_F(RpcSecretClient, OnlyAClientThatHoldsTheServersSecretIsAnswered) {
    // The test's server proves itself with the secret the tests share.
    TestRpcServer server([](const TestRpcServer::Frame& f) {
        return TestRpcServer::Reply(f, [](const SRpcHeader&, const u8*, IRpcDataMessage*) {});
    });
    const std::string shared = RpcSecretPath();
    ASSERT_FALSE(shared.empty());
    EXPECT_EQ(PingWith(server, shared), StatusOk);
    // Another secret, or none: the handshake fails and nothing is answered.
    SSecretFolder folder;
    SRpcKeys other;
    std::string why;
    ASSERT_EQ(LoadOrMakeRpcKeys(folder.dir + "/other", &other, &why), RpcSecretState::Made);
    EXPECT_EQ(PingWith(server, folder.dir + "/other"), StatusRpcTimeout);
    EXPECT_EQ(PingWith(server, folder.dir + "/none"), StatusRpcTimeout);
    EXPECT_TRUE(server.Requests().size() == 1u);
    // A secret others may read is not used, and the client says so once.
    const std::string unsafe = folder.dir + "/unsafe";
    std::ofstream(unsafe) << ReadAll(shared);
    chmod(unsafe.c_str(), 0644);
    log.clear();
    EXPECT_EQ(PingWith(server, unsafe), StatusRpcTimeout);
    EXPECT_NE(log.find("the request/reply secret is not used"), std::string::npos) << log;
    // Read at every call: once the file is there, the next call is let in.
    const std::string later = folder.dir + "/later";
    CVarnelRpcClient client;
    client.SetEndpoint(("tcp://127.0.0.1:" + std::to_string(server.Port())).c_str());
    client.SetSecretFile(later.c_str());
    client.SetTimeout(1500);
    client.SetRetries(1);
    CRpcDataMessage request;
    request.SetRequest(u32(RpcCommand::Ping), 0, 0, 0, 0, 0, 0, 0, 0, 0);
    IRpcDataMessage* reply = nullptr;
    EXPECT_EQ(client.Call(&request, &reply), StatusRpcTimeout);
    std::ofstream(later) << ReadAll(shared);
    chmod(later.c_str(), 0600);
    EXPECT_EQ(client.Call(&request, &reply), StatusOk);
    if (reply) DestroyVarnelObject(reply);
}

}  // namespace
