/*
 * Resolves data file names against an optional home directory and describes paths for messages.
 * SetHomeDirectory stores the path both in the caller's struct and in a process-wide copy, from
 * which CurrentHomeDirectory can fill another struct later. The process-wide copy has no lock of
 * its own, so set it before other threads read it.
 */
#include "runtime/HomeFile.h"

#include "varnel/VarnelLog.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace {
char g_homePath[260];
}

SHomeDirectory* SetHomeDirectory(SHomeDirectory* home, const char* path) {
    if (!home) return nullptr;
    if (!path) {
        home->enabled = 0;
        return home;
    }
    // A path that does not fit would be cut silently and open the wrong files: refuse it.
    if (strlen(path) >= sizeof home->path) {
        LogMessage(LogError, 0, "Home directory path is too long (%zu characters, at most %zu): %.64s...",
                   strlen(path), sizeof home->path - 1, path);
        return nullptr;
    }
    strcpy(home->path, path);
    strcpy(g_homePath, path);
    home->enabled = 1;
    return home;
}

FILE* OpenHomeFile(const SHomeDirectory* home, const char* name, const char* mode) {
    if (!name || !mode) return nullptr;
    if (!home || !home->enabled) return fopen(name, mode);
    char joined[kMaxHomeJoinedPath + 1];
    int n = snprintf(joined, sizeof joined, "%s/%s", home->path, name);
    if (n < 0 || size_t(n) >= sizeof joined) {
        // fopen is not reached here, so errno is set by hand for callers that report the reason.
        errno = ENAMETOOLONG;
        return nullptr;
    }
    return fopen(joined, mode);
}

const char* HomeDirectoryPath() { return g_homePath; }

void CurrentHomeDirectory(SHomeDirectory* home) {
    // Equal sizes guarantee that the unchecked strcpy below fits.
    static_assert(sizeof home->path == sizeof g_homePath);
    strcpy(home->path, g_homePath);
    home->enabled = g_homePath[0] != 0;
}

bool JoinHomePath(const SHomeDirectory* home, const char* name, char* out, size_t size) {
    if (!name || !out || !size) return false;
    int n = (home && home->enabled) ? snprintf(out, size, "%s/%s", home->path, name) : snprintf(out, size, "%s", name);
    // snprintf returns the length the full text needs without its terminator, so 7 characters fit
    // a size of 8 and 8 characters do not.
    return n >= 0 && size_t(n) < size;
}

std::string FullPath(const std::string& path) {
    std::error_code error;
    std::filesystem::path full = std::filesystem::absolute(path, error);
    if (error) return path;
    // Normalising can leave a trailing slash, as "/data/x/.." gives "/data/"; the loop trims it to
    // "/data" but keeps a lone "/".
    std::string text = full.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

HomeFolderState CheckHomeFolder(const char* path, std::string* why) {
    const std::string full = FullPath(path ? path : "");
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(full, error);
    HomeFolderState state = HomeFolderState::Usable;
    const char* what = "";
    if (!std::filesystem::exists(status)) {
        state = HomeFolderState::Missing, what = "does not exist";
    } else if (!std::filesystem::is_directory(status)) {
        // The order matters: is_empty also accepts a regular file of zero length, so anything that
        // is not a folder must be sorted out first.
        state = HomeFolderState::NotAFolder, what = "is not a folder";
    } else if (std::filesystem::is_empty(full, error) && !error) {
        state = HomeFolderState::Empty, what = "is empty";
    }
    if (why && state != HomeFolderState::Usable) *why = "the home folder " + full + " " + what;
    return state;
}

std::string HomeFullPath(const SHomeDirectory* home, const char* name) {
    char joined[kMaxHomeJoinedPath + 1];
    // When the join fails, the bare name is made absolute instead, so a message still names the
    // file.
    return FullPath(JoinHomePath(home, name, joined, sizeof joined) ? joined : name);
}
