/*
 * Makes, stores, reads and applies the CURVE keys of the request/reply sockets, kept as Z85 text
 * in files. The 64 random bytes of the secret file give the server's key pair and one pair shared
 * by clients; a program can instead have a key file of its own, whose public key stands in the
 * list of allowed clients. LoadOrMakeRpcKeys, WriteRpcServerKey and ApplyRpcServerKeys serve the
 * server's side. On the client's side RpcClientCredentials chooses between the own and the shared
 * key, and ApplyRpcCredentials puts the choice on a socket.
 */
#include "varnel/RpcSecret.h"

#include "platform/Module.h"
#include "platform/PrivateFile.h"
#include "platform/Random.h"
#include "platform/SysInfo.h"

#include <zmq.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

/// Bytes of key material: the server's and the clients' secret keys.
constexpr size_t kMaterialBytes = 64;
/// Z85 characters of the material.
constexpr size_t kMaterialText = kMaterialBytes * 5 / 4;
/// Longer than any secret file can be.
constexpr size_t kMaxFileBytes = 4096;

constexpr const char kFileHeader[] =
    "# Brenmoor request/reply secret. Whoever holds this file may steer this user's simulations:\n"
    "# keep it readable by its owner alone (mode 600). Copy it, so kept, to let a program on another\n"
    "# machine in.\n";

/// Longer than any list of allowed keys should be (some 10,000 lines).
constexpr size_t kMaxListBytes = 1 << 20;

constexpr const char kListHeader[] =
    "# Brenmoor request/reply clients: the public keys of the programs the engine lets in, one a line,\n"
    "# each followed by the name of its program. Take a program's line out to shut it out (the engine\n"
    "# reads this file again when it changes); brenmoor-rpc-keys lists, adds and removes them. Programs\n"
    "# of this machine add their own key the first time they reach the engine. Keep the file readable\n"
    "# and writable by its owner alone (mode 600).\n";

constexpr const char kServerKeyHeader[] =
    "# Brenmoor request/reply server key (public): a program on another machine that has its own key\n"
    "# in the engine's list needs a copy of this file beside its key (or named by BRENMOOR_RPC_SECRET\n"
    "# with .server for .secret). Renewing the secret changes it.\n";

/// Whether `text` is `length` characters of Z85.
bool IsZ85(const std::string& text, size_t length) {
    static constexpr const char kAlphabet[] =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
    // Z85 turns four bytes into five characters, so a length that is no multiple of 5 cannot be
    // decoded.
    return text.size() == length && length % 5 == 0 && text.find_first_not_of(kAlphabet) == std::string::npos;
}

/// Whether a line (trimmed) of a key file is a comment. No key's text begins with '#': the first
/// Z85 letter of four bytes is at most the 83rd of the 85.
bool IsComment(const std::string& line) { return !line.empty() && line[0] == '#'; }

/// A text's lines, each trimmed of blanks at both ends.
std::vector<std::string> TrimmedLines(const std::string& text) {
    // Empty lines are kept as "", so that a caller can count line numbers. A final newline adds no
    // line: "a\n" gives one line, "a\n\nb" gives three.
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        const size_t first = line.find_first_not_of(" \t");
        lines.push_back(first == std::string::npos ? "" : line.substr(first));
    }
    return lines;
}

/// The first line of a key file's text that is neither empty nor a comment ("" for none).
std::string FirstLine(const std::string& text) {
    for (const std::string& line : TrimmedLines(text))
        if (!line.empty() && !IsComment(line)) return line;
    return "";
}

/// Whether `text` is a key of 40 Z85 characters (its 32 bytes in `key` when given).
bool IsKeyText(const std::string& text, u8* key = nullptr) {
    u8 bytes[32];
    // The exact length comes first, as 40 characters fill the 32 bytes. The decoder's answer
    // counts too: five characters can spell 85^5 = 4437053125 values, more than four bytes can
    // hold. `key` is written only on success.
    if (!IsZ85(text, kRpcKeyText) || !zmq_z85_decode(bytes, text.c_str())) return false;
    if (key) memcpy(key, bytes, 32);
    return true;
}

