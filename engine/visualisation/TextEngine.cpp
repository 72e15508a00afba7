/*
 * Text reaches the screen in two stages: printing formats a string, finds the style's font and
 * appends one textured quad per visible glyph to one of two buffers; rendering then draws a buffer
 * in a single call. A font rasterises a glyph on first use, and the fonts of an engine share one
 * atlas, uploaded again after it changed. A global lock guards the FreeType calls, but not the
 * glyph caches or the buffers. Measuring walks the same glyphs, and label placing, wrapping and
 * fitting build on it. Rendering leaves a buffer filled, so it has to be cleared before new text
 * replaces the old.
 */
#include "visualisation/TextEngine.h"

#include "NeuroDraw/GlHelpers.h"

#include "varnel/VarnelLog.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>

namespace {

constexpr const char* kMono = "DejaVuSansMono.ttf";
constexpr const char* kMonoBold = "DejaVuSansMono-Bold.ttf";
constexpr const char* kSans = "DejaVuSans.ttf";
constexpr u32 kAtlasSize = 1024;
constexpr size_t kMaxFormatted = 1023;

#define STYLE(file, size, r, g, b) \
    TextStyle { file, size, {r, g, b, 1.0f}, nullptr }
// The order matters, because a style number is an index into this table. The font pointers start
// null and are filled in an engine's own copy.
const TextStyle kBuiltinStyles[kTextStyleCount] = {
    STYLE(kMono, 10, 1, 1, 1),          STYLE(kMonoBold, 10, 1, 1, 1),      STYLE(kMonoBold, 10, 1, 1, 1),
    STYLE(kMonoBold, 10, 1, 1, 1),      STYLE(kMonoBold, 10, 0.5f, 0.5f, 1), STYLE(kMonoBold, 10, 0, 0.5f, 0.5f),
    STYLE(kMonoBold, 10, 0.9f, 0.9f, 0), STYLE(kMonoBold, 10, 1, 0.7f, 0.7f), STYLE(kMonoBold, 10, 0, 0.9f, 0.9f),
    STYLE(kMonoBold, 10, 0.9f, 0.9f, 0.9f), STYLE(kMonoBold, 10, 0.9f, 0.9f, 0), STYLE(kMonoBold, 10, 1, 1, 0.33f),
    STYLE(kMono, 10, 1, 1, 1),          STYLE(kMonoBold, 10, 1, 1, 1),      STYLE(kMonoBold, 10, 1, 1, 1),
    STYLE(kSans, 10, 1, 1, 1),          STYLE(kSans, 10, 0.2f, 1, 0.2f),    STYLE(kSans, 10, 1, 1, 1),
    STYLE(kSans, 10, 1, 1, 1),          STYLE(kSans, 10, 1, 1, 0.33f),      STYLE(kSans, 10, 1, 1, 0.33f),
    STYLE(kSans, 10, 0.2f, 1, 0.2f),    STYLE(kSans, 10, 0.2f, 1, 0.2f),    STYLE(kSans, 16, 1, 1, 1),
    STYLE(kSans, 16, 1, 1, 0.33f),      STYLE(kSans, 16, 0.2f, 1, 0.2f),    STYLE(kSans, 16, 1, 1, 1),
    STYLE(kSans, 16, 1, 1, 0.33f),      STYLE(kSans, 16, 0.2f, 1, 0.2f),
};
#undef STYLE

// FreeType is not thread-safe per library; the render thread is its only user, the tests and
// measurements may call from others.
std::mutex freetypeLock;
// The library is created on the first call and kept for the life of the process. A failed start is
// remembered as null and not tried again, so every later font load fails too.
FT_Library Library() {
    static FT_Library library = [] {
        FT_Library l = nullptr;
        if (FT_Init_FreeType(&l) != 0) l = nullptr;
        return l;
    }();
    return library;
}

[[noreturn]] void FontLoadFailed(const char* message) {
    fputs(message, stderr);
    fputs("\n", stderr);
    fflush(stderr);
    // At once: a font is loaded on the render thread while the simulation's threads run.
    EndProcessAtOnce(1);
}

// The locale in which a wide format's "%s" reads its 8-bit text as UTF-8.
locale_t Utf8Locale() {
    // Without a "C.UTF-8" locale the plain "C" locale serves, in which 8-bit text outside ASCII
    // may fail to convert.
    static locale_t locale = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
    }();
    return locale;
}

}  // namespace

