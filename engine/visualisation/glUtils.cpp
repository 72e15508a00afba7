/*
 * Draws the scene's text and the electrode's trace strips with OpenGL. BuildDisplayListFonts
 * compiles each character of three fonts into a display list, and the DrawText3D functions then
 * write labels by calling those lists by byte value, so it has to run first, with a current GL
 * context. DrawTraceStrips turns ring buffers of samples into line vertices, uploads and draws
 * them, and passes the labels to PlaceStackedLabels, which shifts and shrinks them until they fit
 * their panel. GL state goes through CGlState where it is tracked, and label drawing restores what
 * it changes.
 */
#include "visualisation/glUtils.h"

#include "NeuroDraw/GlHelpers.h"
#include "visualisation/TextEngine.h"
#include "visualisation/ViewState.h"

#include "varnel/VarnelLog.h"

#include <GL/glu.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <vector>

// The order matches kListFontBases: font f fills the 256 lists from base f. Entry 2 is also the
// one LabelFontAdvances measures.
const char* const ListFontFiles[3] = {"DejaVuSans.ttf", "DejaVuSansMono.ttf", "DejaVuSans-Bold.ttf"};

// Row t describes trace t in the sample, vertex and buffer arrays of DrawTraceStrips, so the order
// must match theirs. A label with showValue set is a format for exactly one floating-point number.
// Only the voltage row has a minimum half span, 50, so small ripples are not blown up to the full
// row height.
const STraceStrip TraceStripTable[8] = {
    {L"Intracortical EEG (in situ)", {0.7f, 0.7f, 0.0f, 1.0f}, 10, 0.0f, false},
    {L"U: %.2f", {0.0f, 0.5f, 0.5f, 1.0f}, 5, 0.0f, true},
    {L"\u03a3 I: %.2f pA", {0.0f, 0.0f, 1.0f, 1.0f}, 4, 0.0f, true},
    {L"V: %.2f mV", {1.0f, 1.0f, 1.0f, 1.0f}, 3, 50.0f, true},
    {L"\u03a3 gAMPA: %.3f nS", {0.7f, 0.7f, 0.0f, 1.0f}, 6, 0.0f, true},
    {L"\u03a3 gNMDA: %.3f nS", {0.7f, 0.7f, 0.7f, 1.0f}, 7, 0.0f, true},
    {L"\u03a3 gGABAa: %.3f nS", {0.0f, 0.7f, 0.7f, 1.0f}, 8, 0.0f, true},
    {L"\u03a3 gGABAb: %.3f nS", {0.7f, 0.7f, 0.7f, 1.0f}, 9, 0.0f, true},
};

namespace {

constexpr const char* kUnit = "glUtils";
// Straight pieces of one curve of a glyph outline.
constexpr int kCurvePieces = 8;

// ---- Glyph outlines ----------------------------------------------------------------------

struct SOutline {
    std::vector<std::vector<GLdouble>> contours;  // x, y, z triples
    // Font units to ems.
    f64 scale = 1.0;
    // The last point stays in font units, because the curve callbacks need it as their start and
    // receive only control and end points.
    f64 lastX = 0, lastY = 0;