/// The part of a path before its last '/' ("." for none), and the file's name without ".secret".
std::string FolderOf(const std::string& path) {
    // "/a/b" gives "/a", "/b" gives "/", and "b" gives ".".
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}
std::string BesideSecret(const std::string& secretPath, const char* extension) {
    // Only a final ".secret" is replaced: "/a/rpc.secret" with ".clients" gives "/a/rpc.clients",
    // while "/a/key" gives "/a/key.clients". A dot before the last slash belongs to a folder and
    // is left alone.
    std::string stem = secretPath;
    const size_t slash = stem.rfind('/');
    const size_t dot = stem.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash) && stem.substr(dot) == ".secret")
        stem.resize(dot);
    return stem + extension;
}

/// The keys of 64 bytes of material; false when ZeroMQ cannot derive them (no CURVE support).
bool KeysOf(const u8 material[kMaterialBytes], SRpcKeys* keys) {
    // The first half of the material is the server's secret key and the second half the clients'.
    // The public keys are derived from them and so need no place in the file.
    if (!zmq_z85_encode(keys->serverSecret, material, 32) || !zmq_z85_encode(keys->clientSecret, material + 32, 32))
        return false;
    return zmq_curve_public(keys->serverPublic, keys->serverSecret) == 0 &&
           zmq_curve_public(keys->clientPublic, keys->clientSecret) == 0;
}

/// The keys a file's text holds: the first line that is neither empty nor a comment.
bool ParseSecret(const std::string& text, SRpcKeys* keys, std::string* why) {
    const std::string line = FirstLine(text);
    if (line.empty()) {
        *why = "it holds no key";
        return false;
    }
    u8 material[kMaterialBytes];
    if (!IsZ85(line, kMaterialText) || !zmq_z85_decode(material, line.c_str())) {
        *why = "it holds no key of 80 Z85 characters";
        return false;
    }
    if (!KeysOf(material, keys)) {
        *why = "ZeroMQ derives no CURVE keys here (built without CURVE?)";
        return false;
    }
    return true;
}

}  // namespace

// The environment variable wins, and an empty value counts as unset. The result is "" when there
// is no configuration folder either, which LoadRpcKeys reports as Missing.
std::string RpcSecretPath() {
    const char* named = getenv(kRpcSecretVariable);
    if (named && named[0]) return named;
    const std::string config = platform::UserConfigDirectory();
    return config.empty() ? "" : config + "/" + kRpcSecretFile;
}

RpcSecretState LoadRpcKeys(const std::string& path, SRpcKeys* keys, std::string* why) {
    // Cleared first, so that a result other than Read leaves no keys behind.
    memset(keys, 0, sizeof *keys);
    if (path.empty()) {
        *why = "neither " + std::string(kRpcSecretVariable) + " nor HOME says where it is";
        return RpcSecretState::Missing;
    }
    std::string text;
    switch (platform::ReadPrivateFile(path, kMaxFileBytes, &text, why)) {
        case platform::PrivateFileState::Read: break;
        case platform::PrivateFileState::Missing: return RpcSecretState::Missing;
        default: return RpcSecretState::Unusable;
    }
    std::string problem;
    if (!ParseSecret(text, keys, &problem)) {
        *why = path + ": " + problem;
        // ParseSecret may have filled in some of the keys before it failed.
        memset(keys, 0, sizeof *keys);
        return RpcSecretState::Unusable;
    }
    return RpcSecretState::Read;
}

// Chooses the advice by path, then by state, then by the wording of `why`. The empty path is dealt
// with first because the later texts name the file or its state.
std::string RpcSecretRemedy(const std::string& path, RpcSecretState state, const std::string& why) {
    const std::string renew = " (every copy of the old one is then shut out; holders need a copy of the new one)";
    if (path.empty()) {
        return std::string("Set ") + kRpcSecretVariable +
               " to a file in a folder this user may write: the server makes it there, mode 600.";
    }
    if (state == RpcSecretState::Missing) {
        return "The server cannot make it there: set " + std::string(kRpcSecretVariable) +
               " to a file in a folder this user may write (it is made there, mode 600, its folders 700).";
    }
    // This phrase and the two searched for below must match the wording that reading the file puts
    // in `why`; when none is found, the general advice at the end is given.
    if (why.find("may be read or written by others") != std::string::npos) {
        return "Make it its owner's alone: chmod 600 " + path +
               "; if others may have copied it meanwhile, renew it with brenmoor-rpc-keys renew" + renew + ".";
    }
    if (why.find("belongs to another user") != std::string::npos) {
        return "It must belong to the user the engine runs as, with mode 600: remove " + path +
               " and the next start makes a new one" + renew + ".";
    }
    if (why.find("not a regular file") != std::string::npos) {
        return "Remove " + path + ": the next start makes a new secret there (mode 600)" + renew + ".";
    }
    return "Remove " + path + ", or renew it with brenmoor-rpc-keys renew: a new secret is made (mode 600)" + renew + ".";
}

