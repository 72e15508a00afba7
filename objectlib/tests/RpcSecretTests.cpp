// The request/reply secret: where it lives, what its file holds (read back with libzmq's own Z85
// and key derivation), that it is made once and privately, that a file others may read is not
// used, and that the client library reads it at every call, so that a server that has it lets the
// client in and one without it does not. The files beside it: the list of allowed client keys,
// a program's own key, the server's public key; which key a client speaks with where; renewal;
// and a client whose key the server turns away hears it at once.
#include "LogCapture.h"
#include "RpcTestServer.h"
#include "varnel/RpcSecret.h"
#include "varnel/VarnelRpc.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <zmq.h>

#include <cstdlib>
#include <cstring>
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
    if (!xdg && home) {
        EXPECT_EQ(RpcSecretPath(), std::string(home) + "/.config/brenmoor/rpc.secret");
    }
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
SVarnelStatus PingWith(const TestRpcServer& server, const std::string& file, u32 attempts = 1, u32 timeoutMs = 1500) {
    CVarnelRpcClient client;
    client.SetEndpoint(("tcp://127.0.0.1:" + std::to_string(server.Port())).c_str());
    client.SetSecretFile(file.c_str());
    client.SetTimeout(timeoutMs);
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
    // What the call spoke with is told, but the secret key it used is not kept.
    const SRpcCredentials used = client.LastCredentials();
    EXPECT_EQ(used.kind, SRpcCredentials::Shared);
    EXPECT_EQ(std::string(used.secretKey, sizeof used.secretKey), std::string(sizeof used.secretKey, '\0'));
}

// ---- The files beside the secret -------------------------------------------------------------

/// A key of libzmq's own making, as Z85 text.
std::string NewPublicKey() {
    char publicKey[41], secretKey[41];
    zmq_curve_keypair(publicKey, secretKey);
    return publicKey;
}

TEST(RpcClientKeys, TheListHoldsOneKeyALineWithItsNameAndLeavesOutWhatIsNone) {
    SSecretFolder folder;
    const std::string secret = folder.dir + "/rpc.secret";
    const std::string list = RpcClientsPath(secret);
    EXPECT_EQ(list, folder.dir + "/rpc.clients");
    EXPECT_EQ(RpcServerKeyPath(secret), folder.dir + "/rpc.server");
    EXPECT_EQ(RpcClientKeyPath(secret, "neuronprobe"), folder.dir + "/clients/neuronprobe.key");
    std::vector<SRpcAllowedKey> keys;
    std::string why;
    EXPECT_EQ(ReadRpcAllowedKeys(list, &keys, &why), RpcSecretState::Missing);
    ASSERT_TRUE(MakeRpcAllowedKeys(list, &why)) << why;
    EXPECT_EQ(ModeOf(list), 0600u);
    EXPECT_EQ(ReadRpcAllowedKeys(list, &keys, &why), RpcSecretState::Read);
    EXPECT_TRUE(keys.empty());

    const std::string tool = NewPublicKey(), other = NewPublicKey();
    ASSERT_TRUE(AllowRpcClientKey(list, tool, "neurontoggle@lab 2026-01-02", &why)) << why;
    ASSERT_TRUE(AllowRpcClientKey(list, tool, "again", &why));  // there already: once
    ASSERT_TRUE(AllowRpcClientKey(list, other, "", &why));
    EXPECT_FALSE(AllowRpcClientKey(list, "not a key", "x", &why));
    EXPECT_NE(why.find("is no key of 40 Z85 characters"), std::string::npos) << why;
    {
        std::ofstream(list, std::ios::app) << "  # a comment\n" << "too-short the name\n" << "\n";
    }
    std::vector<std::string> skipped;
    ASSERT_EQ(ReadRpcAllowedKeys(list, &keys, &why, &skipped), RpcSecretState::Read) << why;
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_STREQ(keys[0].text, tool.c_str());
    EXPECT_EQ(keys[0].name, "neurontoggle@lab 2026-01-02");
    u8 decoded[32];
    zmq_z85_decode(decoded, tool.c_str());
    EXPECT_EQ(memcmp(keys[0].key, decoded, 32), 0);
    EXPECT_EQ(keys[1].name, "the key " + other);
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_NE(skipped[0].find("line 9 holds no key"), std::string::npos) << skipped[0];

    // Taken off by its program's name (with or without the host) or by its key.
    EXPECT_EQ(RemoveRpcClientKey(list, "neurontoggle", &why), 1);
    EXPECT_EQ(RemoveRpcClientKey(list, "neurontoggle", &why), 0);
    EXPECT_EQ(RemoveRpcClientKey(list, other, &why), 1);
    EXPECT_EQ(ModeOf(list), 0600u);
    ASSERT_EQ(ReadRpcAllowedKeys(list, &keys, &why), RpcSecretState::Read);
    EXPECT_TRUE(keys.empty());
    EXPECT_NE(ReadAll(list).find("# a comment"), std::string::npos);  // the rest stays as it was

    // A list others may change lets nobody in.
    chmod(list.c_str(), 0666);
    EXPECT_EQ(ReadRpcAllowedKeys(list, &keys, &why), RpcSecretState::Unusable);
    EXPECT_FALSE(AllowRpcClientKey(list, tool, "x", &why));
    EXPECT_EQ(RemoveRpcClientKey(list, "x", &why), -1);
}