// A style number out of range gives style 0 here, whereas StyleFont and Add refuse it.
const TextStyle& BuiltinTextStyle(u32 style) { return kBuiltinStyles[style < kTextStyleCount ? style : 0]; }

const std::vector<std::string>& DefaultFontFolders() {
    static const std::vector<std::string> folders = {"", "/usr/share/fonts/truetype/dejavu/"};
    return folders;
}

// Call this before the styles are first used: a style whose font is already loaded keeps that
// font, because BaseStyleFont returns it without looking at the size.
void CTextEngine::ScaleStyleSizes(f32 factor) {
    for (TextStyle& s : styles) s.size *= factor;
}

// The folder is put before the name without a separator, so it needs its own trailing slash. The
// empty folder tries the name as given. The first file that can be opened wins.
std::string FindFontFile(const char* fileName, const std::vector<std::string>& folders) {
    for (const std::string& folder : folders) {
        const std::string path = folder + fileName;
        if (FILE* f = fopen(path.c_str(), "rb")) {
            fclose(f);
            return path;
        }
    }
    // CTextFont::Load takes an empty path as a failure.
    return "";
}

// The result holds at most 1023 characters. The locale is switched for the calling thread only and
// has to be put back on the way out, so the function has a single exit.
std::wstring FormatWide(const wchar_t* format, va_list arguments) {
    const locale_t previous = uselocale(Utf8Locale());
    std::vector<wchar_t> buffer(kMaxFormatted + 1);
    std::wstring result;
    for (;;) {
        va_list copy;
        // vswprintf uses up the argument list, so each attempt needs a fresh copy.
        va_copy(copy, arguments);
        const int n = vswprintf(buffer.data(), buffer.size(), format, copy);
        va_end(copy);
        // Unlike snprintf, vswprintf does not tell the length it would need; a negative result
        // only says that it failed. Hence the guessing with larger buffers: 1024, 4096, 16384,
        // 65536.
        if (n >= 0) {
            result.assign(buffer.data(), size_t(n));
            break;
        }
        // Too long for the buffer (or text the locale cannot convert): a larger buffer, up to a
        // bound; what still fails is shown as far as it was written.
        if (buffer.size() >= 65536 || errno == EILSEQ) {
            // The terminator bounds the assign below even when the failed call left none.
            buffer.back() = L'\0';
            result.assign(buffer.data());
            break;
        }
        buffer.assign(buffer.size() * 4, L'\0');
    }
    uselocale(previous);
    if (result.size() > kMaxFormatted) result.resize(kMaxFormatted);
    return result;
}

// ---- Atlas -------------------------------------------------------------------------------

CGlyphAtlas::CGlyphAtlas(u32 w, u32 h) : width(w), height(h), pixels(size_t(w) * h, 0) {}

CGlyphAtlas::~CGlyphAtlas() = default;

// Space is only handed out, never taken back. The extra texel after each glyph and each shelf
// keeps linear filtering from picking up a neighbour's ink: a glyph 10 wide placed at x = 1 makes
// the next one start at 12.
bool CGlyphAtlas::Allocate(u32 w, u32 h, u32* x, u32* y) {
    // Shelves from the top: a glyph goes on the current shelf, or opens the next one.
    if (w + 2 > width || h + 2 > height) return false;
    if (shelfX + w + 1 > width) {
        // The new shelf starts below the tallest glyph of the old one; what was left at the old
        // shelf's right end stays unused.
        shelfY += shelfHeight + 1;
        shelfX = 1;
        shelfHeight = 0;
    }
    if (shelfY + h + 1 > height) return false;
    *x = shelfX;
    *y = shelfY;
    shelfX += w + 1;
    shelfHeight = std::max(shelfHeight, h);
    return true;
}