    // Needs an open contour; FreeType begins each one with MoveTo, which adds it.
    void Point(f64 x, f64 y) {
        contours.back().insert(contours.back().end(), {x * scale, y * scale, 0.0});
        lastX = x;
        lastY = y;
    }
};

int MoveTo(const FT_Vector* to, void* user) {
    auto* o = static_cast<SOutline*>(user);
    o->contours.emplace_back();
    o->Point(f64(to->x), f64(to->y));
    // A result other than 0 would make FreeType break off the outline.
    return 0;
}
int LineTo(const FT_Vector* to, void* user) {
    static_cast<SOutline*>(user)->Point(f64(to->x), f64(to->y));
    return 0;
}
int ConicTo(const FT_Vector* control, const FT_Vector* to, void* user) {
    auto* o = static_cast<SOutline*>(user);
    // Copied before the loop, since Point overwrites the last position with each piece.
    const f64 x0 = o->lastX, y0 = o->lastY;
    // Starts at 1 because the curve's start is already in the contour. At i = 4, t is 0.5 and the
    // weights are 0.25, 0.5 and 0.25; at i = 8 the piece ends exactly on the end point.
    for (int i = 1; i <= kCurvePieces; ++i) {
        const f64 t = f64(i) / kCurvePieces, u = 1.0 - t;
        o->Point(u * u * x0 + 2 * u * t * control->x + t * t * to->x, u * u * y0 + 2 * u * t * control->y + t * t * to->y);
    }
    return 0;
}
int CubicTo(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
    auto* o = static_cast<SOutline*>(user);
    const f64 x0 = o->lastX, y0 = o->lastY;
    for (int i = 1; i <= kCurvePieces; ++i) {
        const f64 t = f64(i) / kCurvePieces, u = 1.0 - t;
        // The four cubic weights sum to 1; halfway along they are 1/8, 3/8, 3/8 and 1/8.
        const f64 a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
        o->Point(a * x0 + b * c1->x + c * c2->x + d * to->x, a * y0 + b * c1->y + c * c2->y + d * to->y);
    }
    return 0;
}

// New vertices the tessellator makes where contours cross; they live until the polygon ends.
std::deque<std::vector<GLdouble>> combined;
// These callbacks run while a display list is being compiled, so their GL calls are recorded in
// the glyph's list.
void GLAPIENTRY TessBegin(GLenum mode) { glBegin(mode); }
void GLAPIENTRY TessEnd() { glEnd(); }
void GLAPIENTRY TessVertex(void* data) { glVertex3dv(static_cast<const GLdouble*>(data)); }
void GLAPIENTRY TessCombine(GLdouble coords[3], void*[4], GLfloat[4], void** out) {
    // The tessellator keeps the returned pointer until the polygon ends. A deque leaves its
    // existing elements in place as it grows, so earlier pointers stay valid.
    combined.emplace_back(coords, coords + 3);
    *out = combined.back().data();
}
void GLAPIENTRY TessError(GLenum) {}

// One character's list: its filled outline, then the move by its advance.
void CompileGlyph(FT_Face face, GLUtesselator* tess, u32 list, u32 code) {
    glNewList(list, GL_COMPILE);
    // Control codes get index 0, as do characters the font lacks, and end up as lists that draw
    // nothing and advance by 0.
    const FT_UInt index = code >= 32 ? FT_Get_Char_Index(face, code) : 0;
    f64 advance = 0.0;
    // FT_LOAD_NO_SCALE gives coordinates in font units, which is why all sizes are divided by
    // units_per_EM: an advance of 1024 at 2048 units per em becomes 0.5.
    if (index && FT_Load_Glyph(face, index, FT_LOAD_NO_SCALE | FT_LOAD_NO_BITMAP) == 0 &&
        face->glyph->format == FT_GLYPH_FORMAT_OUTLINE) {
        SOutline outline;
        outline.scale = 1.0 / f64(face->units_per_EM);
        FT_Outline_Funcs funcs{MoveTo, LineTo, ConicTo, CubicTo, 0, 0};
        FT_Outline_Decompose(&face->glyph->outline, &funcs, &outline);
        advance = f64(face->glyph->advance.x) * outline.scale;
        if (!outline.contours.empty()) {
            gluTessBeginPolygon(tess, nullptr);
            for (std::vector<GLdouble>& contour : outline.contours) {
                gluTessBeginContour(tess);
                // The tessellator gets pointers into the contour itself and hands them to
                // TessVertex later, so the contours must not change before gluTessEndPolygon.
                for (size_t i = 0; i + 2 < contour.size(); i += 3) gluTessVertex(tess, &contour[i], &contour[i]);
                gluTessEndContour(tess);
            }
            gluTessEndPolygon(tess);
            // Only now has the tessellator finished with the extra vertices.
            combined.clear();
        }
    } else if (index && FT_Load_Glyph(face, index, FT_LOAD_NO_SCALE) == 0) {
        // A glyph without an outline draws nothing but still moves the pen, so the text after it
        // keeps its place.
        advance = f64(face->glyph->advance.x) / f64(face->units_per_EM);
    }
    // The move is part of the list, so calling the lists of a string one after another lays the
    // characters side by side. The caller has to save and restore the matrix around them.
    glTranslated(advance, 0.0, 0.0);
    glEndList();
}

// The label text of the three label operations, formatted.
struct SLabelText {
    char text[256];
};

void DrawLabel(CGlState& gl, const SCamera& camera, const SLabelText& label, f32 scale, int listBase, f32 x, f32 y,
               f32 z, bool cullOff) {
    const char* labelText = label.text;
    // Remembered so that culling is switched back on only if it was on before.
    const bool cullWasOn = gl.CapabilityEnabled(GL_CULL_FACE);
    if (cullOff && cullWasOn) gl.SetCapability(GL_CULL_FACE, false);
    glPushMatrix();
    glTranslatef(x, y, z);
    // Undoes the camera's yaw, automatic rotation and pitch, so the label faces the viewer from
    // wherever the scene is seen.
    glRotatef(360.0f - camera.yaw - camera.autoRotateAngle, 0.0f, 1.0f, 0.0f);
    glRotatef(-camera.pitch, 1.0f, 0.0f, 0.0f);
    glScalef(scale, scale, scale);
    // Saves the list base, which other users of display lists may have set.
    glPushAttrib(GL_LIST_BIT);
    glListBase(GLuint(listBase));
    const size_t n = strnlen(labelText, sizeof label.text);
    // Bytes are read as unsigned, so codes 128 to 255 reach the upper half of the font's 256
    // lists.
    glCallLists(GLsizei(n), GL_UNSIGNED_BYTE, labelText);
    glPopAttrib();
    glPopMatrix();
    if (cullOff && cullWasOn) gl.SetCapability(GL_CULL_FACE, true);
}

}  // namespace