// Gives the complete text of a secret file, or "" when encoding fails, which the callers treat as
// a failure to make a secret.
std::string RpcSecretText(const u8 material[64]) {
    char text[kMaterialText + 1];
    if (!zmq_z85_encode(text, material, kMaterialBytes)) return "";
    return std::string(kFileHeader) + text + "\n";
}

RpcSecretState LoadOrMakeRpcKeys(const std::string& path, SRpcKeys* keys, std::string* why) {
    const RpcSecretState found = LoadRpcKeys(path, keys, why);
    // Only a missing file leads to a new secret. An unusable one is reported and left in place,
    // since replacing it would shut out the holders of its copies.
    if (found != RpcSecretState::Missing || path.empty()) return found;
    u8 material[kMaterialBytes];
    if (platform::CryptoRandom(material, sizeof material) != 0) {
        *why = "the system's random source gave nothing";
        return RpcSecretState::Missing;
    }
    const std::string text = RpcSecretText(material);
    memset(material, 0, sizeof material);
    bool exists = false;
    if (text.empty() || !platform::CreatePrivateFile(path, text, &exists, why)) {
        // Made by another program just now: that one is the secret.
        if (exists) return LoadRpcKeys(path, keys, why);
        return RpcSecretState::Missing;
    }
    // Read back from the file, so the keys returned are those that other programs will find there.
    // Made instead of Read tells the caller that the secret is new.
    const RpcSecretState made = LoadRpcKeys(path, keys, why);
    return made == RpcSecretState::Read ? RpcSecretState::Made : made;
}

// Unlike LoadOrMakeRpcKeys it does not look at the present secret, so it also replaces one that is
// unusable. True means that the new file was written and could be read back.
bool RenewRpcKeys(const std::string& path, SRpcKeys* keys, std::string* why) {
    memset(keys, 0, sizeof *keys);
    if (path.empty()) {
        *why = "neither " + std::string(kRpcSecretVariable) + " nor HOME says where the secret is";
        return false;
    }
    u8 material[kMaterialBytes];
    if (platform::CryptoRandom(material, sizeof material) != 0) {
        *why = "the system's random source gave nothing";
        return false;
    }
    const std::string text = RpcSecretText(material);
    memset(material, 0, sizeof material);
    if (text.empty() || !platform::ReplacePrivateFile(path, text, why)) return false;
    return LoadRpcKeys(path, keys, why) == RpcSecretState::Read;
}

std::string RpcClientsPath(const std::string& secretPath) { return BesideSecret(secretPath, ".clients"); }

std::string RpcServerKeyPath(const std::string& secretPath) { return BesideSecret(secretPath, ".server"); }

// For "/a/rpc.secret" and "viewer" this is "/a/clients/viewer.key". The program's name goes in
// unchanged, so it should be one that IsRpcProgramName accepts.
std::string RpcClientKeyPath(const std::string& secretPath, const std::string& program) {
    return FolderOf(secretPath) + "/clients/" + program + ".key";
}

namespace {

// Compared by ranges, not with isalnum, so the result does not depend on the locale.
bool PlainNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

}  // namespace

bool IsRpcProgramName(const std::string& name) {
    // Refusing a leading dot also rules out "." and "..", which would name folders.
    if (name.empty() || name[0] == '.') return false;
    for (char c : name)
        if (!PlainNameCharacter(c)) return false;
    return true;
}

// Turns the executable's name into one that IsRpcProgramName accepts: "my tool" becomes "my_tool",
// ".x" becomes "program.x", and an empty name becomes "program".
std::string RpcProgramName() {
    std::string name = platform::ExecutableName();
    for (char& c : name)
        if (!PlainNameCharacter(c)) c = '_';
    if (name.empty() || name[0] == '.') name = "program" + name;
    return name;
}