// The caller passes a position from Allocate; nothing is checked against the atlas size here.
void CGlyphAtlas::Store(u32 x, u32 y, u32 w, u32 h, const u8* bitmap, i32 pitch) {
    for (u32 row = 0; row < h; ++row) {
        // A negative pitch means that the rows lie bottom-up in memory. For h = 10, row 0 is then
        // read from the tenth row of the bitmap, so the atlas holds the top row first in both
        // cases.
        const u8* from = pitch >= 0 ? bitmap + size_t(row) * pitch : bitmap + size_t(h - 1 - row) * size_t(-pitch);
        memcpy(&pixels[size_t(y + row) * width + x], from, w);
    }
    dirty = true;
}

// Needs a current GL context, and leaves the texture bound. Glyphs can be stored without a
// context, since the upload waits until this call.
u32 CGlyphAtlas::Texture() {
    if (!texture) {
        glGenTextures(1, &texture);
        glBindTexture(GL_TEXTURE_2D, texture);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        dirty = true;
    } else {
        glBindTexture(GL_TEXTURE_2D, texture);
    }
    if (dirty) {
        // Rows are tightly packed bytes, and GL's default alignment of 4 would read a width that
        // is not a multiple of 4 askew. The default is restored for other uploads.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_ALPHA8, GLsizei(width), GLsizei(height), 0, GL_ALPHA, GL_UNSIGNED_BYTE,
                     pixels.data());
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        dirty = false;
    }
    return texture;
}

void CGlyphAtlas::ReleaseTexture() {
    if (texture) glDeleteTextures(1, &texture);
    texture = 0;
    // The pixels are kept, so the next Texture call creates a new texture and uploads them again.
    dirty = true;
}

// ---- Fonts -------------------------------------------------------------------------------

std::unique_ptr<CTextFont> CTextFont::Load(const std::string& path, f32 size, CGlyphAtlas* atlas) {
    // The lock is held until the function returns, which also covers the one-time start of the
    // library.
    std::lock_guard<std::mutex> guard(freetypeLock);
    FT_Library library = Library();
    if (!library || path.empty()) return nullptr;
    FT_Face face = nullptr;
    if (FT_New_Face(library, path.c_str(), 0, &face) != 0) return nullptr;
    // Sizes in 64ths of a pixel (scaled text comes in quarter pixels).
    const f32 pixels = std::max(1.0f, size);
    // At 72 dpi a point is a pixel, so a size of 10 is passed as 640. Nothing owns the face yet,
    // so the failure path has to release it by hand.
    if (FT_Set_Char_Size(face, 0, FT_F26Dot6(std::lround(pixels * 64.0f)), 72, 72) != 0) {
        FT_Done_Face(face);
        return nullptr;
    }
    // From here on nothing may fail and return: destroying the font would take freetypeLock a
    // second time on the same thread.
    std::unique_ptr<CTextFont> font(new CTextFont());
    font->path = path;
    font->face = face;
    // The requested size is stored, not the one raised to 1, because the engine finds fonts again
    // by comparing this value exactly.
    font->size = size;
    font->lineHeight = f32(face->size->metrics.height) / 64.0f;
    if (face->units_per_EM > 0) {
        // These are scaled from font units, not rounded to whole pixels: with 2048 units per em,
        // an ascender of 1536 at size 10 gives 7.5. The descender is negative in the face and is
        // stored as a positive depth.
        font->ascender = f32(face->ascender) * pixels / f32(face->units_per_EM);
        font->descender = -f32(face->descender) * pixels / f32(face->units_per_EM);
    }
    font->kerning = FT_HAS_KERNING(face);
    // The atlas is borrowed and may be null for a font that only measures.
    font->atlas = atlas;
    return font;
}

CTextFont::~CTextFont() {
    std::lock_guard<std::mutex> guard(freetypeLock);
    if (face) FT_Done_Face(static_cast<FT_Face>(face));
}

