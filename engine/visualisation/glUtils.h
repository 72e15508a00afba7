#pragma once
// The window's shared drawing helpers: labels at points of the 3-D scene drawn from display-list
// fonts (built from FreeType outlines), and the stacked signal traces of the panels with their
// value labels. Render thread only; none of this is reentrant.
#include "varnel/VarnelTypes.h"

#include <string>

class CGlState;
class CTextEngine;
struct SCamera;

/// List bases of the three display-list fonts (256 lists each, one per 8-bit character code).
inline constexpr u32 kListFontBases[3] = {4096, 4352, 4608};
/// The list base every 3-D label uses.
inline constexpr int kLabelListBase = 4608;
/// Font files of the three display-list fonts, in list-base order.
extern const char* const ListFontFiles[3];

/// Builds the three display-list fonts in the current context: list base + c draws character c
/// in model units (an em is 1.0) and moves the origin on by its advance. A font that cannot be
/// found leaves its lists empty (and says so once); false then.
bool BuildDisplayListFonts();
/// Deletes the three list ranges.
void DeleteDisplayListFonts();

/// The distance scale of DrawText3D for a squared eye distance: 1.5 x clamp(d² / 15000, 0.175, 1.25).
f32 Text3DScale(f32 distanceSquared);

/// Width of a label's text in the labels' font, in ems.
f32 LabelTextEms(const char* text);
/// The labels' font's height above and depth below the base line, in ems.
inline constexpr f32 kLabelAscender = 0.93f, kLabelDescender = 0.24f;

/// A label at a scene point facing the viewer of `camera`, scaled by its distance from the eye.
void DrawText3D(CGlState& gl, const SCamera& camera, int listBase, f32 x, f32 y, f32 z, const char* format, ...)
    __attribute__((format(printf, 7, 8)));
/// The same at a fixed scale, face culling off while drawing.
void DrawText3DScaled(CGlState& gl, const SCamera& camera, f32 scale, int listBase, f32 x, f32 y, f32 z,
                      const char* format, ...) __attribute__((format(printf, 8, 9)));
/// The same, leaving face culling as it is.
void DrawText3DScaledCulled(CGlState& gl, const SCamera& camera, f32 scale, int listBase, f32 x, f32 y, f32 z,
                            const char* format, ...) __attribute__((format(printf, 8, 9)));

/// One of the eight trace positions.
struct STraceStrip {
    const wchar_t* label;   ///< label format (wide)
    f32 colour[4];          ///< line colour
    u32 style;              ///< label style
    f32 minHalfSpan;        ///< a range narrower than this is centred and widened to it
    bool showValue;         ///< the label shows the newest sample
};
extern const STraceStrip TraceStripTable[8];

/// The vertices of one trace: `length` (x, y) pairs, the oldest sample first. The range is the
/// trace's {max, min}, centred and widened to +-minHalfSpan when narrower, with 10 % headroom and
/// at least 0.01; samples map into [rowTop - rowHeight, rowTop] (clamped); x steps by
/// width / length from left - 1.
void ComputeTraceVertices(const f32* samples, int length, int width, f32 left, f32 rowTop, f32 rowHeight,
                          const f32 maxMin[2], f32 minHalfSpan, int head, f32* vertices);

/// The label base lines of `count` traces: each trace's rowTop, pushed down by n x (lineHeight + 4)
/// while it lies closer than lineHeight to the previous trace's rowTop (n counts the consecutive
/// crowded traces).
void TraceLabelBaselines(const f32* rowTop, u32 count, f32 lineHeight, f32* baselines);

/// Draws up to eight stacked traces as line strips from their vertex buffers (rebuilt first when
/// updateVertices), and with drawLabels their labels into text buffer `textBuffer` of `text`
/// (none: no labels), their line height `lineHeight`, in a window of windowSize (width, height).
void DrawTraceStrips(CGlState& gl, CTextEngine* text, f32 lineHeight, const f32 windowSize[2], const f32* samples,
                     int length, int width, f32 left, const f32* rowTop, const f32* rowHeight, u32 traceCount,
                     const f32 (*maxMin)[2], f32* vertices, const u32* vertexBuffers, const u32* indexBuffer, int head,
                     bool drawLabels, bool updateVertices, u8 textBuffer);

/// Prints labels one below the other at `left` in the text panel that is open in `buffer`: each
/// label at the base line it asks for where that clears the label above it and the text the
/// panel already holds; labels that would leave the panel at the bottom move up, and when the
/// panel is too low for them all, they get smaller (narrow ones are narrowed by themselves).
/// A buffer without an open panel places them in the window of `windowWidth` x `windowHeight`.
void PlaceStackedLabels(CTextEngine* text, u8 buffer, f32 left, const std::wstring* texts, const f32* wanted,
                        const u32* styles, u32 count, f32 windowWidth, f32 windowHeight);
/// Formats a wide text as the text engine does.
std::wstring FormatText(const wchar_t* format, ...);

/// A filled rectangle (x0, y0) .. (x1, y1) in the current colour and projection.
void FillRect2D(f32 x0, f32 y0, f32 x1, f32 y1);
/// The outline of that rectangle.
void OutlineRect2D(f32 x0, f32 y0, f32 x1, f32 y1);
