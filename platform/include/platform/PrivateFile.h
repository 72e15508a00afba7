#pragma once
// Small files and folders that belong to the user alone: a secret that only this user may read
// (made once, never replaced, never readable by anyone else on the way), the user's configuration
// folder, and scratch folders that no other user can enter.
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

/// The user's configuration folder: $XDG_CONFIG_HOME when it is an absolute path, else
/// $HOME/.config; "" when neither says.
std::string UserConfigDirectory();

/// What reading a private file found.
enum class PrivateFileState : uint8_t {
    Read,     ///< read: a regular file of this user that nobody else may read or write
    Missing,  ///< there is no file (or folder) of that name
    Unsafe,   ///< it exists but is not private (another owner, group or other permissions, not a regular file)
    Failed,   ///< it could not be read, or is longer than allowed
};

/// Reads the private file at `path` (at most `maxBytes`) into `content`; `why` says what was
/// wrong for every result but Read.
PrivateFileState ReadPrivateFile(const std::string& path, size_t maxBytes, std::string* content, std::string* why);

/// Makes the file at `path` holding `content`, readable and writable by this user alone (0600),
/// and the folders that lead to it when missing (0700). The file appears under its name only
/// whole, and an existing file is never replaced: false with `*exists` true when there was one
/// (another process may have made it just now). False with `why` on any other failure.
bool CreatePrivateFile(const std::string& path, const std::string& content, bool* exists, std::string* why);

/// Puts `content` in place of the private file at `path` (made when missing, with its folders),
/// readable and writable by this user alone: a reader sees the old content or the new, never a
/// part. False with `why` when it cannot be written, or when the file there is not private.
bool ReplacePrivateFile(const std::string& path, const std::string& content, std::string* why);

/// Adds `text` at the end of the private file at `path` in one write (made when missing, with
/// its folders, starting with `header`). False with `why` when the file is not private or cannot
/// be written.
bool AppendPrivateFile(const std::string& path, const std::string& header, const std::string& text, std::string* why);

/// What tells whether a file has changed: its identity, size and time of change (all 0 for a
/// file that does not exist).
struct SFileStamp {
    uint64_t device = 0, inode = 0, size = 0, changedNs = 0;
    bool operator==(const SFileStamp&) const = default;
};
SFileStamp FileStampOf(const std::string& path);

/// A new folder under the temporary folder ($TMPDIR, else /tmp) that only this user can enter
/// (0700), named "<prefix>-XXXXXX"; "" with `why` on failure.
std::string MakePrivateTempDirectory(const char* prefix, std::string* why);

/// Removes a folder made by MakePrivateTempDirectory and the plain entries inside it.
void RemovePrivateTempDirectory(const std::string& path);

/// Raises this process's soft limit of open descriptors to its hard limit (once it is raised,
/// later calls change nothing); the soft limit afterwards.
uint64_t RaiseOpenFileLimit();

/// The process's soft limit of open descriptors.
uint64_t OpenFileLimit();

}  // namespace platform
