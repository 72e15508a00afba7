#pragma once
// On-screen text of the visualisation window: a glyph atlas and text buffers of our own over
// FreeType. The panels print into two text buffers during a frame (buffer 0 over the 3-D view,
// buffer 1 over the graph and help panels) and the frame loop draws each buffer once, in a 2-D
// pass with window pixels as coordinates (origin at the bottom left; a text position is the pen
// on the base line of the first glyph).
//
// Text is printed in one of the 29 styles (font file, size, colour) of the engine, which start as
// the built-in ones. A style's font is loaded the first time the style is printed and kept from
// then on, so its size counts only until then. Font files are looked for by their bare name in
// the engine's font folders (the working directory, then Debian's DejaVu folder); a style whose
// font cannot be loaded ends the process. The render thread makes the window's one engine with
// its context's state.
#include "varnel/VarnelTypes.h"

#include <cstdarg>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class CTextFont;
class CGlState;

/// One of the window's text styles.
struct TextStyle {
    const char* fontFile;   ///< bare file name of the font
    f32 size;               ///< pixel size of the em
    f32 colour[4];          ///< foreground RGBA
    CTextFont* font;        ///< loaded on first use, kept
};

/// The 29 styles, numbered 0 to 28.
inline constexpr u32 kTextStyleCount = 29;
/// Built-in style `style` (its font not loaded).
const TextStyle& BuiltinTextStyle(u32 style);

/// Where font files are looked for unless an engine is given others, in order ("" is the working
/// directory).
const std::vector<std::string>& DefaultFontFolders();
/// The path a font file is found at in `folders`, or "" when it is in none of them.
std::string FindFontFile(const char* fileName, const std::vector<std::string>& folders = DefaultFontFolders());

/// One glyph of a font: its place in the atlas and its metrics in pixels.
struct STextGlyph {
    u32 codepoint;
    i32 left, top;          ///< bitmap offset from the pen (top: above the base line)
    u32 width, height;      ///< bitmap size
    f32 advance;            ///< horizontal advance
    f32 s0, t0, s1, t1;     ///< atlas coordinates
    bool inAtlas;           ///< the bitmap has a place in the atlas
};

/// The glyph atlas: one grey texture shared by every font of the text engine.
class CGlyphAtlas {
public:
    CGlyphAtlas(u32 width, u32 height);
    ~CGlyphAtlas();
    CGlyphAtlas(const CGlyphAtlas&) = delete;
    CGlyphAtlas& operator=(const CGlyphAtlas&) = delete;

    /// A free region of width x height (with a pixel of margin); false when the atlas is full.
    bool Allocate(u32 width, u32 height, u32* x, u32* y);
    /// Copies a grey bitmap (rows top first, `pitch` bytes apart) into the region.
    void Store(u32 x, u32 y, u32 width, u32 height, const u8* bitmap, i32 pitch);
    /// Uploads what changed (render thread); the texture name.
    u32 Texture();
    /// Deletes the texture (the context goes away); the bitmap stays and is uploaded again.
    void ReleaseTexture();

    u32 Width() const { return width; }
    u32 Height() const { return height; }
    const u8* Pixels() const { return pixels.data(); }

private:
    u32 width, height;
    std::vector<u8> pixels;
    u32 shelfX = 1, shelfY = 1, shelfHeight = 0;
    u32 texture = 0;
    bool dirty = true;
};

/// A font file at one pixel size, with its glyphs in the atlas.
class CTextFont {
public:
    /// Null when the file cannot be loaded.
    static std::unique_ptr<CTextFont> Load(const std::string& path, f32 size, CGlyphAtlas* atlas);
    ~CTextFont();
    CTextFont(const CTextFont&) = delete;
    CTextFont& operator=(const CTextFont&) = delete;

    /// The glyph of a character (rendered into the atlas the first time); null when the font has
    /// none.
    const STextGlyph* Glyph(u32 codepoint);
    /// Kerning between two characters in pixels.
    f32 Kerning(u32 left, u32 right);
    /// Distance between base lines.
    f32 LineHeight() const { return lineHeight; }
    f32 Size() const { return size; }
    /// Height of the font's ascender above the base line and depth of its descender below it
    /// (positive), in pixels, as the font designs them (not rounded to whole pixels).
    f32 Ascender() const { return ascender; }
    f32 Descender() const { return descender; }
    const std::string& Path() const { return path; }

private:
    CTextFont() = default;
    std::string path;
    void* face = nullptr;
    f32 size = 0;
    f32 lineHeight = 0;
    f32 ascender = 0, descender = 0;
    bool kerning = false;
    CGlyphAtlas* atlas = nullptr;
    std::unordered_map<u32, STextGlyph> glyphs;
    std::unordered_map<u32, bool> missing;
};