// Returns false when FreeType does not start, in which case no lists are made, or when at least
// one font could not be opened; the other fonts are still built.
bool BuildDisplayListFonts() {
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0) return false;
    GLUtesselator* tess = gluNewTess();
    gluTessCallback(tess, GLU_TESS_BEGIN, reinterpret_cast<void(GLAPIENTRY*)()>(TessBegin));
    gluTessCallback(tess, GLU_TESS_END, reinterpret_cast<void(GLAPIENTRY*)()>(TessEnd));
    gluTessCallback(tess, GLU_TESS_VERTEX, reinterpret_cast<void(GLAPIENTRY*)()>(TessVertex));
    gluTessCallback(tess, GLU_TESS_COMBINE, reinterpret_cast<void(GLAPIENTRY*)()>(TessCombine));
    gluTessCallback(tess, GLU_TESS_ERROR, reinterpret_cast<void(GLAPIENTRY*)()>(TessError));
    // With the nonzero rule, overlapping parts of a glyph stay filled, while holes, whose contours
    // run the other way, stay open.
    gluTessProperty(tess, GLU_TESS_WINDING_RULE, GLU_TESS_WINDING_NONZERO);
    // All outlines lie in the z = 0 plane, so the normal is given rather than worked out from each
    // glyph's points.
    gluTessNormal(tess, 0.0, 0.0, 1.0);
    bool all = true;
    for (u32 f = 0; f < 3; ++f) {
        FT_Face face = nullptr;
        const std::string path = FindFontFile(ListFontFiles[f]);
        if (path.empty() || FT_New_Face(library, path.c_str(), 0, &face) != 0) {
            LogMessage(LogWarning, 0, "The scene's label font %s was not found: labels in it stay empty.", ListFontFiles[f]);
            for (u32 c = 0; c < 256; ++c) {
                // Empty lists take the place of the missing font, so text drawn with this base
                // shows nothing and replaces whatever the lists held.
                glNewList(kListFontBases[f] + c, GL_COMPILE);
                glEndList();
            }
            all = false;
            continue;
        }
        for (u32 c = 0; c < 256; ++c) CompileGlyph(face, tess, kListFontBases[f] + c, c);
        FT_Done_Face(face);
    }
    gluDeleteTess(tess);
    FT_Done_FreeType(library);
    return all;
}

void DeleteDisplayListFonts() {
    for (u32 base : kListFontBases) glDeleteLists(base, 256);
}

f32 Text3DScale(f32 d2) { return 1.5f * std::clamp(d2 / 15000.0f, 0.175f, 1.25f); }