// Returns null for a character the font cannot show, and remembers that so FreeType is asked once.
// The caches are read before the lock is taken, so one font must not be used by two threads at the
// same time.
const STextGlyph* CTextFont::Glyph(u32 codepoint) {
    if (auto it = glyphs.find(codepoint); it != glyphs.end()) return &it->second;
    if (missing.count(codepoint)) return nullptr;
    std::lock_guard<std::mutex> guard(freetypeLock);
    FT_Face f = static_cast<FT_Face>(face);
    const FT_UInt index = FT_Get_Char_Index(f, codepoint);
    // Index 0 is the font's placeholder for unknown characters; it is treated as missing, so no
    // empty box is drawn.
    if (index == 0 || FT_Load_Glyph(f, index, FT_LOAD_RENDER | FT_LOAD_TARGET_NORMAL) != 0) {
        missing[codepoint] = true;
        return nullptr;
    }
    const FT_GlyphSlot slot = f->glyph;
    STextGlyph g{};
    g.codepoint = codepoint;
    g.left = slot->bitmap_left;
    g.top = slot->bitmap_top;
    g.width = slot->bitmap.width;
    g.height = slot->bitmap.rows;
    g.advance = f32(slot->advance.x) / 64.0f;
    // A space has an advance but no bitmap: it is cached with inAtlas false, moves the pen and
    // draws nothing. A glyph that finds the atlas full is treated in the same way and is not tried
    // again.
    if (g.width && g.height && atlas) {
        u32 x = 0, y = 0;
        if (atlas->Allocate(g.width, g.height, &x, &y)) {
            atlas->Store(x, y, g.width, g.height, slot->bitmap.buffer, slot->bitmap.pitch);
            // t0 belongs to the glyph's top row. A glyph 8 wide at x = 1 in an atlas of 1024 gets
            // s0 = 1/1024 and s1 = 9/1024.
            g.s0 = f32(x) / f32(atlas->Width());
            g.t0 = f32(y) / f32(atlas->Height());
            g.s1 = f32(x + g.width) / f32(atlas->Width());
            g.t1 = f32(y + g.height) / f32(atlas->Height());
            g.inAtlas = true;
        } else {
            static bool told = false;
            if (!told) LogMessage(LogWarning, 0, "The glyph atlas of the visualization window is full; some text is not shown.");
            told = true;
        }
    }
    return &glyphs.emplace(codepoint, g).first->second;
}

// A left value of 0 means that there is no character before this one. The result is in pixels and
// usually negative: a FreeType value of -64 moves the glyph one pixel to the left.
f32 CTextFont::Kerning(u32 left, u32 right) {
    if (!kerning || !left) return 0.0f;
    std::lock_guard<std::mutex> guard(freetypeLock);
    FT_Face f = static_cast<FT_Face>(face);
    FT_Vector k{};
    if (FT_Get_Kerning(f, FT_Get_Char_Index(f, left), FT_Get_Char_Index(f, right), FT_KERNING_DEFAULT, &k) != 0) return 0;
    return f32(k.x) / 64.0f;
}

// ---- Buffers -----------------------------------------------------------------------------

i32 CTextBuffer::OpenPanel(const std::string& name, const STextBox& area) {
    // A panel drawn again in the same frame (the same name and area) keeps its place.
    for (size_t i = 0; i < panels.size(); ++i)
        if (panels[i].name == name && panels[i].area.left == area.left && panels[i].area.right == area.right &&
            panels[i].area.bottom == area.bottom && panels[i].area.top == area.top)
            return current = i32(i);
    // The index becomes the current panel, which Add records in each run printed from now on.
    panels.push_back(STextPanel{name, area});
    return current = i32(panels.size() - 1);
}

