#pragma once
// The optional home directory from which the engine opens its data files.
#include "varnel/VarnelTypes.h"

#include <cstdio>
#include <string>

struct SHomeDirectory {
    char path[260];  ///< the directory, at most 259 characters
    u8 enabled;      ///< 1 when files open relative to `path`
};

/// Longest joined path (directory, separator, name).
inline constexpr size_t kMaxHomeJoinedPath = 527;

/// With a path: copies it into `home` and the process-wide copy and enables it; with null:
/// disables it. A path that does not fit is refused (logged, `home` unchanged): returns null.
SHomeDirectory* SetHomeDirectory(SHomeDirectory* home, const char* path);

/// Opens "<path>/<name>" when the home directory is enabled, else `name` itself; mode as fopen.
/// Null when the file cannot be opened or the joined path is too long.
FILE* OpenHomeFile(const SHomeDirectory* home, const char* name, const char* mode);

/// Writes into `out` (capacity `size`) the path that OpenHomeFile would open for `name`; false
/// when it does not fit.
bool JoinHomePath(const SHomeDirectory* home, const char* name, char* out, size_t size);

/// The process-wide copy of the home path ("" when none was set).
const char* HomeDirectoryPath();

/// Fills `home` from the process-wide copy of the home path: enabled when one was set. (Not
/// SetHomeDirectory with HomeDirectoryPath(): that would copy the process-wide path onto itself.)
void CurrentHomeDirectory(SHomeDirectory* home);

/// What a folder named as the home of the engine's data files is.
enum class HomeFolderState : u32 {
    Usable = 0,      ///< a folder with something in it
    Missing = 1,     ///< nothing by that name
    NotAFolder = 2,  ///< a file (or another thing that is not a folder)
    Empty = 3,       ///< a folder with nothing in it: the data files cannot be there
};

/// Looks at the folder `path` (relative to the current folder unless absolute). For every state
/// but Usable, `why` (when given) gets the sentence that says so and names the folder by its full
/// path, e.g. "the home folder /data/brenmoor does not exist".
HomeFolderState CheckHomeFolder(const char* path, std::string* why);

/// `path` as a full path, for messages that say where a file was looked for: a relative path is
/// taken from the current folder, and "." and ".." parts are resolved in the text.
std::string FullPath(const std::string& path);

/// The full path of `name` as OpenHomeFile opens it below `home` (FullPath of the joined path).
std::string HomeFullPath(const SHomeDirectory* home, const char* name);
