#include "visualisation/JpegWriter.h"

#include <csetjmp>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

namespace {

// The library's default error handler ends the process; this one returns to the writer.
struct SJpegErrorManager {
    jpeg_error_mgr base;
    jmp_buf back;
    char message[JMSG_LENGTH_MAX];
};

void OnJpegError(j_common_ptr info) {
    SJpegErrorManager* manager = reinterpret_cast<SJpegErrorManager*>(info->err);
    (*info->err->format_message)(info, manager->message);
    longjmp(manager->back, 1);
}

// Compresses the frame into `file`; the library's message on failure. Kept free of objects with
// destructors, since a library error leaves it by a long jump.
const char* Compress(FILE* file, const u8* bgra, u32 width, u32 height, u32 quality, SJpegErrorManager* errors) {
    jpeg_compress_struct info;
    info.err = jpeg_std_error(&errors->base);
    errors->base.error_exit = OnJpegError;
    if (setjmp(errors->back)) {
        jpeg_destroy_compress(&info);
        return errors->message;
    }
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, file);
    info.image_width = width;
    info.image_height = height;
    info.input_components = 4;
    info.in_color_space = JCS_EXT_BGRA;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, int(quality), TRUE);
    jpeg_start_compress(&info, TRUE);
    // The read-back holds the bottom row first: the rows go out in reverse to stand upright.
    while (info.next_scanline < height) {
        JSAMPROW row = const_cast<JSAMPROW>(bgra + size_t(height - 1 - info.next_scanline) * width * 4);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return nullptr;
}

}  // namespace

bool WriteJpegFrame(const char* path, const u8* bgra, u32 width, u32 height, u32 quality, std::string* error) {
    FILE* file = fopen(path, "wb");
    if (!file) {
        if (error) *error = std::string("Unable to create ") + path + ": " + strerror(errno);
        return false;
    }
    SJpegErrorManager errors{};
    const char* failure = Compress(file, bgra, width, height, quality, &errors);
    int writeError = ferror(file) ? EIO : 0;
    if (fclose(file) != 0 && !writeError) writeError = errno;
    if (!failure && !writeError) return true;
    if (error) *error = std::string("Unable to write ") + path + ": " + (failure ? failure : strerror(writeError));
    remove(path);
    return false;
}
