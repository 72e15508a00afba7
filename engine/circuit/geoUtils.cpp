/*
 * Turns a neuron's soma and axon target points into one segment per layer slot, then measures
 * distances against those segments and orders the results. ComputeArborLimits fills a caller's
 * SNeuronArborLimits point by point; AxonDistanceQuery later reads the same layout through the
 * global NeuronArborLimits, so that array must be set and filled before the first query. A query
 * picks an axon target first, then measures to that target's segment in the requested slot, from a
 * point or from another segment. The sort and the comparisons keep no state and work on whatever
 * distances the caller supplies.
 */
#include "circuit/geoUtils.h"

#include "circuit/brainMesh.h"

#include "CorticalLayers.h"
#include "NeuroProject/NeuroProject.h"
#include "NeuronEnums.h"
#include "neuronData.h"
#include "NeuronIndex.h"

#include "varnel/VarnelLog.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

/// Line that the arbor limits' fatal message names.
constexpr u32 kArborRegionLine = 90;

constexpr f32 kFloatEpsilon = 1.1920929e-7f;

// Copies all four components of both ends, but takes the length from x, y and z only. Equal ends
// give a segment of length 0, which the distance routines accept.
void Fill(SArborLimit& limit, const f32 top[4], const f32 bottom[4], f32 spread, f32 spreadSquared) {
    memcpy(limit.Top, top, sizeof limit.Top);
    memcpy(limit.Bottom, bottom, sizeof limit.Bottom);
    limit.Spread = spread;
    limit.SpreadSquared = spreadSquared;
    const f32 d[3] = {top[0] - bottom[0], top[1] - bottom[1], top[2] - bottom[2]};
    limit.Length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    limit.LengthSquared = limit.Length * limit.Length;
}

}  // namespace

// Writes nothing when the neuron has no record, so `limits` then keeps what the caller had in it.
void ComputePointArborLimits(SSimulationBlock* block, const CNeuroProject& project, u32 neuron, u32 triangle,
                             const f32 position[4], u8 selector, SArborLimit limits[kArborSlots]) {
    const CBrainModel& model = theBrainModel;
    const SNeuronRecord* record = NeuronRecordFromIndex(block, neuron);
    if (!record) return;
    const SNeuron* type = project.neuronTypes.at(record->typeIndex);
    const bool soma = selector == kSomaPoint;
    const f32* spread = soma ? type->dendSpreadBySlot : type->axonSpreadBySlot;
    const f32* spreadSquared = soma ? type->dendSpreadSqBySlot : type->axonSpreadSqBySlot;
    const SNeuronPlacement& placement =
        soma ? BrainGeometry.Placement[neuron] : BrainGeometry.AxonTargetPlacement[kAxonTargetSlots * size_t(neuron) + selector];

    // Triangles from the cortex's end on have no layers: all seven slots shrink to the point
    // itself and keep their own spreads.
    if (triangle >= model.structures[GroupCortex].endTriangle) {
        for (u32 s = 0; s < kArborSlots; ++s) Fill(limits[s], position, position, spread[s], spreadSquared[s]);
        return;
    }
    // The epsilon keeps the thickness above zero where the model gives zero.
    const f32 thickness =
        CorticalThicknessAt(model, triangle, placement.BaryU, placement.BaryV, placement.BaryW) + kFloatEpsilon;
    const u16 region = model.GetTriangleRegionCode(triangle);
    // A triangle without a region code takes the same fatal path as a region without a layer map.
    const SLayerThicknessMap* map = region == kNoRegionCode ? nullptr : RegionLayerMap(model, region);
    if (!map) {
        LogMessage(LogFatal, 0,
                   "Internal error occurred while calculating axonal/dendritic arbor bounding limits (file: %s, line: %u)",
                   kGeoUtilsModule, kArborRegionLine);
        return;
    }
    const f32 n[4] = {placement.Normal.x, placement.Normal.y, placement.Normal.z, placement.Normal.w};
    for (u32 s = 0; s < kCorticalLayerCount; ++s) {
        // The bounds are fractions of the thickness counted up from the bottom, so 1 lies at
        // `position`. With thickness 2 and bounds 0.75 and 0.5, the segment runs from 0.5 to 1.0
        // below it, against the normal.
        const f32 down = (1.0f - map->layerBounds[s][0]) * thickness, downBottom = (1.0f - map->layerBounds[s][1]) * thickness;
        f32 top[4], bottom[4];
        for (int k = 0; k < 4; ++k) {
            top[k] = position[k] - down * n[k];
            bottom[k] = position[k] - downBottom * n[k];
        }
        Fill(limits[s], top, bottom, spread[s], spreadSquared[s]);
    }
    // Slot 6 has no entry in the layer map; it becomes a zero-length segment at the point, so a
    // distance to it is the distance to the point.
    Fill(limits[6], position, position, spread[6], spreadSquared[6]);
}