namespace {

/// A line of the list of allowed clients: its key text, and its name (what follows the key and
/// the blanks after it; "" for none).
void SplitListLine(const std::string& line, std::string* key, std::string* name) {
    // "KEY  viewer@desk" is split into "KEY" and "viewer@desk". Without a blank the whole line is
    // the key, because substr takes npos as up to the end.
    const size_t gap = line.find_first_of(" \t");
    *key = line.substr(0, gap);
    const size_t at = gap == std::string::npos ? std::string::npos : line.find_first_not_of(" \t", gap);
    *name = at == std::string::npos ? "" : line.substr(at);
}

}  // namespace

// A line without a proper key is skipped and noted in `skipped` when that is given, so one
// mistyped line does not shut out the other programs. `keys` is emptied first and stays empty when
// the file cannot be read.
RpcSecretState ReadRpcAllowedKeys(const std::string& path, std::vector<SRpcAllowedKey>* keys, std::string* why,
                                  std::vector<std::string>* skipped) {
    keys->clear();
    std::string text;
    switch (platform::ReadPrivateFile(path, kMaxListBytes, &text, why)) {
        case platform::PrivateFileState::Read: break;
        case platform::PrivateFileState::Missing: return RpcSecretState::Missing;
        default: return RpcSecretState::Unusable;
    }
    u32 number = 0;
    for (const std::string& line : TrimmedLines(text)) {
        // Counted before blank lines and comments are passed over, so the number in a message is
        // that of the line in the file.
        ++number;
        if (line.empty() || IsComment(line)) continue;
        SRpcAllowedKey entry{};
        std::string key;
        SplitListLine(line, &key, &entry.name);
        if (!IsKeyText(key, entry.key)) {
            if (skipped) skipped->push_back(path + " line " + std::to_string(number) + " holds no key of 40 Z85 characters");
            continue;
        }
        // The extra byte is the terminating zero.
        memcpy(entry.text, key.c_str(), kRpcKeyText + 1);
        // Gives a nameless key something to be called by.
        if (entry.name.empty()) entry.name = std::string("the key ") + entry.text;
        keys->push_back(std::move(entry));
    }
    return RpcSecretState::Read;
}

bool MakeRpcAllowedKeys(const std::string& path, std::string* why) {
    bool exists = false;
    // A list that is already there counts as success.
    return platform::CreatePrivateFile(path, kListHeader, &exists, why) || exists;
}

bool AllowRpcClientKey(const std::string& path, const std::string& publicText, const std::string& name,
                       std::string* why) {
    if (!IsKeyText(publicText)) {
        *why = "\"" + publicText + "\" is no key of 40 Z85 characters";
        return false;
    }
    // A line break in the name would begin a further line of the list, which would then be read as
    // an entry of its own.
    for (char c : name) {
        if (c == '\n' || c == '\r') {
            *why = "a name is one line";
            return false;
        }
    }
    std::vector<SRpcAllowedKey> keys;
    // A missing list is no obstacle, as the append below is given the header text for it; an
    // unusable list stops here.
    if (ReadRpcAllowedKeys(path, &keys, why) == RpcSecretState::Unusable) return false;
    // A key already listed is not added twice. Its line keeps the name it has, even if another one
    // is given now.
    for (const SRpcAllowedKey& k : keys)
        if (publicText == k.text) return true;
    return platform::AppendPrivateFile(path, kListHeader, publicText + (name.empty() ? "" : " " + name) + "\n", why);
}