// Returns false when the style is out of range or its font cannot be loaded, and then leaves the
// buffer unchanged. A character the font lacks is skipped and is no failure.
bool CTextBuffer::Add(const std::wstring& text, f32 x, f32 y, u32 style) {
    if (style >= kTextStyleCount) return false;
    CTextFont* font = engine->StyleFont(style);
    if (!font) return false;
    if (runs.empty()) {
        originX = x;
        originY = y;
    }
    // The box: across the advances, and from the lowest to the highest ink of its glyphs.
    runs.push_back(STextRun{text, x, y, style, font->Size(), STextBox{x, y, x, y}, current});
    // The reference points into runs, so nothing may be added to runs while the loop below uses
    // it.
    STextBox& box = runs.back().box;
    // The box starts flat on the baseline. The first glyph with ink replaces its top and bottom
    // instead of widening them, so text that lies wholly above the baseline does not get a box
    // reaching down to it.
    bool inked = false;
    const TextStyle& s = engine->Style(style);
    const u8 rgba[4] = {ColourByte(s.colour[0]), ColourByte(s.colour[1]), ColourByte(s.colour[2]), ColourByte(s.colour[3])};
    f32 penX = x, penY = y;
    u32 previous = 0;
    for (wchar_t c : text) {
        const u32 code = u32(c);
        if (code == L'\n') {
            penX = originX;
            penY -= font->LineHeight();
            box.left = std::min(box.left, penX);
            previous = 0;
            continue;
        }
        const STextGlyph* g = font->Glyph(code);
        if (!g) {
            // With no previous character, the next glyph is not kerned against one that was left
            // out.
            previous = 0;
            continue;
        }
        penX += font->Kerning(previous, code);
        if (g->width && g->height) {
            const f32 top = penY + f32(g->top), bottom = top - f32(g->height);
            box.top = inked ? std::max(box.top, top) : top;
            box.bottom = inked ? std::min(box.bottom, bottom) : bottom;
            inked = true;
        }
        if (g->inAtlas) {
            // The bearings place the bitmap relative to the pen: with the pen at 50, a left
            // bearing of 1 and a width of 6, the quad covers x from 51 to 57.
            const f32 x0 = penX + f32(g->left), y1 = penY + f32(g->top);
            const f32 x1 = x0 + f32(g->width), y0 = y1 - f32(g->height);
            // The corners run counter-clockwise, GL's default front face, so the quads survive
            // culling. y points up while atlas rows run down, hence t1 at the bottom.
            const SVertex quad[4] = {{x0, y0, g->s0, g->t1, {rgba[0], rgba[1], rgba[2], rgba[3]}},
                                     {x1, y0, g->s1, g->t1, {rgba[0], rgba[1], rgba[2], rgba[3]}},
                                     {x1, y1, g->s1, g->t0, {rgba[0], rgba[1], rgba[2], rgba[3]}},
                                     {x0, y1, g->s0, g->t0, {rgba[0], rgba[1], rgba[2], rgba[3]}}};
            vertices.insert(vertices.end(), quad, quad + 4);
        }
        penX += g->advance;
        // The right edge follows the advance, not the ink, so trailing spaces count towards the
        // width.
        box.right = std::max(box.right, penX);
        previous = code;
    }
    return true;
}

// Empties the lists but leaves the fonts and the atlas alone, so glyphs are not rasterised again.
// The panel index goes back to -1, as the old one would point into an empty list.
void CTextBuffer::Clear() {
    vertices.clear();
    runs.clear();
    panels.clear();
    sceneLabels.clear();
    current = -1;
}