void ComputeArborLimits(SSimulationBlock* block, const CNeuroProject& project, const SNeuronRecord* record,
                        SNeuronArborLimits* limits) {
    const u32 neuron = NeuronIndexFromRecord(block, record);
    // No index was found for the record: the limits stay untouched.
    if (neuron == 0xFFFFFFFFu) return;
    const f32* soma = SomaPoint(record);
    // The limits copy four components, so the soma's three are widened with a zero.
    const f32 somaPoint[4] = {soma[0], soma[1], soma[2], 0.0f};
    ComputePointArborLimits(block, project, neuron, BrainGeometry.NeuronTriangle[neuron], somaPoint, kSomaPoint,
                            limits->Points[0]);
    const SAxonTargets& targets = BrainGeometry.AxonTargets[neuron];
    for (u8 k = 0; k < kAxonTargetSlots; ++k) {
        // Target 0 is computed without a flag test. A skipped target's records are not cleared
        // here, so the caller must pass zeroed limits if they are to read as zero.
        if (k == 1 && !(record->flags & NeuronTarget2Valid)) continue;
        if (k == 2 && !(record->flags & NeuronTarget3Valid)) continue;
        ComputePointArborLimits(block, project, neuron, targets.Triangle[k], &record->axonTargets[k].x, k,
                                limits->Points[1 + k]);
    }
}

// ---- Synapse geometry ----------------------------------------------------------------------

SNeuronArborLimits* NeuronArborLimits = nullptr;

namespace {

f32 Clamp01(f32 x) { return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x); }

}  // namespace

// Without a valid second target there is nothing to compare, and the third target's flag is not
// even looked at.
u32 NearestAxonTarget(const CNeuroProject& project, u32 j, const SNeuronRecord& record, const f32 P[3], u8 side) {
    if (!(record.flags & NeuronTarget2Valid)) return 0;
    const SNeuron* type = project.neuronTypes.at(record.typeIndex);
    // One in the other hemisphere counts 1000 farther unless its projection may cross.
    const SAxonTargets& targets = BrainGeometry.AxonTargets[j];
    // Caps a target's triangle number, such as an unresolved one, before the hemisphere lookup.
    const u32 lastTriangle = BrainGeometry.TriangleCount ? BrainGeometry.TriangleCount - 1 : 0;
    const u32 points = (record.flags & NeuronTarget3Valid) ? 3 : 2;
    u32 chosen = 0;
    f32 best = 0.0f;
    for (u32 t = 0; t < points; ++t) {
        const f32* a = &record.axonTargets[t].x;
        const f32 w[3] = {P[0] - a[0], P[1] - a[1], P[2] - a[2]};
        // The distance stays squared, and so does the 1000 added below: a wrong-side target at
        // squared distance 4 scores 1004 and loses to a right-side one at 900. It is a penalty,
        // not an exclusion, so a wrong-side target can still win.
        f32 d = Dot3(w, w);
        const bool crossingAllowed = t < type->projectionCount && type->projections[t].hemisphere == HemiContralateral;
        if (TriangleSide(theBrainModel, std::min(targets.Triangle[t], lastTriangle)) != side && !crossingAllowed)
            d += 1000.0f;
        // Target 0 seeds the minimum; the strict comparison then keeps the lower target on a tie.
        if (t == 0 || d < best) chosen = t, best = d;
    }
    return chosen;
}