/// A rectangle of the window in pixels, y upwards.
struct STextBox {
    f32 left, bottom, right, top;
    f32 Width() const { return right - left; }
    f32 Height() const { return top - bottom; }
    /// The two share more than an edge (a tenth of a pixel counts as touching).
    bool Overlaps(const STextBox& o) const {
        constexpr f32 e = 0.1f;
        return left < o.right - e && o.left < right - e && bottom < o.top - e && o.bottom < top - e;
    }
    /// Lies within `o` (to a tenth of a pixel).
    bool Inside(const STextBox& o) const {
        constexpr f32 e = 0.1f;
        return left >= o.left - e && right <= o.right + e && bottom >= o.bottom - e && top <= o.top + e;
    }
};

/// What one append put into a buffer (kept for the tests, the centring and the layout check).
struct STextRun {
    std::wstring text;
    f32 x, y;       ///< pen at the start
    u32 style;
    f32 size;       ///< pixel size of the font it was drawn in
    STextBox box;   ///< from the pen to the end of its advances, from the lowest to the highest ink of its glyphs
    i32 panel;      ///< the buffer's panel it was printed in, -1 for none
};

/// A named area of the window that a drawing function prints its text into: the text of one
/// panel must fit in it without two strings overlapping (the layout check of the tests).
struct STextPanel {
    std::string name;
    STextBox area;
};

/// A box the scene drew text in without the text buffers (the 3-D labels), with its panel.
struct SSceneLabel {
    std::wstring text;
    STextBox box;
    i32 panel;
};

class CTextEngine;

/// A text buffer: the quads of the glyphs appended since the last Clear.
class CTextBuffer {
public:
    explicit CTextBuffer(CTextEngine* engine) : engine(engine) {}
    /// Appends text at pen (x, y) in a style (its font is loaded if it is not yet; at the
    /// engine's current text scale); a newline returns the pen to the buffer's line origin, one
    /// line lower. False when the style's font cannot be loaded.
    bool Add(const std::wstring& text, f32 x, f32 y, u32 style);
    void Clear();
    /// Draws the quads in the current projection (texture unit 0 active).
    void Render();
    bool Empty() const { return runs.empty(); }
    const std::vector<STextRun>& Runs() const { return runs; }
    /// The panels printed into since the last Clear, and the one text goes into now (-1: none).
    const std::vector<STextPanel>& Panels() const { return panels; }
    i32 OpenPanel(const std::string& name, const STextBox& area);
    void ClosePanel(i32 previous) { current = previous; }
    i32 CurrentPanel() const { return current; }
    /// Boxes of text the scene drew itself (3-D labels), kept with the buffer's runs.
    void AddSceneLabel(const std::wstring& text, const STextBox& box) { sceneLabels.push_back({text, box, current}); }
    const std::vector<SSceneLabel>& SceneLabels() const { return sceneLabels; }

    struct SVertex {
        f32 x, y, s, t;
        u8 rgba[4];
    };
    const std::vector<SVertex>& Vertices() const { return vertices; }

private:
    CTextEngine* engine;
    std::vector<SVertex> vertices;
    std::vector<STextRun> runs;
    std::vector<STextPanel> panels;
    std::vector<SSceneLabel> sceneLabels;
    i32 current = -1;
    f32 originX = 0, originY = 0;
};

/// The window's one text engine.
class CTextEngine {
public:
    /// An engine drawing with the state of the context `gl` (kept by reference), its styles the
    /// built-in ones, its fonts looked for in `fontFolders`.
    explicit CTextEngine(CGlState& gl, std::vector<std::string> fontFolders = DefaultFontFolders());
    virtual ~CTextEngine();
    CTextEngine(const CTextEngine&) = delete;
    CTextEngine& operator=(const CTextEngine&) = delete;

    /// Formats (wide printf rules, at most 1023 characters) and appends at (x, y) in `style`. A
    /// style whose font cannot be loaded writes "Font loading error!" to standard error and ends
    /// the process with exit code 1.
    void Print(u8 buffer, f32 x, f32 y, u32 style, const wchar_t* format, ...);
    /// The same, centred on x: the pen moves left by half the sum of the characters' advances.
    /// A font that cannot be loaded here writes "Houston, we've got a problem !" and ends the
    /// process with exit code 1.
    void PrintCentred(u8 buffer, f32 x, f32 y, u32 style, const wchar_t* format, ...);
    void Clear(u8 buffer);
    void Render(u8 buffer);
    /// The text engine's buffers and atlas (tests, the benchmark view).
    CTextBuffer& Buffer(u8 buffer) { return *buffers[buffer & 1]; }
    CGlyphAtlas& Atlas() { return atlas; }
    /// Deletes the atlas texture (before the context goes away).
    void ReleaseGl() { atlas.ReleaseTexture(); }