// Returns how many lines were taken out: 0 when the list is missing or nothing matched, -1 when it
// could not be read or written.
int RemoveRpcClientKey(const std::string& path, const std::string& which, std::string* why) {
    std::string text;
    switch (platform::ReadPrivateFile(path, kMaxListBytes, &text, why)) {
        case platform::PrivateFileState::Read: break;
        case platform::PrivateFileState::Missing: return 0;
        default: return -1;
    }
    // The text is walked line by line without trimming, so that comments, blank lines and
    // unreadable entries are carried over exactly as they stand.
    std::string kept;
    int removed = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        const bool last = end == std::string::npos;
        if (last) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        // Gives the trimmed line, or "" for a blank or comment line, which then cannot match.
        const std::string first = FirstLine(line + "\n");
        // For a name such as "viewer@desk main" the key itself, the whole name, "viewer" and
        // "viewer@desk" all match, and every matching line is removed.
        std::string key, name;
        SplitListLine(first, &key, &name);
        // A name matches whole, or as the program's part before "@host".
        const bool matches = !first.empty() && IsKeyText(key) &&
                             (key == which || name == which || name.substr(0, name.find('@')) == which ||
                              name.substr(0, name.find(' ')) == which);
        if (matches) {
            ++removed;
            continue;
        }
        kept += line;
        // A last line that had no newline does not gain one.
        if (!last) kept += "\n";
    }
    // With nothing removed the file is not rewritten, so the engine sees no change to read again.
    if (removed == 0) return 0;
    return platform::ReplacePrivateFile(path, kept, why) ? removed : -1;
}

// The file holds only the secret key; the public key is derived from it on loading. As in
// LoadRpcKeys, a result other than Read leaves the structure zeroed.
RpcSecretState LoadRpcClientKey(const std::string& path, SRpcClientKey* key, std::string* why) {
    memset(key, 0, sizeof *key);
    std::string text;
    switch (platform::ReadPrivateFile(path, kMaxFileBytes, &text, why)) {
        case platform::PrivateFileState::Read: break;
        case platform::PrivateFileState::Missing: return RpcSecretState::Missing;
        default: return RpcSecretState::Unusable;
    }
    const std::string line = FirstLine(text);
    if (!IsKeyText(line)) {
        *why = path + ": it holds no key of 40 Z85 characters";
        return RpcSecretState::Unusable;
    }
    memcpy(key->secretKey, line.c_str(), kRpcKeyText + 1);
    if (zmq_curve_public(key->publicKey, key->secretKey) != 0) {
        *why = "ZeroMQ derives no CURVE keys here (built without CURVE?)";
        memset(key, 0, sizeof *key);
        return RpcSecretState::Unusable;
    }
    return RpcSecretState::Read;
}

RpcSecretState LoadOrMakeRpcClientKey(const std::string& path, const std::string& program, SRpcClientKey* key,
                                      std::string* why) {
    const RpcSecretState found = LoadRpcClientKey(path, key, why);
    // Only a missing file leads to a new key: replacing an unusable one would leave the list with
    // a public key that no longer fits. An empty path leaves nowhere to write.
    if (found != RpcSecretState::Missing || path.empty()) return found;
    u8 material[32];
    char secret[kRpcKeyText + 1];
    if (platform::CryptoRandom(material, sizeof material) != 0 || !zmq_z85_encode(secret, material, 32)) {
        *why = "the system's random source gave nothing";
        return RpcSecretState::Missing;
    }
    memset(material, 0, sizeof material);
    const std::string text = "# Brenmoor request/reply key of the program \"" + program +
                             "\": its public key stands in the engine's list of allowed keys (rpc.clients).\n"
                             "# Keep it readable by its owner alone (mode 600).\n" + secret + "\n";
    memset(secret, 0, sizeof secret);
    bool exists = false;
    if (!platform::CreatePrivateFile(path, text, &exists, why)) {
        if (exists) return LoadRpcClientKey(path, key, why);  // made by another instance just now
        return RpcSecretState::Missing;
    }
    // Loading the file again also derives the public key, which the caller needs for the list.
    const RpcSecretState made = LoadRpcClientKey(path, key, why);
    return made == RpcSecretState::Read ? RpcSecretState::Made : made;
}

