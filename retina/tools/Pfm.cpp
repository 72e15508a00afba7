/*
 * Saves a float map as a short text header followed by raw rows, and folds any failure after
 * opening into one message.
 */
#include "Pfm.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

bool WritePfm(const std::string& path, const CImg<float>& map, std::string* error) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    // A negative scale marks little-endian values, the byte order of this machine.
    bool ok = std::fprintf(f, "Pf\n%d %d\n-1.0\n", map.width(), map.height()) > 0;
    for (int y = map.height() - 1; ok && y >= 0; --y)
        ok = std::fwrite(map.data(0, y), sizeof(float), size_t(map.width()), f) == size_t(map.width());
    // Buffered data may reach the disk only here, so closing can fail although each fwrite
    // succeeded.
    if (std::fclose(f) != 0) ok = false;
    if (!ok) *error = path + ": could not be written";
    return ok;
}