// The caller provides the viewport and the projection; vertices are in the units given to Print.
void CTextBuffer::Render() {
    if (vertices.empty()) return;
    CGlState& gl = engine->Gl();
    CGLScopedStateEnabler texturing(gl, GL_TEXTURE_2D);
    CGLScopedStateEnabler blending(gl, GL_BLEND);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, engine->Atlas().Texture());
    // The atlas holds only alpha, so modulating takes the colour from the vertex and lets the
    // glyph's coverage scale its opacity.
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    // The client arrays are switched directly below, past the state kept by CGlState, so that
    // state is declared stale before and after.
    gl.InvalidateArrayState();
    glEnableClientState(GL_TEXTURE_COORD_ARRAY);
    glEnableClientState(GL_COLOR_ARRAY);
    gl.VertexPointer(2, GL_FLOAT, sizeof(SVertex), &vertices[0].x);
    glTexCoordPointer(2, GL_FLOAT, sizeof(SVertex), &vertices[0].s);
    glColorPointer(4, GL_UNSIGNED_BYTE, sizeof(SVertex), vertices[0].rgba);
    glDrawArrays(GL_QUADS, 0, GLsizei(vertices.size()));
    glDisableClientState(GL_COLOR_ARRAY);
    glDisableClientState(GL_TEXTURE_COORD_ARRAY);
    gl.InvalidateArrayState();
    // Drawing with a colour array leaves GL's current colour undefined, so the next SetColour must
    // not be skipped as a repeat.
    gl.InvalidateColour();
    glBindTexture(GL_TEXTURE_2D, 0);
}

// ---- Engine ------------------------------------------------------------------------------

CTextEngine::CTextEngine(CGlState& state, std::vector<std::string> folders)
    : gl(state), fontFolders(std::move(folders)), atlas(kAtlasSize, kAtlasSize) {
    // Each engine gets its own copy, so scaling sizes or caching fonts does not touch the built-in
    // table.
    for (u32 i = 0; i < kTextStyleCount; ++i) styles[i] = kBuiltinStyles[i];
    buffers[0] = std::make_unique<CTextBuffer>(this);
    buffers[1] = std::make_unique<CTextBuffer>(this);
}

CTextEngine::~CTextEngine() = default;

// Returns the previous scale so that a caller can put it back. Zero and negative values mean 1.
f32 CTextEngine::SetTextScale(f32 scale) {
    const f32 previous = textScale;
    textScale = scale > 0.0f ? scale : 1.0f;
    return previous;
}

// Returns null only when the base font is not available; a scaled size that cannot be loaded falls
// back to the base font.
CTextFont* CTextEngine::StyleFont(u32 style) {
    CTextFont* base = BaseStyleFont(style);
    if (!base || textScale == 1.0f) return base;
    // Scaled sizes in quarter pixels: a few fonts serve every scale.
    const f32 size = std::max(1.0f, std::round(base->Size() * textScale * 4.0f) / 4.0f);
    if (size == base->Size()) return base;
    for (const auto& f : scaledFonts)
        if (f->Size() == size && f->Path() == base->Path()) return f.get();
    std::unique_ptr<CTextFont> font = CTextFont::Load(base->Path(), size, &atlas);
    if (!font) return base;
    scaledFonts.push_back(std::move(font));
    return scaledFonts.back().get();
}

CTextFont* CTextEngine::BaseStyleFont(u32 style) {
    if (style >= kTextStyleCount) return nullptr;
    TextStyle& s = styles[style];
    // The pointer is owned by the fonts list and cached in the style. A failed load is not cached,
    // so the next call tries again.
    if (s.font) return s.font;
    for (const auto& f : fonts) {
        // Another style of the same file and size shares the font.
        if (f->Size() == s.size) {
            // The file is compared through a style that already uses this font; styles 1 and 2,
            // for example, have the same file and size and end up with one font.
            for (const TextStyle& other : styles)
                if (other.font == f.get() && strcmp(other.fontFile, s.fontFile) == 0) return s.font = f.get();
        }
    }
    std::unique_ptr<CTextFont> font = CTextFont::Load(FindFont(s.fontFile), s.size, &atlas);
    if (!font) return nullptr;
    s.font = font.get();
    fonts.push_back(std::move(font));
    return s.font;
}

// A font that cannot be loaded ends the process. Only the lowest bit of buffer counts, so the
// index cannot leave the array.
void CTextEngine::Print(u8 buffer, f32 x, f32 y, u32 style, const wchar_t* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const std::wstring text = FormatWide(format, arguments);
    va_end(arguments);
    if (!buffers[buffer & 1]->Add(text, x, y, style)) FontLoadFailed("Font loading error!");
}

