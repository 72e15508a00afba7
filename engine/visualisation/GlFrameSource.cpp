/*
 * Copies the frame just drawn from OpenGL into the caller's buffer. It saves the context's pack
 * settings, sets its own, reads from the buffer being drawn into, and puts the settings back
 * whether or not the read succeeded.
 */
#include "visualisation/GlFrameSource.h"

#include "varnel/VarnelLog.h"

#include <GL/gl.h>

bool CGlFrameSource::ReadPixels(u32 width, u32 height, u8* bgra) {
    // Nothing to read counts as success, so a window of zero size does not fail the read-back.
    if (width == 0 || height == 0) return true;
    while (glGetError() != GL_NO_ERROR) {
        // Errors of the frame's drawing are not the read-back's.
    }
    GLint drawBuffer = GL_BACK;
    glGetIntegerv(GL_DRAW_BUFFER, &drawBuffer);
    GLint alignment = 4, rowLength = 0, skipRows = 0, skipPixels = 0;
    glGetIntegerv(GL_PACK_ALIGNMENT, &alignment);
    glGetIntegerv(GL_PACK_ROW_LENGTH, &rowLength);
    glGetIntegerv(GL_PACK_SKIP_ROWS, &skipRows);
    glGetIntegerv(GL_PACK_SKIP_PIXELS, &skipPixels);
    // Tightly packed rows whatever the renderers left set.
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glPixelStorei(GL_PACK_SKIP_ROWS, 0);
    glPixelStorei(GL_PACK_SKIP_PIXELS, 0);
    glReadBuffer(GLenum(drawBuffer));
    glReadPixels(0, 0, GLsizei(width), GLsizei(height), GL_BGRA, GL_UNSIGNED_BYTE, bgra);
    // Fetched before the settings are restored, so that an error from restoring them is not
    // counted.
    const GLenum error = glGetError();
    glPixelStorei(GL_PACK_ALIGNMENT, alignment);
    glPixelStorei(GL_PACK_ROW_LENGTH, rowLength);
    glPixelStorei(GL_PACK_SKIP_ROWS, skipRows);
    glPixelStorei(GL_PACK_SKIP_PIXELS, skipPixels);
    if (error != GL_NO_ERROR) {
        LogMessage(LogWarning, 0, "glReadPixels(0, 0, %u, %u) OpenGL API call returned an error 0x%x.", width, height,
                   unsigned(error));
        return false;
    }
    return true;
}