// Looks for the public key in the file beside the secret first, and derives it from the secret
// only when that file is missing. This lets a program that has just the server's public key and no
// secret reach the engine.
RpcSecretState LoadRpcServerKey(const std::string& secretPath, char serverPublic[kRpcKeyText + 1], std::string* why) {
    memset(serverPublic, 0, kRpcKeyText + 1);
    if (secretPath.empty()) {
        *why = "neither " + std::string(kRpcSecretVariable) + " nor HOME says where the secret is";
        return RpcSecretState::Missing;
    }
    // The key the engine wrote when it started: a secret renewed since is not the engine's until
    // its next start.
    const std::string path = RpcServerKeyPath(secretPath);
    // Kept apart from `why`, because a missing key file is no failure as long as the secret can be
    // read.
    std::string text, fileWhy;
    const platform::PrivateFileState state = platform::ReadPrivateFile(path, kMaxFileBytes, &text, &fileWhy);
    if (state == platform::PrivateFileState::Read) {
        const std::string line = FirstLine(text);
        if (!IsKeyText(line)) {
            *why = path + ": it holds no key of 40 Z85 characters";
            return RpcSecretState::Unusable;
        }
        memcpy(serverPublic, line.c_str(), kRpcKeyText + 1);
        return RpcSecretState::Read;
    }
    // A key file that exists but cannot be used ends the search; the secret is not tried in its
    // place, as it may give a different key.
    if (state != platform::PrivateFileState::Missing) {
        *why = fileWhy;
        return RpcSecretState::Unusable;
    }
    SRpcKeys keys;
    const RpcSecretState secret = LoadRpcKeys(secretPath, &keys, why);
    if (secret == RpcSecretState::Read) {
        memcpy(serverPublic, keys.serverPublic, kRpcKeyText + 1);
        memset(&keys, 0, sizeof keys);
        return RpcSecretState::Read;
    }
    // Replaces the reason given by LoadRpcKeys, so that the message names both files that were
    // looked for.
    if (secret == RpcSecretState::Missing) *why = "neither the server's key " + path + " nor the secret " + secretPath + " is there";
    return secret;
}

bool WriteRpcServerKey(const std::string& secretPath, const SRpcKeys& keys, std::string* why) {
    const std::string path = RpcServerKeyPath(secretPath);
    const std::string text = std::string(kServerKeyHeader) + keys.serverPublic + "\n";
    // A failed read does not matter here: it only means that the file is written anew.
    std::string now, ignored;
    // The whole text is compared, header included, so an unchanged key leaves the file as it is.
    if (platform::ReadPrivateFile(path, kMaxFileBytes, &now, &ignored) == platform::PrivateFileState::Read && now == text)
        return true;
    return platform::ReplacePrivateFile(path, text, why);
}