// Projects P on the segment's direction and applies Pythagoras. For A (0,0,0), B (2,0,0), P
// (1,3,0): s = 2, ee = 4, and 10 - 4/4 gives 9. A zero-length segment has s = 0 and returns the
// distance to A.
f32 PointSegmentDistanceSq(const f32 P[3], const f32 A[3], const f32 B[3]) {
    const f32 e[3] = {B[0] - A[0], B[1] - A[1], B[2] - A[2]};
    const f32 w[3] = {P[0] - A[0], P[1] - A[1], P[2] - A[2]};
    const f32 s = Dot3(e, w), ee = Dot3(e, e);
    if (s <= 0.0f) return Dot3(w, w);
    if (s < ee) return Dot3(w, w) - s * s / (ee + kFloatEpsilon);
    const f32 b[3] = {P[0] - B[0], P[1] - B[1], P[2] - B[2]};
    return Dot3(b, b);
}

// Neuron j must have a record and computed limits. The target is chosen by P in both forms; Q
// matters only in the segment form.
void AxonDistanceQuery(const SSimulationBlock* block, const CNeuroProject& project, u32 j, u32 /*postsynaptic*/, u8 side,
                       u8 k, const f32 P[3], const f32 Q[3], u8 pointForm, f32* Y, u8* chosen) {
    const SNeuronRecord* record = NeuronRecordFromIndex(block, j);
    const SNeuron* type = project.neuronTypes.at(record->typeIndex);
    *chosen = 0;
    // A spread of exactly 0 marks a slot the type does not reach. Callers must test for the
    // negative result before comparing it with a radius, or it would pass as the nearest.
    if (type->axonSpreadBySlot[k] == 0.0f) {
        *Y = -1.0f;
        return;
    }
    *chosen = u8(NearestAxonTarget(project, j, *record, P, side));
    // Point 0 of the records is the soma, hence the 1 added to the target.
    const SArborLimit& limit = NeuronArborLimits[j].Points[1 + *chosen][k];
    const f32* A = limit.Top;
    const f32* B = limit.Bottom;
    if (!pointForm) {
        *Y = SegmentDistanceSq(Q, P, A, B);
        return;
    }
    *Y = PointSegmentDistanceSq(P, A, B);
}

// Finds s on the infinite lines, clamps it, derives t from it, and recomputes s if t had to be
// clamped. Degenerate segments are split off first, so no division below has a zero divisor.
void SegmentClosestParameters(const f32 A0[3], const f32 A1[3], const f32 B0[3], const f32 B1[3], f32* sOut,
                              f32* tOut) {
    constexpr f32 eps = 1e-7f;
    const f32 d1[3] = {A1[0] - A0[0], A1[1] - A0[1], A1[2] - A0[2]};
    const f32 d2[3] = {B1[0] - B0[0], B1[1] - B0[1], B1[2] - B0[2]};
    const f32 r[3] = {A0[0] - B0[0], A0[1] - B0[1], A0[2] - B0[2]};
    const f32 a = Dot3(d1, d1), e = Dot3(d2, d2), f = Dot3(d2, r);
    f32 s = 0.0f, t = 0.0f;
    if (a <= eps && e <= eps) {
        s = t = 0.0f;
    } else if (a <= eps) {
        s = 0.0f;
        t = Clamp01(f / e);
    } else {
        const f32 c = Dot3(d1, r);
        if (e <= eps) {
            t = 0.0f;
            s = Clamp01(-c / a);
        } else {
            const f32 b = Dot3(d1, d2);
            const f32 denom = a * e - b * b;
            // Parallel segments have no single closest pair; s = 0 is taken and t follows from it.
            s = denom != 0.0f ? Clamp01((b * f - c * e) / denom) : 0.0f;
            // Here t is still multiplied by e, so it is tested against 0 and e and divided only
            // when inside. A from (0,0,0) to (2,0,0) and B from (3,1,0) to (3,5,0) give s = 1.5,
            // clamped to 1, then t = -4, which becomes 0.
            t = b * s + f;
            if (t < 0.0f) {
                t = 0.0f;
                s = Clamp01(-c / a);
            } else if (t > e) {
                t = 1.0f;
                s = Clamp01((b - c) / a);
            } else {
                t = t / e;
            }
        }
    }
    *sOut = s;
    *tOut = t;
}

f32 SegmentDistanceSq(const f32 A0[3], const f32 A1[3], const f32 B0[3], const f32 B1[3]) {
    f32 s, t;
    SegmentClosestParameters(A0, A1, B0, B1, &s, &t);
    const f32 d1[3] = {A1[0] - A0[0], A1[1] - A0[1], A1[2] - A0[2]};
    const f32 d2[3] = {B1[0] - B0[0], B1[1] - B0[1], B1[2] - B0[2]};
    const f32 g[3] = {A0[0] + d1[0] * s - B0[0] - d2[0] * t, A0[1] + d1[1] * s - B0[1] - d2[1] * t,
                      A0[2] + d1[2] * s - B0[2] - d2[2] * t};
    return Dot3(g, g);
}