// The first call reads the font and later calls reuse the table, so the returned 256 values stay
// valid while the program runs.
const f32* LabelFontAdvances() {
    // The advances of the labels' font (list base 4608) in ems, read once from the font file.
    static const std::vector<f32> advances = [] {
        // 0.6 em for each character is the estimate kept when the font cannot be read.
        std::vector<f32> a(256, 0.6f);
        FT_Library library = nullptr;
        if (FT_Init_FreeType(&library) != 0) return a;
        FT_Face face = nullptr;
        const std::string path = FindFontFile(ListFontFiles[2]);
        if (!path.empty() && FT_New_Face(library, path.c_str(), 0, &face) == 0) {
            for (u32 c = 0; c < 256; ++c) {
                const FT_UInt index = c >= 32 ? FT_Get_Char_Index(face, c) : 0;
                // Follows CompileGlyph's rule, with 0 for control codes and missing characters, so
                // measured widths agree with the drawn text.
                a[c] = index && FT_Load_Glyph(face, index, FT_LOAD_NO_SCALE) == 0
                           ? f32(face->glyph->advance.x) / f32(face->units_per_EM)
                           : 0.0f;
            }
            FT_Done_Face(face);
        }
        FT_Done_FreeType(library);
        return a;
    }();
    return advances.data();
}

// The result times the label's scale is the drawn width: at the fallback advance, three characters
// make 1.8 ems, or 3.6 units at scale 2. The cast to u8 keeps characters above 127 from giving a
// negative index.
f32 LabelTextEms(const char* text) {
    const f32* advances = LabelFontAdvances();
    f32 ems = 0.0f;
    for (const char* c = text; *c; ++c) ems += advances[u8(*c)];
    return ems;
}

// Text beyond 255 characters is cut off. The size follows from the distance between the label and
// the camera's eye.
void DrawText3D(CGlState& gl, const SCamera& camera, int listBase, f32 x, f32 y, f32 z, const char* format, ...) {
    SLabelText label;
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(label.text, sizeof label.text, format, arguments);
    va_end(arguments);
    const f32 dx = x - camera.eye[0], dy = y - camera.eye[1], dz = z - camera.eye[2];
    DrawLabel(gl, camera, label, Text3DScale(dx * dx + dy * dy + dz * dz), listBase, x, y, z, true);
}

// Takes the size from the caller instead of the distance, and draws with face culling off.
void DrawText3DScaled(CGlState& gl, const SCamera& camera, f32 scale, int listBase, f32 x, f32 y, f32 z,
                      const char* format, ...) {
    SLabelText label;
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(label.text, sizeof label.text, format, arguments);
    va_end(arguments);
    DrawLabel(gl, camera, label, scale, listBase, x, y, z, true);
}

// As above, but leaves face culling as the caller has set it.
void DrawText3DScaledCulled(CGlState& gl, const SCamera& camera, f32 scale, int listBase, f32 x, f32 y, f32 z,
                            const char* format, ...) {
    SLabelText label;
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(label.text, sizeof label.text, format, arguments);
    va_end(arguments);
    DrawLabel(gl, camera, label, scale, listBase, x, y, z, false);
}

// ---- Trace strips ------------------------------------------------------------------------

void ComputeTraceVertices(const f32* samples, int length, int width, f32 left, f32 rowTop, f32 rowHeight,
                          const f32 maxMin[2], f32 m, int head, f32* vertices) {
    f32 hi = maxMin[0], lo = maxMin[1];
    // A range narrower than m is widened to m on both sides of its middle: with m 50, -60 to -70
    // becomes -15 to -115.
    if (hi - lo < m) {
        const f32 c = (hi + lo) * 0.5f;
        hi = c + m;
        lo = c - m;
    }
    // Leaves a tenth of the range free above the highest sample, and the floor of 0.01 keeps a
    // flat trace from dividing by zero. A range of 100 in a row 56 high gives span 110 and scale
    // 0.5, so the maximum lies 50 above the bottom.
    const f32 span = std::max((hi - lo) * 1.1f, 0.01f);
    const f32 scale = (rowHeight - 1.0f) / span;
    const f32 bottom = rowTop - rowHeight;
    const f32 step = length > 0 ? f32(width) / f32(length) : 0.0f;
    for (int k = length - 1; k >= 0; --k) {
        // The samples form a ring with the newest at head. With length 5 and head 2, k = 0 reads
        // slot 3, the oldest, and k = 4 reads slot 2, so time runs from left to right.
        const int slot = (head + 1 + k) % length;
        const f32 y = std::clamp((samples[slot] - lo) * scale + bottom, bottom, bottom + rowHeight);
        vertices[2 * k] = f32(k) * step + left - 1.0f;
        vertices[2 * k + 1] = y;
    }
}

