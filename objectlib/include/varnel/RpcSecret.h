#pragma once
// The request/reply secret and the keys of the clients it lets in (the ZeroMQ CURVE mechanism:
// client and server prove the keys they hold and every message is encrypted, so no key crosses
// the wire). Every file here belongs to its user alone (mode 600, folders 700):
// - the secret ("rpc.secret"), which the engine makes the first time its server starts: two
//   random Curve25519 secret keys, the server's and one that all holders of the file share (so a
//   copy of the file, as earlier versions handed out, still lets a program in);
// - beside it, the list of the clients' own public keys the server lets in ("rpc.clients"), one a
//   line with the name of its program; taking a line out shuts that program out;
// - beside it too, the running server's public key ("rpc.server"), which it writes when it
//   starts: the programs with their own key read it, and a program on another machine a copy;
// - and each program's own key ("clients/<program>.key"), which the client library makes, and
//   adds to the list, the first time the program reaches an engine of this machine.
// Renewing the secret (brenmoor-rpc-keys renew) makes a new server key and a new shared key: the
// next start of a server uses them (and writes its new public key), and every copy of the old
// file is worthless from then on.
#include "varnel/VarnelTypes.h"

#include <string>
#include <vector>

/// The environment variable that names the secret's file instead of the usual place.
inline constexpr const char* kRpcSecretVariable = "BRENMOOR_RPC_SECRET";
/// The secret's file below the user's configuration folder (~/.config).
inline constexpr const char* kRpcSecretFile = "brenmoor/rpc.secret";
/// The environment variable that names a program's own key file instead of the usual place.
inline constexpr const char* kRpcKeyVariable = "BRENMOOR_RPC_KEY";
/// The ZAP domain the server's socket asks its own handler about.
inline constexpr const char* kRpcZapDomain = "brenmoor";

/// A key as ZeroMQ's text gives it: 40 characters of Z85.
inline constexpr size_t kRpcKeyText = 40;

/// The four keys, as ZeroMQ takes them: 40 characters of Z85 text, zero-terminated.
struct SRpcKeys {
    char serverPublic[41];
    char serverSecret[41];
    char clientPublic[41];
    char clientSecret[41];
};

/// What became of looking for the secret.
enum class RpcSecretState : u8 {
    Read,      ///< read from its file
    Made,      ///< there was none: made now
    Missing,   ///< there is none
    Unusable,  ///< the file exists but cannot serve: readable by others, not this user's, damaged
};

/// The secret's file: the variable's value when set, else <config folder>/brenmoor/rpc.secret;
/// "" when there is no configuration folder either.
std::string RpcSecretPath();

/// Reads the secret at `path`; `why` says what is wrong for Missing and Unusable.
RpcSecretState LoadRpcKeys(const std::string& path, SRpcKeys* keys, std::string* why);

/// The engine's way: reads the secret, or makes it from the system's random source when there is
/// none (Made). Two programs making it at once end with the same one.
RpcSecretState LoadOrMakeRpcKeys(const std::string& path, SRpcKeys* keys, std::string* why);

/// What to do about a secret at `path` that could not be used or made (`state` and `why` as
/// LoadOrMakeRpcKeys gave them): a sentence or two that name the file and the mode it needs.
std::string RpcSecretRemedy(const std::string& path, RpcSecretState state, const std::string& why);

/// The secret file's text for 64 bytes of key material (the two secret keys).
std::string RpcSecretText(const u8 material[64]);

/// Makes a new secret at `path` in place of the one there (made when there is none), with keys
/// from the system's random source: false with `why` when it cannot be written.
bool RenewRpcKeys(const std::string& path, SRpcKeys* keys, std::string* why);

/// The files beside the secret at `secretPath`: the list of allowed client keys (its name with
/// ".clients" for ".secret"), the server's public key (".server"), and the own key of the
/// program `program` ("clients/<program>.key").
std::string RpcClientsPath(const std::string& secretPath);
std::string RpcServerKeyPath(const std::string& secretPath);
std::string RpcClientKeyPath(const std::string& secretPath, const std::string& program);
/// The name this program's own key goes by: its executable's name, letters, digits, '.', '-'
/// and '_' only ("program" when there is none).
std::string RpcProgramName();
/// Whether `name` may be a program's key name as RpcProgramName makes them: only those
/// characters, not empty, not beginning with '.'.
bool IsRpcProgramName(const std::string& name);

