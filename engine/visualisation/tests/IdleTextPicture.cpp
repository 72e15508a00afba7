// The idle message of a stopped simulation as the 3-D window draws it, with a second line given on
// the command line: the picture a test compares with the window of a real run, to read that run's
// words.
//
//   visualisation_idle_text WIDTH HEIGHT PICTURE SECOND_LINE
//
// Draws in a context of WIDTH x HEIGHT on the display (DISPLAY), writes the picture to PICTURE as
// RGB bytes, the top row first, and prints the box of the drawn text in window pixels from the top
// left: "box LEFT TOP RIGHT BOTTOM". Exit 0; 2 for wrong arguments; 77 without a display.
#include "GlTestSupport.h"

#include "visualisation/Overlays.h"
#include "visualisation/RenderThread.h"
#include "visualisation/TextEngine.h"

#include <GL/glew.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s WIDTH HEIGHT PICTURE SECOND_LINE\n", argv[0]);
        return 2;
    }
    const int w = atoi(argv[1]), h = atoi(argv[2]);
    if (w < 16 || h < 16 || w > 8192 || h > 8192) {
        fprintf(stderr, "%s: the size %s x %s is no window size\n", argv[0], argv[1], argv[2]);
        return 2;
    }
    // The line as wide characters (the words are plain text, UTF-8 on the command line).
    std::wstring second(strlen(argv[4]) + 1, L'\0');
    std::mbstate_t state{};
    const char* from = argv[4];
    const size_t n = mbsrtowcs(second.data(), &from, second.size(), &state);
    if (n == size_t(-1)) {
        fprintf(stderr, "%s: the line is not text\n", argv[0]);
        return 2;
    }
    second.resize(n);

    CTestWindow window;  // never opened: its render state draws into the test context
    CRenderState& render = window.render;
    std::string why;
    if (!StartTextDrawing(render, w, h, &why)) {
        fprintf(stderr, "%s: %s\n", argv[0], why.c_str());
        return 77;
    }
    // A frame of a stopped simulation: cleared, the idle message, the text pass.
    render.gl.SetViewport(0, 0, w, h);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    render.text->Clear(0);
    DrawStoppedIdleMessage(render, second.c_str());
    TextPass(render, 0);
    const std::vector<u8> rgba = ReadPixelsRgba(0, 0, w, h);

    f32 left = f32(w), right = 0.0f, bottom = f32(h), top = 0.0f;
    for (const STextRun& r : render.text->Buffer(0).Runs()) {
        if (r.text.empty()) continue;
        left = std::min(left, r.box.left);
        right = std::max(right, r.box.right);
        bottom = std::min(bottom, r.box.bottom);
        top = std::max(top, r.box.top);
    }
    EndTextDrawing(render);

    FILE* f = fopen(argv[3], "wb");
    if (!f) {
        fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[3]);
        return 1;
    }
    std::vector<u8> row(size_t(w) * 3);
    bool ok = true;
    for (int y = h - 1; y >= 0 && ok; --y) {
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) row[size_t(x) * 3 + c] = rgba[(size_t(y) * w + x) * 4 + c];
        ok = fwrite(row.data(), 1, row.size(), f) == row.size();
    }
    if (fclose(f) != 0 || !ok) {
        fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[3]);
        return 1;
    }
    // Window rows count from the top; the text's from the bottom.
    printf("box %d %d %d %d\n", int(std::floor(left)), int(std::floor(f32(h) - top)), int(std::ceil(right)),
           int(std::ceil(f32(h) - bottom)));
    return 0;
}