void SortByDistance(u32* indices, f32* distances, u32 count) {
    // Also keeps `count - 1` from wrapping when the count is 0.
    if (count < 2) return;
    const auto swap = [&](u32 a, u32 b) {
        std::swap(indices[a], indices[b]);
        std::swap(distances[a], distances[b]);
    };
    // Pending partitions [lo, hi]; the larger is pushed, the smaller done first, so the stack
    // never holds more than log2(count) entries.
    u32 stackLo[64], stackHi[64];
    u32 top = 0;
    u32 lo = 0, hi = count - 1;
    for (;;) {
        if (hi - lo + 1 <= 8) {
            // Small partitions: move the largest to the end, again and again.
            for (u32 end = hi; end > lo; --end) {
                u32 largest = lo;
                for (u32 i = lo + 1; i <= end; ++i)
                    if (distances[i] > distances[largest]) largest = i;
                swap(largest, end);
            }
            if (top == 0) return;
            --top;
            lo = stackLo[top];
            hi = stackHi[top];
            continue;
        }
        // The median of the first, middle and last as pivot, kept at lo.
        const u32 mid = lo + (hi - lo) / 2;
        // These three swaps order first, middle and last, so hi holds a value no smaller than the
        // pivot.
        if (distances[mid] < distances[lo]) swap(mid, lo);
        if (distances[hi] < distances[lo]) swap(hi, lo);
        if (distances[hi] < distances[mid]) swap(hi, mid);
        swap(lo, mid);
        const f32 pivot = distances[lo];
        u32 i = lo, j = hi + 1;
        for (;;) {
            // Both scans stop at values equal to the pivot, which splits long runs of equal
            // distances instead of leaving them on one side. The pivot at lo stops the downward
            // scan.
            do ++i;
            while (i <= hi && distances[i] < pivot);
            do --j;
            while (distances[j] > pivot);
            if (i >= j) break;
            swap(i, j);
        }
        // j rests on a value no larger than the pivot, so this swap puts the pivot in its final
        // place and neither part includes it.
        swap(lo, j);
        // [lo, j - 1] and [j + 1, hi]: go on with the smaller, keep the larger for later.
        const u32 leftSize = j - lo, rightSize = hi - j;
        u32 nextLo = lo, nextHi = j - 1, laterLo = j + 1, laterHi = hi;
        if (leftSize > rightSize) {
            std::swap(nextLo, laterLo);
            std::swap(nextHi, laterHi);
        }
        // A partition of more than 8 leaves at least 8 elements beside the pivot: the larger
        // part is never empty.
        stackLo[top] = laterLo;
        stackHi[top] = laterHi;
        ++top;
        // An empty smaller part needs no sorting: the larger part just pushed is taken back at
        // once.
        if (std::min(leftSize, rightSize)) {
            lo = nextLo;
            hi = nextHi;
        } else {
            --top;
            lo = stackLo[top];
            hi = stackHi[top];
        }
    }
}

// The flags are compared as raw bytes, so they must be 0 or 1: two different nonzero values would
// put each candidate before the other. A candidate with a map distance precedes one without it,
// whatever their weighted distances; equal map distances fall through to the weighted ones.
int CompareSynapseCandidates(const SSynapseCandidate* a, const SSynapseCandidate* b) {
    if (a->HasMapDistance != b->HasMapDistance) return a->HasMapDistance ? -1 : 1;
    if (a->HasMapDistance && a->MapDistanceSquared != b->MapDistanceSquared)
        return a->MapDistanceSquared < b->MapDistanceSquared ? -1 : 1;
    if (a->WeightedDistance != b->WeightedDistance) return a->WeightedDistance < b->WeightedDistance ? -1 : 1;
    return 0;
}

// The context is ignored. The elements sorted must be the candidates themselves, not pointers to
// them.
int CompareSynapseCandidates(void*, const void* a, const void* b) {
    return CompareSynapseCandidates(static_cast<const SSynapseCandidate*>(a), static_cast<const SSynapseCandidate*>(b));
}