/// One allowed client: its public key and the name it goes by.
struct SRpcAllowedKey {
    u8 key[32];
    char text[kRpcKeyText + 1];
    std::string name;
};

/// Reads the list at `path` (a missing file is an empty list, Missing): Unusable with `why` when
/// the file is not private. Lines that hold no key are left out, each said in `skipped`.
RpcSecretState ReadRpcAllowedKeys(const std::string& path, std::vector<SRpcAllowedKey>* keys, std::string* why,
                                  std::vector<std::string>* skipped = nullptr);
/// Makes the list, with its explanation and no key, when there is none; false with `why`.
bool MakeRpcAllowedKeys(const std::string& path, std::string* why);
/// Adds `publicText` under `name` to the list (nothing when it is there already); false with `why`
/// when it is no key or the list cannot be written.
bool AllowRpcClientKey(const std::string& path, const std::string& publicText, const std::string& name,
                       std::string* why);
/// Takes every line whose key or name is `which` off the list: how many went, or -1 with `why`.
int RemoveRpcClientKey(const std::string& path, const std::string& which, std::string* why);

/// A program's own key pair, as ZeroMQ takes it.
struct SRpcClientKey {
    char publicKey[kRpcKeyText + 1];
    char secretKey[kRpcKeyText + 1];
};
/// Reads the own key at `path`; `why` for Missing and Unusable.
RpcSecretState LoadRpcClientKey(const std::string& path, SRpcClientKey* key, std::string* why);
/// Reads it, or makes it when there is none (Made). Two programs making it at once end with the
/// same one.
RpcSecretState LoadOrMakeRpcClientKey(const std::string& path, const std::string& program, SRpcClientKey* key,
                                      std::string* why);

/// The server's public key as a client finds it: from the public key file beside the secret,
/// which the server writes when it starts (so that a secret renewed meanwhile is not taken for
/// the running server's), else from the secret. Read, Missing or Unusable with `why`.
RpcSecretState LoadRpcServerKey(const std::string& secretPath, char serverPublic[kRpcKeyText + 1], std::string* why);
/// Writes the public key file beside the secret when it is missing or says another key.
bool WriteRpcServerKey(const std::string& secretPath, const SRpcKeys& keys, std::string* why);

/// What a client speaks with.
struct SRpcCredentials {
    enum Kind : u8 {
        None,    ///< no key: without a mechanism (only a server that has no secret takes that)
        Shared,  ///< the key all holders of the secret share
        Own,     ///< the program's own key
    } kind = None;
    char serverPublic[kRpcKeyText + 1] = {};
    char publicKey[kRpcKeyText + 1] = {};
    char secretKey[kRpcKeyText + 1] = {};
    std::string keyFile;  ///< the own key's file (Own)
};
/// The credentials of a client whose secret is at `secretPath` and whose own key is at `keyPath`:
/// - its own key when the file exists (with the server's key from the secret or the file beside it);
/// - else, where the engine's list of allowed keys lies beside the secret (this is the engine's
///   machine), a new own key, which it adds to the list;
/// - else the key the secret's holders share; else none.
/// `why` says what was wrong where a key could not be used (empty when nothing was).
SRpcCredentials RpcClientCredentials(const std::string& secretPath, const std::string& keyPath, std::string* why);

/// Sets the CURVE options of a client socket (the server's public key, the clients' pair);
/// false when ZeroMQ refuses one.
bool ApplyRpcClientKeys(void* socket, const SRpcKeys& keys);
bool ApplyRpcCredentials(void* socket, const SRpcCredentials& credentials);
/// Sets the CURVE options of the server's socket (its secret key, the server role).
bool ApplyRpcServerKeys(void* socket, const SRpcKeys& keys);