// Rows closer than a line height to the one before count as crowded, and each steps its label
// further down. Three tops at 300 with lineHeight 16 give baselines 300, 280 and 260.
void TraceLabelBaselines(const f32* rowTop, u32 count, f32 lineHeight, f32* baselines) {
    u32 crowded = 0;
    for (u32 t = 0; t < count; ++t) {
        if (t > 0 && std::fabs(rowTop[t - 1] - rowTop[t]) < lineHeight)
            ++crowded;
        else
            crowded = 0;
        baselines[t] = rowTop[t] - f32(crowded) * (lineHeight + 4.0f);
    }
}

void DrawTraceStrips(CGlState& gl, CTextEngine* text, f32 lineHeight, const f32 windowSize[2], const f32* samples,
                     int length, int width, f32 left, const f32* rowTop, const f32* rowHeight, u32 traceCount,
                     const f32 (*maxMin)[2], f32* vertices, const u32* vertexBuffers, const u32* indexBuffer, int head,
                     bool drawLabels, bool updateVertices, u8 textBuffer) {
    if (traceCount == 0 || length <= 0) return;
    // The strip table and the label arrays below hold eight entries.
    traceCount = std::min<u32>(traceCount, 8);
    CGLScopedStateDisabler lighting(gl, GL_LIGHTING);
    if (updateVertices) {
        for (u32 t = 0; t < traceCount; ++t) {
            // Each trace owns 2 * length floats, an x and a y per sample.
            f32* v = vertices + size_t(t) * 2 * length;
            ComputeTraceVertices(samples + size_t(t) * length, length, width, left, rowTop[t], rowHeight[t], maxMin[t],
                                 TraceStripTable[t].minHalfSpan, head, v);
            gl.InvalidateArrayState();
            gl.BindBuffer(GL_ARRAY_BUFFER_ARB, vertexBuffers[t], kUnit, __LINE__);
            // Eight bytes per vertex, two floats. This call only fills storage, so the buffer must
            // already be at least that large.
            glBufferSubDataARB(GL_ARRAY_BUFFER_ARB, 0, GLsizeiptrARB(length) * 8, v);
            gl.BindBuffer(GL_ARRAY_BUFFER_ARB, 0, kUnit, __LINE__);
        }
    }
    for (u32 t = 0; t < traceCount; ++t) {
        const f32* c = TraceStripTable[t].colour;
        gl.SetColourF(c[0], c[1], c[2], c[3]);
        gl.InvalidateArrayState();
        gl.BindBuffer(GL_ARRAY_BUFFER_ARB, vertexBuffers[t], kUnit, __LINE__);
        gl.VertexPointer(2, GL_FLOAT, 0, nullptr);
        gl.BindBuffer(GL_ELEMENT_ARRAY_BUFFER_ARB, *indexBuffer, kUnit, __LINE__);
        // The indices are 16 bits wide, so one strip can address at most 65536 vertices. The null
        // pointer means offset 0 in the bound index buffer.
        glDrawElements(GL_LINE_STRIP, GLsizei(length), GL_UNSIGNED_SHORT, nullptr);
        gl.BindBuffer(GL_ELEMENT_ARRAY_BUFFER_ARB, 0, kUnit, __LINE__);
        gl.BindBuffer(GL_ARRAY_BUFFER_ARB, 0, kUnit, __LINE__);
        gl.InvalidateArrayState();
    }
    // Without a text engine the traces are still drawn; only the labels are left out.
    if (!drawLabels || !text) return;
    f32 baselines[8];
    TraceLabelBaselines(rowTop, traceCount, lineHeight, baselines);
    std::wstring texts[8];
    f32 wanted[8];
    u32 styles[8];
    for (u32 t = 0; t < traceCount; ++t) {
        const STraceStrip& strip = TraceStripTable[t];
        // The number shown is the newest sample, the one at head.
        texts[t] = strip.showValue ? FormatText(strip.label, f64(samples[size_t(t) * length + head])) : std::wstring(strip.label);
        wanted[t] = baselines[t] - lineHeight;
        styles[t] = strip.style;
    }
    PlaceStackedLabels(text, textBuffer, left, texts, wanted, styles, traceCount, windowSize[0], windowSize[1]);
}