// The program's own key comes first, then a newly made one on the engine's machine, then the
// shared key. Text in `why` does not by itself mean failure: it may also explain why the shared
// key was chosen, or why a new key could not be put on the list.
SRpcCredentials RpcClientCredentials(const std::string& secretPath, const std::string& keyPath, std::string* why) {
    why->clear();
    SRpcCredentials out;
    SRpcKeys shared;
    std::string secretWhy;
    const RpcSecretState secret = LoadRpcKeys(secretPath, &shared, &secretWhy);
    // Takes the program's own key only when the server's public key is known, since a CURVE client
    // needs both. Otherwise it sets the reason and returns false, leaving the kind and the
    // client's keys untouched.
    auto useOwn = [&](const SRpcClientKey& own, const std::string& file) {
        std::string serverWhy;
        if (LoadRpcServerKey(secretPath, out.serverPublic, &serverWhy) != RpcSecretState::Read) {
            *why = "the server's key is not known (" + serverWhy + ")";
            return false;
        }
        out.kind = SRpcCredentials::Own;
        memcpy(out.publicKey, own.publicKey, sizeof out.publicKey);
        memcpy(out.secretKey, own.secretKey, sizeof out.secretKey);
        out.keyFile = file;
        return true;
    };
    SRpcClientKey own;
    std::string ownWhy;
    const RpcSecretState ownState = keyPath.empty() ? RpcSecretState::Missing : LoadRpcClientKey(keyPath, &own, &ownWhy);
    if (ownState == RpcSecretState::Read) {
        // The shared key is not tried when this fails; `why` then says that the server's key is
        // unknown.
        useOwn(own, keyPath);
    } else if (ownState == RpcSecretState::Unusable) {
        // A key of its own that cannot serve: the program is not let in under another one.
        *why = "the program's own key is not used: " + ownWhy;
    } else {
        // On the engine's machine (its list lies beside a secret this user can read) a program
        // makes its own key and puts it on the list; elsewhere it keeps to the shared key, as a
        // copy of the secret always did.
        const std::string list = RpcClientsPath(secretPath);
        std::vector<SRpcAllowedKey> allowed;
        std::string listWhy;
        // Tested from left to right, so the list is read only when the secret was read and a key
        // path is given. Only the list's being readable counts here; its entries are not looked
        // at.
        const bool engineMachine = secret == RpcSecretState::Read && !keyPath.empty() &&
                                   ReadRpcAllowedKeys(list, &allowed, &listWhy) == RpcSecretState::Read;
        bool made = false;
        if (engineMachine) {
            const std::string program = RpcProgramName();
            // The state is Read instead of Made when another instance created the file since the
            // look above; that instance then adds the key to the list.
            const RpcSecretState state = LoadOrMakeRpcClientKey(keyPath, program, &own, &ownWhy);
            if (state == RpcSecretState::Made) {
                // Added only by the program that made it: a key taken off the list stays off.
                char date[16] = {};
                const time_t now = time(nullptr);
                tm parts{};
                gmtime_r(&now, &parts);
                strftime(date, sizeof date, "%Y-%m-%d", &parts);
                std::string listError;
                // The name has the form program@host, a blank and the day in UTC.
                // RemoveRpcClientKey relies on the '@' and the blank to find it by program or by
                // program and host.
                if (!AllowRpcClientKey(list, own.publicKey, program + "@" + platform::ComputerName(64) + " " + date,
                                       &listError)) {
                    *why = "the program's own key could not be added to " + list + ": " + listError;
                }
            }
            // The key is used even when adding it to the list failed; `why` carries that message.
            made = (state == RpcSecretState::Made || state == RpcSecretState::Read) && useOwn(own, keyPath);
        }
        // Reached when no own key could be put to use: off the engine's machine, when making the
        // key failed, or when the server's key was not found.
        if (!made && secret == RpcSecretState::Read) {
            out.kind = SRpcCredentials::Shared;
            memcpy(out.serverPublic, shared.serverPublic, sizeof out.serverPublic);
            memcpy(out.publicKey, shared.clientPublic, sizeof out.publicKey);
            memcpy(out.secretKey, shared.clientSecret, sizeof out.secretKey);
        } else if (!made && secret == RpcSecretState::Unusable) {
            *why = "the request/reply secret is not used: " + secretWhy;
        }
    }
    memset(&shared, 0, sizeof shared);
    memset(&own, 0, sizeof own);
    return out;
}

// Without credentials the socket is left as it is and that counts as success. Otherwise call this
// before connecting, as ZeroMQ applies CURVE options only to later connections. The length of 40
// tells it that the keys are Z85 text and not 32 raw bytes. After false some of the options may
// already be set.
bool ApplyRpcCredentials(void* socket, const SRpcCredentials& credentials) {
    if (credentials.kind == SRpcCredentials::None) return true;
    return zmq_setsockopt(socket, ZMQ_CURVE_SERVERKEY, credentials.serverPublic, kRpcKeyText) == 0 &&
           zmq_setsockopt(socket, ZMQ_CURVE_PUBLICKEY, credentials.publicKey, kRpcKeyText) == 0 &&
           zmq_setsockopt(socket, ZMQ_CURVE_SECRETKEY, credentials.secretKey, kRpcKeyText) == 0;
}

// Uses the pair shared by all holders of the secret; ApplyRpcCredentials also serves a program's
// own key.
bool ApplyRpcClientKeys(void* socket, const SRpcKeys& keys) {
    return zmq_setsockopt(socket, ZMQ_CURVE_SERVERKEY, keys.serverPublic, 40) == 0 &&
           zmq_setsockopt(socket, ZMQ_CURVE_PUBLICKEY, keys.clientPublic, 40) == 0 &&
           zmq_setsockopt(socket, ZMQ_CURVE_SECRETKEY, keys.clientSecret, 40) == 0;
}

// Must run before the socket is bound. The server sets no public key, as ZeroMQ needs only its
// secret key; the clients bring the server's public key themselves.
bool ApplyRpcServerKeys(void* socket, const SRpcKeys& keys) {
    const int server = 1;
    return zmq_setsockopt(socket, ZMQ_CURVE_SERVER, &server, sizeof server) == 0 &&
           zmq_setsockopt(socket, ZMQ_CURVE_SECRETKEY, keys.serverSecret, 40) == 0;
}
