#pragma once
// How often a text holds a part (log lines, reports, files written by a run).
#include <cstddef>
#include <string>

/// Number of places where `part` starts in `text`, overlapping ones included.
inline size_t Occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}