std::wstring FormatText(const wchar_t* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::wstring text = FormatWide(format, arguments);
    va_end(arguments);
    return text;
}

// Tries the whole stack at scale 1 and then at 0.9 of the scale before, until it fits. The sixth
// try, at about 0.59, is the first below 0.6 and is printed whether it fits or not. The count must
// match all three arrays.
void PlaceStackedLabels(CTextEngine* engine, u8 buffer, f32 left, const std::wstring* texts, const f32* wanted,
                        const u32* styles, u32 count, f32 windowWidth, f32 windowHeight) {
    if (!engine || count == 0) return;
    CTextBuffer& out = engine->Buffer(buffer);
    // A negative panel index means no panel is open, and the whole window is the area.
    const i32 panel = out.CurrentPanel();
    const STextBox area =
        panel >= 0 ? out.Panels()[size_t(panel)].area : STextBox{0.0f, 0.0f, windowWidth, windowHeight};
    // What the panel already shows (its title) stays clear.
    std::vector<STextBox> taken;
    for (const STextRun& r : out.Runs())
        if (r.panel == panel) taken.push_back(r.box);
    std::vector<f32> y(count);
    std::vector<f32> scales(count);
    for (f32 scale = 1.0f;; scale *= 0.9f) {
        const bool last = scale < 0.6f;
        CTextScale textScale(engine, scale);
        // The first label's font sets the line pitch for the whole stack; 10 and 3 stand in when
        // it has none.
        CTextFont* font = engine->StyleFont(styles[0]);
        const f32 ascender = font ? font->Ascender() : 10.0f, descender = font ? font->Descender() : 3.0f;
        const f32 pitch = ascender + descender + 0.5f;
        // Each where it was meant to go, but below the one before it and below the panel's text.
        for (u32 t = 0; t < count; ++t) {
            // y grows upwards, so min moves a label down: with pitch 13.5, wanted heights 100 and
            // 95 become 100 and 86.5.
            y[t] = t ? std::min(wanted[t], y[t - 1] - pitch) : std::min(wanted[t], area.top - ascender);
            for (const STextBox& b : taken)
                if (engine->TextBoxAt(styles[t], texts[t], left, y[t]).Overlaps(b)) y[t] = b.bottom - ascender - 0.5f;
        }
        // Those that would leave the panel at the bottom move up as little as they must.
        if (y[count - 1] - descender < area.bottom) {
            y[count - 1] = area.bottom + descender;
            // Goes from the bottom label upwards and lifts one only when the label below has come
            // too close.
            for (u32 t = count - 1; t-- > 0;) y[t] = std::max(y[t], y[t + 1] + pitch);
        }
        // Lifting may have pushed the first label out at the top, and then a smaller scale is
        // needed.
        bool fits = y[0] + ascender <= area.top + 0.1f;
        for (u32 t = 0; t < count && fits; ++t) {
            scales[t] = FitScale(engine, styles[t], texts[t], area.right - left - 2.0f, 0.5f);
            const STextBox box = engine->TextBoxAt(styles[t], texts[t], left, y[t]);
            for (const STextBox& b : taken) fits = fits && !box.Overlaps(b);
        }
        if (fits || last) {
            for (u32 t = 0; t < count; ++t) {
                CTextScale own(engine, scale * scales[t]);
                // The text is passed as an argument and not as the format, so a percent sign in it
                // is printed as it stands.
                engine->Print(buffer, left, y[t], styles[t], L"%ls", texts[t].c_str());
            }
            return;
        }
    }
}

namespace {
// The corners go round the edge in order, so the same four serve a filled quad and a closed line
// loop.
void Rect2D(GLenum mode, f32 x0, f32 y0, f32 x1, f32 y1) {
    glBegin(mode);
    glVertex2f(x0, y0);
    glVertex2f(x1, y0);
    glVertex2f(x1, y1);
    glVertex2f(x0, y1);
    glEnd();
}
}  // namespace

void FillRect2D(f32 x0, f32 y0, f32 x1, f32 y1) { Rect2D(GL_QUADS, x0, y0, x1, y1); }
void OutlineRect2D(f32 x0, f32 y0, f32 x1, f32 y1) { Rect2D(GL_LINE_LOOP, x0, y0, x1, y1); }
