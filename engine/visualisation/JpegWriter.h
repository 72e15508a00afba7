#pragma once
// One captured frame as a JPEG file.
#include "varnel/VarnelTypes.h"

#include <string>

/// Writes width x height BGRA pixels, stored with the bottom row first (as OpenGL reads a
/// framebuffer back), upright as a JPEG file at `path` with `quality` (0 to 255, handed to the
/// encoder unchanged; it takes 1 to 100). False, with the reason in `error`, when the file cannot
/// be made or written; a partly written file is removed.
bool WriteJpegFrame(const char* path, const u8* bgra, u32 width, u32 height, u32 quality, std::string* error);
