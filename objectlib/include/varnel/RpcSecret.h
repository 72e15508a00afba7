#pragma once
// The request/reply secret: one file of the user's, readable by the user alone, that lets a
// program in. The engine makes it the first time its server starts; the clients (the API, and so
// the RPC tools) read it the same way. It holds two random Curve25519 secret keys, the server's
// and the clients', from which both sides derive the public keys: the server proves itself with
// its key, and lets in only a client that proves it holds the clients' key (the ZeroMQ CURVE
// mechanism, which also encrypts every message, so the secret never crosses the wire).
//
// Whoever holds the file may steer the simulations of its user: a program on another machine
// is let in by giving it a copy of the file (kept at mode 0600 there too).
#include "varnel/VarnelTypes.h"

#include <string>

/// The environment variable that names the secret's file instead of the usual place.
inline constexpr const char* kRpcSecretVariable = "BRENMOOR_RPC_SECRET";
/// The secret's file below the user's configuration folder (~/.config).
inline constexpr const char* kRpcSecretFile = "brenmoor/rpc.secret";
/// The ZAP domain the server's socket asks its own handler about.
inline constexpr const char* kRpcZapDomain = "brenmoor";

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

/// The secret file's text for 64 bytes of key material (the two secret keys).
std::string RpcSecretText(const u8 material[64]);

/// Sets the CURVE options of a client socket (the server's public key, the clients' pair);
/// false when ZeroMQ refuses one.
bool ApplyRpcClientKeys(void* socket, const SRpcKeys& keys);
/// Sets the CURVE options of the server's socket (its secret key, the server role).
bool ApplyRpcServerKeys(void* socket, const SRpcKeys& keys);
