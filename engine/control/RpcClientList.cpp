/*
 * Decides which public keys may connect and which client each connection belongs to, using one
 * optional shared key and a list read from a file. Allows turns a key into a user id, and Lookup
 * later turns that id into a client number and name. Reloading swaps the list under the mutex
 * these readers take, whereas the shared key is fixed at construction and is compared without it.
 */
#include "control/RpcClientList.h"

#include "varnel/VarnelLog.h"

#include <algorithm>
#include <cstring>

CRpcClientList::CRpcClientList(const std::string& file, const u8* sharedKey) : path(file) {
    if (sharedKey) {
        haveShared = true;
        memcpy(shared, sharedKey, sizeof shared);
    }
}

// Multiplication wraps modulo 2^64, as the hash intends; empty input returns the starting value.
u64 RpcFnv1a(const void* data, size_t size) {
    u64 hash = 14695981039346656037ull;
    for (size_t i = 0; i < size; ++i) hash = (hash ^ static_cast<const u8*>(data)[i]) * 1099511628211ull;
    return hash;
}

// Setting the lowest bit keeps the number from being 0, which the peer guard uses for a connection
// without a client: a hash of 6 becomes 7.
u64 CRpcClientList::ClientNumber(const std::string& userId) { return RpcFnv1a(userId.data(), userId.size()) | 1; }

bool CRpcClientList::Load(std::string* why) {
    std::vector<SRpcAllowedKey> read;
    std::vector<std::string> skipped;
    // The stamp is taken before the read, so a change made during it still differs from the stored
    // stamp and causes another read at a later check.
    const platform::SFileStamp now = platform::FileStampOf(path);
    const RpcSecretState state = ReadRpcAllowedKeys(path, &read, why, &skipped);
    for (const std::string& line : skipped) LogMessage(LogWarning, 0, "RPC Server: %s; it is left out.", line.c_str());
    std::lock_guard<std::mutex> hold(lock);
    stamp = now;
    usable = state != RpcSecretState::Unusable;
    // An unusable file empties the list, leaving only the shared key able to get in.
    keys = usable ? std::move(read) : std::vector<SRpcAllowedKey>{};
    return usable;
}

std::vector<u64> CRpcClientList::ReloadIfChanged(u64 now, u64 everyNs) {
    std::vector<SRpcAllowedKey> before;
    bool wasUsable = true;
    {
        std::lock_guard<std::mutex> hold(lock);
        // A checkedAt of 0 means no check has run yet, so the first call is not held back by the
        // interval.
        if (now - checkedAt < everyNs && checkedAt != 0) return {};
        checkedAt = now;
        if (platform::FileStampOf(path) == stamp) return {};
        // The old state is copied out because Load replaces it and takes this same non-recursive
        // mutex, which must be released first.
        before = keys;
        wasUsable = usable;
    }
    std::string why;
    if (!Load(&why)) {
        // Logged only when the list turns unusable, not again at each later failed reload.
        if (wasUsable) {
            LogMessage(LogError, 0,
                       "RPC Server lets in none of the keys of its list of clients: %s. Make it its owner's alone "
                       "(chmod 600 %s).",
                       why.c_str(), path.c_str());
        }
    } else if (!wasUsable) {
        LogMessage(LogNormal, 0, "RPC Server lets in the keys of %s again.", path.c_str());
    }
    std::vector<u64> gone;
    std::lock_guard<std::mutex> hold(lock);
    for (const SRpcAllowedKey& was : before) {
        // Entries are matched by key bytes, so a renamed client stays. After a failed load the
        // list is empty and every earlier key is reported gone.
        const bool kept = std::any_of(keys.begin(), keys.end(), [&](const SRpcAllowedKey& k) {
            return memcmp(k.key, was.key, sizeof k.key) == 0;
        });
        if (kept) continue;
        gone.push_back(ClientNumber(was.text));
        LogMessage(LogNormal, 0, "RPC Server: %s (%s) is no longer on %s: it is shut out.", was.name.c_str(), was.text,
                   path.c_str());
    }
    return gone;
}

bool CRpcClientList::Allows(const u8* key, std::string* userId) const {
    if (haveShared && memcmp(key, shared, sizeof shared) == 0) {
        *userId = kRpcSharedUserId;
        return true;
    }
    std::lock_guard<std::mutex> hold(lock);
    for (const SRpcAllowedKey& k : keys) {
        if (memcmp(k.key, key, sizeof k.key) != 0) continue;
        *userId = k.text;
        return true;
    }
    return false;
}

// The client number is set even when the result is false; the name then falls back to the user id.
bool CRpcClientList::Lookup(const std::string& userId, u64* client, std::string* name) const {
    *client = ClientNumber(userId);
    if (haveShared && userId == kRpcSharedUserId) {
        *name = "the holders of the secret";
        return true;
    }
    std::lock_guard<std::mutex> hold(lock);
    for (const SRpcAllowedKey& k : keys) {
        if (userId != k.text) continue;
        *name = k.name;
        return true;
    }
    *name = userId;
    return false;
}

size_t CRpcClientList::Size() const {
    std::lock_guard<std::mutex> hold(lock);
    return keys.size();
}