TEST(RpcClientKeys, AProgramsOwnKeyIsMadeOncePrivately) {
    SSecretFolder folder;
    const std::string path = folder.dir + "/clients/neuronprobe.key";
    SRpcClientKey made, read;
    std::string why;
    EXPECT_EQ(LoadRpcClientKey(path, &read, &why), RpcSecretState::Missing);
    ASSERT_EQ(LoadOrMakeRpcClientKey(path, "neuronprobe", &made, &why), RpcSecretState::Made) << why;
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_EQ(ModeOf(folder.dir + "/clients"), 0700u);
    ASSERT_EQ(LoadOrMakeRpcClientKey(path, "neuronprobe", &read, &why), RpcSecretState::Read);
    EXPECT_STREQ(read.publicKey, made.publicKey);
    // The file read as another program would: the secret key; the public key follows from it.
    std::istringstream text(ReadAll(path));
    std::string line, key;
    while (std::getline(text, line))
        if (!line.empty() && line[0] != '#') key = line;
    char derived[41];
    ASSERT_EQ(zmq_curve_public(derived, key.c_str()), 0);
    EXPECT_STREQ(derived, made.publicKey);
    chmod(path.c_str(), 0644);
    EXPECT_EQ(LoadRpcClientKey(path, &read, &why), RpcSecretState::Unusable);
}

TEST(RpcClientKeys, AClientSpeaksWithItsOwnKeyOnTheEnginesMachineAndTheSharedOneElsewhere) {
    SSecretFolder folder;
    const std::string secret = folder.dir + "/rpc.secret";
    // The program's name is its executable's.
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::string program = strrchr(self, '/') + 1;
    EXPECT_EQ(RpcProgramName(), program);
    const std::string key = RpcClientKeyPath(secret, program);
    SRpcKeys keys;
    std::string why;
    ASSERT_EQ(LoadOrMakeRpcKeys(secret, &keys, &why), RpcSecretState::Made);
    // A copy of the secret and nothing beside it (as on another machine): the shared key, and
    // no key of its own is made.
    SRpcCredentials used = RpcClientCredentials(secret, key, &why);
    EXPECT_EQ(used.kind, SRpcCredentials::Shared);
    EXPECT_STREQ(used.publicKey, keys.clientPublic);
    EXPECT_STREQ(used.serverPublic, keys.serverPublic);
    EXPECT_EQ(ModeOf(key), 01000u);
    // The engine's list beside it: a key of its own, made and put on the list.
    ASSERT_TRUE(MakeRpcAllowedKeys(RpcClientsPath(secret), &why));
    used = RpcClientCredentials(secret, key, &why);
    ASSERT_EQ(used.kind, SRpcCredentials::Own) << why;
    EXPECT_EQ(used.keyFile, key);
    EXPECT_EQ(ModeOf(key), 0600u);
    EXPECT_STREQ(used.serverPublic, keys.serverPublic);
    std::vector<SRpcAllowedKey> allowed;
    ASSERT_EQ(ReadRpcAllowedKeys(RpcClientsPath(secret), &allowed, &why), RpcSecretState::Read);
    ASSERT_EQ(allowed.size(), 1u);
    EXPECT_STREQ(allowed[0].text, used.publicKey);
    EXPECT_EQ(allowed[0].name.rfind(program + "@", 0), 0u) << allowed[0].name;
    // Taken off the list, it stays off: the program keeps its key, which is refused.
    EXPECT_EQ(RemoveRpcClientKey(RpcClientsPath(secret), program, &why), 1);
    const std::string ownKey = used.publicKey;
    used = RpcClientCredentials(secret, key, &why);
    EXPECT_EQ(used.kind, SRpcCredentials::Own);
    EXPECT_EQ(std::string(used.publicKey), ownKey);
    ASSERT_EQ(ReadRpcAllowedKeys(RpcClientsPath(secret), &allowed, &why), RpcSecretState::Read);
    EXPECT_TRUE(allowed.empty());
    // The running server's key, which it writes when it starts, goes before the secret's: a
    // secret renewed since is not the running server's.
    SRpcKeys renewed;
    ASSERT_TRUE(WriteRpcServerKey(secret, keys, &why)) << why;
    ASSERT_TRUE(RenewRpcKeys(secret, &renewed, &why)) << why;
    EXPECT_STRNE(renewed.serverPublic, keys.serverPublic);
    EXPECT_EQ(ModeOf(secret), 0600u);
    used = RpcClientCredentials(secret, key, &why);
    EXPECT_STREQ(used.serverPublic, keys.serverPublic);
    ASSERT_TRUE(WriteRpcServerKey(secret, renewed, &why));
    used = RpcClientCredentials(secret, key, &why);
    EXPECT_STREQ(used.serverPublic, renewed.serverPublic);
    // An own key others may read is not used, and no other key instead.
    chmod(key.c_str(), 0644);
    used = RpcClientCredentials(secret, key, &why);
    EXPECT_EQ(used.kind, SRpcCredentials::None);
    EXPECT_NE(why.find("the program's own key is not used"), std::string::npos) << why;
}

TEST_F(RpcSecretClient, AClientWhoseKeyIsTurnedAwayHearsItAtOnce) {
    TestRpcServer server(
        [](const TestRpcServer::Frame& f) {
            return TestRpcServer::Reply(f, [](const SRpcHeader&, const u8*, IRpcDataMessage*) {});
        },
        false, true);
    log.clear();
    // Five attempts of a minute each would take five minutes; the refusal ends the call.
    EXPECT_EQ(PingWith(server, RpcSecretPath(), 5, 60000), StatusRpcRefused);
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_NE(log.find("refused"), std::string::npos) << log;
}

}  // namespace
