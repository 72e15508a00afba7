#pragma once
// Portable float maps: one grey channel of little-endian floats, bottom row first.
#include "filters/RetinaImage.h"

#include <string>

/// Writes `map` (width x height, one channel) to `path`; false with `*error` set on failure.
bool WritePfm(const std::string& path, const CImg<float>& map, std::string* error);