    /// Sum of the advances of the characters of `text` in a style (characters without a glyph
    /// count 0), at the current text scale; -1 when the style's font cannot be loaded.
    f32 TextAdvance(u32 style, const std::wstring& text);
    /// The box `text` takes when printed at pen (x, y) in a style at the current text scale (its
    /// lines one below the other): across its advances, from the lowest to the highest ink of
    /// its glyphs (a text without ink: the base line); an empty box at the pen when the font
    /// cannot be loaded.
    STextBox TextBoxAt(u32 style, const std::wstring& text, f32 x, f32 y);
    /// The style's font, loaded (and kept in the style) when it has none yet; null when it
    /// cannot be loaded. Away from a text scale of 1, the style's file at its size times the
    /// scale (kept by the engine).
    CTextFont* StyleFont(u32 style);
    /// The style's font at its own size, whatever the text scale.
    CTextFont* BaseStyleFont(u32 style);

    /// Text printed from now on is drawn at `scale` times its style's size (1: the style's own
    /// font); the previous scale.
    f32 SetTextScale(f32 scale);
    f32 TextScale() const { return textScale; }

    /// Style `style` (0 .. 28).
    const TextStyle& Style(u32 style) const { return styles[style]; }
    /// Multiplies every style's size (before the first print of the style).
    void ScaleStyleSizes(f32 factor);
    /// The path of a font file in the engine's folders, or "".
    std::string FindFont(const char* fileName) const { return FindFontFile(fileName, fontFolders); }
    /// The state of the context the engine draws in.
    CGlState& Gl() { return gl; }

private:
    CGlState& gl;
    std::vector<std::string> fontFolders;
    TextStyle styles[kTextStyleCount];
    CGlyphAtlas atlas;
    std::unique_ptr<CTextBuffer> buffers[2];
    std::vector<std::unique_ptr<CTextFont>> fonts;  ///< every font the styles loaded
    std::vector<std::unique_ptr<CTextFont>> scaledFonts;  ///< fonts of scaled text
    f32 textScale = 1.0f;
};

/// Text printed while it lives is drawn at a scale (a panel that has less room than its text).
class CTextScale {
public:
    CTextScale(CTextEngine* engine, f32 scale) : engine(engine), previous(engine ? engine->SetTextScale(scale) : 1.0f) {}
    ~CTextScale() {
        if (engine) engine->SetTextScale(previous);
    }
    CTextScale(const CTextScale&) = delete;
    CTextScale& operator=(const CTextScale&) = delete;

private:
    CTextEngine* engine;
    f32 previous;
};

/// The text of a buffer printed while it lives belongs to a named panel of the window.
class CTextPanelScope {
public:
    CTextPanelScope(CTextEngine* engine, u8 buffer, const std::string& name, const STextBox& area)
        : text(engine ? &engine->Buffer(buffer) : nullptr), previous(text ? text->CurrentPanel() : -1) {
        if (text) text->OpenPanel(name, area);
    }
    ~CTextPanelScope() {
        if (text) text->ClosePanel(previous);
    }
    CTextPanelScope(const CTextPanelScope&) = delete;
    CTextPanelScope& operator=(const CTextPanelScope&) = delete;

private:
    CTextBuffer* text;
    i32 previous;
};

/// Labels placed by importance: each label is printed only where it neither overlaps a label
/// placed before it (the more important ones go first) nor leaves the area, so that crowded
/// labels are thinned instead of printed over each other. A label a little wider than the area
/// gets a little smaller, and one that sticks out at a side (or a little at the top or bottom)
/// moves in.
class CLabelPlacer {
public:
    CLabelPlacer(CTextEngine* engine, u8 buffer, const STextBox& area) : engine(engine), buffer(buffer), area(area) {}
    /// A label with its pen (centred on x when `centred`); higher `priority` is placed first,
    /// equal priorities in the order added.
    void Add(f32 priority, f32 x, f32 y, u32 style, const std::wstring& text, bool centred);
    /// A box other text already takes (no label is placed over it).
    void Reserve(const STextBox& box) { taken.push_back(box); }
    /// Prints the labels that fit; how many.
    u32 Place();

private:
    struct SLabel {
        f32 priority;
        u32 order;
        f32 x, y;
        u32 style;
        std::wstring text;
        bool centred;
    };
    CTextEngine* engine;
    u8 buffer;
    STextBox area;
    std::vector<SLabel> labels;
    std::vector<STextBox> taken;
};

/// Splits `text` at its spaces into lines no wider than `width` in a style at the engine's
/// current scale (a word wider than the width is a line of its own).
std::vector<std::wstring> WrapText(CTextEngine* engine, u32 style, const std::wstring& text, f32 width);

/// The factor (at most 1, at least `smallest`) of the engine's current text scale at which `text`
/// in a style is no wider than `width`.
f32 FitScale(CTextEngine* engine, u32 style, const std::wstring& text, f32 width, f32 smallest);

/// Formats a wide text as Print does (wide printf rules; "%s" takes an 8-bit string), cut to
/// 1023 characters.
std::wstring FormatWide(const wchar_t* format, va_list arguments);

/// Pixel width of `text` in a font file at a pixel size (the sum of its advances); 0 when the
/// font cannot be loaded.
f32 MeasureTextWidth(const char* fontFile, f32 size, const char* text);