void CTextEngine::PrintCentred(u8 buffer, f32 x, f32 y, u32 style, const wchar_t* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const std::wstring text = FormatWide(format, arguments);
    va_end(arguments);
    const f32 advance = TextAdvance(style, text);
    // TextAdvance reports an unavailable font as -1, which no real text gives.
    if (advance < 0.0f) FontLoadFailed("Houston, we've got a problem !");
    // With x = 100 and an advance of 40 the text starts at 80.
    if (!buffers[buffer & 1]->Add(text, x - advance * 0.5f, y, style)) FontLoadFailed("Font loading error!");
}

// Sums the advances without kerning, so the result can differ slightly from the width that Add and
// TextBoxAt reach. Characters the font lacks count as nothing.
f32 CTextEngine::TextAdvance(u32 style, const std::wstring& text) {
    CTextFont* font = StyleFont(style);
    if (!font) return -1.0f;
    f32 sum = 0.0f;
    for (wchar_t c : text)
        if (const STextGlyph* g = font->Glyph(u32(c))) sum += g->advance;
    return sum;
}

// For a single line these are the steps of Add without the quads; both have to change together, or
// labels would be tested against a box other than the one drawn. Without a font the box is the
// empty one at (x, y).
STextBox CTextEngine::TextBoxAt(u32 style, const std::wstring& text, f32 x, f32 y) {
    CTextFont* font = StyleFont(style);
    STextBox box{x, y, x, y};
    if (!font) return box;
    f32 penX = x, penY = y;
    u32 previous = 0;
    bool inked = false;
    for (wchar_t c : text) {
        if (c == L'\n') {
            penX = x;
            penY -= font->LineHeight();
            previous = 0;
            continue;
        }
        const STextGlyph* g = font->Glyph(u32(c));
        if (!g) {
            previous = 0;
            continue;
        }
        penX += font->Kerning(previous, u32(c));
        if (g->width && g->height) {
            const f32 top = penY + f32(g->top), bottom = top - f32(g->height);
            box.top = inked ? std::max(box.top, top) : top;
            box.bottom = inked ? std::min(box.bottom, bottom) : bottom;
            inked = true;
        }
        penX += g->advance;
        box.right = std::max(box.right, penX);
        previous = u32(c);
    }
    return box;
}

void CTextEngine::Clear(u8 buffer) { buffers[buffer & 1]->Clear(); }

void CTextEngine::Render(u8 buffer) { buffers[buffer & 1]->Render(); }

// Loads the font anew on each call, so it is not meant for every frame. Each byte is taken as one
// character, which suits ASCII but not multi-byte UTF-8. An unavailable font gives 0.
f32 MeasureTextWidth(const char* fontFile, f32 size, const char* text) {
    // Only the advances are wanted: no atlas.
    std::unique_ptr<CTextFont> font = CTextFont::Load(FindFontFile(fontFile), size, nullptr);
    if (!font) return 0.0f;
    f32 width = 0.0f;
    // The cast to u8 keeps bytes above 127 from turning into huge code points where char is
    // signed.
    for (const char* p = text; *p; ++p)
        if (const STextGlyph* g = font->Glyph(u8(*p))) width += g->advance;
    return width;
}

// ---- Placing, wrapping and fitting -------------------------------------------------------

void CLabelPlacer::Add(f32 priority, f32 x, f32 y, u32 style, const std::wstring& text, bool centred) {
    // Nothing is drawn yet; the label waits for Place, which needs the whole set to sort it.
    labels.push_back(SLabel{priority, u32(labels.size()), x, y, style, text, centred});
}

