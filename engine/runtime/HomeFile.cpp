#include "runtime/HomeFile.h"

#include "varnel/VarnelLog.h"

#include <cerrno>
#include <cstring>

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
        errno = ENAMETOOLONG;
        return nullptr;
    }
    return fopen(joined, mode);
}

const char* HomeDirectoryPath() { return g_homePath; }

void CurrentHomeDirectory(SHomeDirectory* home) {
    static_assert(sizeof home->path == sizeof g_homePath);
    strcpy(home->path, g_homePath);
    home->enabled = g_homePath[0] != 0;
}

bool JoinHomePath(const SHomeDirectory* home, const char* name, char* out, size_t size) {
    if (!name || !out || !size) return false;
    int n = (home && home->enabled) ? snprintf(out, size, "%s/%s", home->path, name) : snprintf(out, size, "%s", name);
    return n >= 0 && size_t(n) < size;
}
