#pragma once
// Tying tract ends to surface triangles: walks of the brain voxel grid around the cell of an end,
// ring after ring, that pick the nearest reachable triangle below the surface (the default
// search) or the triangle that the tract's end segment, extended, meets (the alternate search);
// the point-to-triangle distance they share; and the identification of the tracts that end in
// the thalamus or the brainstem.
#include "circuit/TractData.h"

#include "SimulationBlock.h"
#include "varnel/VarnelTypes.h"

/// Squared distance from p to inner triangle t, with the weights of corners 0, 1, 2 of the
/// nearest point when p projects inside the triangle (else -1 for corners 0 and 1).
f32 PointTriangleDistance(u32 t, const f32 p[3], f32* w0, f32* w1, f32* w2);

/// Maps end `end` (0 first point, 1 last) of record `record` at point p (in cell `cell`) to the
/// nearest reachable triangle within the end search radius: the record's triangle and match.
void MapTractEndToTriangle(u8 end, STractData* data, SWhiteMatterTract* record, const i32 cell[3], const f32 p[3],
                           const STractInputs& inputs, u8 node);
/// The alternate mapping of one end: the triangle that the tract's end segment, extended beyond
/// the end, meets nearest to the end point.
void MapTractEndByExtension(u8 end, STractData* data, SWhiteMatterTract* record, const i32 cell[3], const f32 p[3],
                            const STractInputs& inputs, u8 node);
/// The ring walk of the alternate search: the triangle crossed by the segment F-h nearest to the
/// polyline end point E. False when none.
bool CastTractExtension(const STractInputs& inputs, const f32 E[3], const f32 g[3], const f32 h[3], const f32 F[3],
                        f32 match[2], f32 hit[3], u32* triangle, i32 radius, bool reversed, u8 node);

/// Sets ThalamusMarks and BrainstemMarks of every tract (on all workers) and counts the marks.
void ClassifyTractEnds(const STractInputs& inputs, u32* thalamic, u32* brainstem);
