#pragma once
// The keys the request/reply server lets in: the one all holders of the secret share, and the
// clients' own keys in the list beside the secret (RpcSecret.h). The server asks it for every
// handshake (its ZAP handler) and for every request (is the key still let in, which client is
// it); the door's thread reads the list again whenever the file has changed, so that taking a
// line out shuts that client out at once. A list that can no longer be used lets in none of its
// keys (fail closed) until it can.
#include "varnel/RpcSecret.h"

#include "platform/PrivateFile.h"

#include <mutex>
#include <string>
#include <vector>

/// The user id the server gives the holders of the shared key (the own keys go by their text).
inline constexpr const char* kRpcSharedUserId = "shared";

/// FNV-1a of `size` bytes: the numbers the server knows peers and clients by.
u64 RpcFnv1a(const void* data, size_t size);

class CRpcClientList {
public:
    /// The list at `path`; `shared` is the secret's shared public key (null: none).
    CRpcClientList(const std::string& path, const u8* shared);

    /// Reads the list: false with `why` when the file cannot be used (others may read or write
    /// it, it is another user's). Lines without a key are logged and left out.
    bool Load(std::string* why);
    /// Reads the list again when its file has changed (at most every `everyNs`): the client
    /// numbers of the keys that are no longer on it.
    std::vector<u64> ReloadIfChanged(u64 now, u64 everyNs);

    /// Whether `key` (32 bytes) is let in, and the user id its connection is given.
    bool Allows(const u8* key, std::string* userId) const;
    /// Whether the connections of `userId` are still let in; the client's number and name.
    bool Lookup(const std::string& userId, u64* client, std::string* name) const;
    /// Keys on the list now (the shared one not counted).
    size_t Size() const;
    const std::string& Path() const { return path; }

    /// The number of the client that `userId` stands for (never 0).
    static u64 ClientNumber(const std::string& userId);

private:
    const std::string path;
    bool haveShared = false;
    u8 shared[32] = {};
    mutable std::mutex lock;
    std::vector<SRpcAllowedKey> keys;
    platform::SFileStamp stamp;
    u64 checkedAt = 0;
    bool usable = true;  ///< the file could be read the last time it was
};