// Labels are placed greedily: the highest priority first, and a later one is dropped if it would
// overlap what is already taken. Returns the number that was printed.
u32 CLabelPlacer::Place() {
    if (!engine) return 0;
    // The sort is stable, so labels of equal priority keep the order in which they were added.
    std::stable_sort(labels.begin(), labels.end(),
                     [](const SLabel& a, const SLabel& b) { return a.priority > b.priority; });
    u32 placed = 0;
    for (const SLabel& l : labels) {
        // A label a little wider than the area gets a little smaller; one that sticks out at a
        // side moves in.
        CTextScale fit(engine, engine->TextScale() * FitScale(engine, l.style, l.text, area.Width(), 0.8f));
        // Measured after the scale is set, so the width is that of the text as it will be printed.
        const f32 advance = engine->TextAdvance(l.style, l.text);
        f32 x = l.centred ? l.x - 0.5f * advance : l.x;
        // A label still wider than the area is not moved; clamp needs its lower bound not above
        // its upper one.
        if (advance <= area.Width()) x = std::clamp(x, area.left, area.right - advance);
        // One that sticks out a little at the top or bottom moves in too.
        f32 y = l.y;
        STextBox box = engine->TextBoxAt(l.style, l.text, x, y);
        // A box 10 high may move by up to 3; one that sticks out further is dropped by the Inside
        // test below.
        const f32 nudge = 0.3f * box.Height();
        if (box.bottom < area.bottom && area.bottom - box.bottom <= nudge) y += area.bottom - box.bottom;
        if (box.top > area.top && box.top - area.top <= nudge) y -= box.top - area.top;
        box = engine->TextBoxAt(l.style, l.text, x, y);
        if (!box.Inside(area)) continue;
        bool free = true;
        for (const STextBox& t : taken) free = free && !box.Overlaps(t);
        if (!free) continue;
        // The boxes stay in taken after this call, so labels of a later Place also keep clear of
        // them.
        taken.push_back(box);
        // The text goes in as an argument, not as the format, so a percent sign in a label is
        // printed as it is.
        engine->Print(buffer, x, y, l.style, L"%ls", l.text.c_str());
        ++placed;
    }
    labels.clear();
    return placed;
}

// Breaks at spaces only. With words 20 wide, spaces 5 wide and a width of 50, "aa bb cc" becomes
// "aa bb" (45) and "cc", since all three would need 70.
std::vector<std::wstring> WrapText(CTextEngine* engine, u32 style, const std::wstring& text, f32 width) {
    std::vector<std::wstring> lines;
    if (!engine) return {text};
    std::wstring line;
    size_t at = 0;
    // The comparison includes the end, so empty text still passes once. After the last word at is
    // one past the size, which ends the loop.
    while (at <= text.size()) {
        size_t end = text.find(L' ', at);
        if (end == std::wstring::npos) end = text.size();
        const std::wstring word = text.substr(at, end - at);
        const std::wstring candidate = line.empty() ? word : line + L" " + word;
        // The first word of a line is accepted without a test, so a word wider than the limit gets
        // a line of its own instead of being split.
        if (!line.empty() && engine->TextAdvance(style, candidate) > width) {
            lines.push_back(line);
            line = word;
        } else {
            line = candidate;
        }
        at = end + 1;
    }
    // The result has at least one line, which is empty for empty text.
    if (!line.empty() || lines.empty()) lines.push_back(line);
    return lines;
}

// The result is a factor on the present text scale, not a scale of its own, and is never above 1.
// A width of 0 or less gives smallest.
f32 FitScale(CTextEngine* engine, u32 style, const std::wstring& text, f32 width, f32 smallest) {
    if (!engine || width <= 0.0f) return smallest;
    const f32 base = engine->TextScale();
    const f32 advance = engine->TextAdvance(style, text);
    // An advance of -1, meaning that there is no font, also ends here with 1.
    if (advance <= width || advance <= 0.0f) return 1.0f;
    // Hinted advances do not scale exactly: step down until the text fits.
    f32 scale = width / advance;
    // For 100 pixels of text in 80 the first trial is 0.8; if that still measures 82, the next is
    // 0.76. Eight trials bound the work.
    for (int i = 0; i < 8 && scale > smallest; ++i) {
        CTextScale trial(engine, base * scale);
        if (engine->TextAdvance(style, text) <= width) return scale;
        scale *= 0.95f;
    }
    // The text may still be too wide at smallest: 100 pixels in 70 with a limit of 0.8 gives 0.8.
    // Callers have to allow for that, as Place does with its Inside test.
    return std::max(scale, smallest);
}
