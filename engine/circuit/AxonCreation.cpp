// Axon creation: for each axonal projection of a neuron's type, a target triangle (the neuron's
// own surface point for a local projection, else the far end of a white-matter tract, with the
// visual pathway's retinotopic corrections), the path length and the tract, and a target point.
#include "circuit/BuilderWorkers.h"

#include "circuit/NeuronClassification.h"
#include "circuit/TractEndpoints.h"
#include "circuit/brainMesh.h"

#include "NeuroProject/NeuroProject.h"
#include "NeuroProject/TypeTables.h"
#include "NeuronEnums.h"
#include "NeuronIndex.h"
#include "neuronData.h"

#include "varnel/VarnelLog.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace {

void SomaPosition(const SNeuronRecord* record, f32 out[4]) {
    const f32* p = SomaPoint(record);
    out[0] = p[0], out[1] = p[1], out[2] = p[2], out[3] = 0.0f;
}

void MarkTract(SWhiteMatterTract& tract) {
    std::atomic_ref<u32>(tract.Flags).fetch_or(TractUsedByAxon, std::memory_order_relaxed);
}

void CentroidOf(u32 triangle, f32 out[4]) {
    const SVertex4& c = BrainGeometry.Centroids[triangle];
    out[0] = c.x, out[1] = c.y, out[2] = c.z, out[3] = c.w;
}

/// The tract search of a projection, asked again (five calls in all) while it answers the
/// soma's own triangle.
i32 SearchTract(f32 greyMatterReach, u32 soma, const f32 origin[4], u8 side, u32 code, u8 home, u8 target,
                u32* farTriangle, u8* farEnd) {
    i32 record = -1;
    for (u32 call = 0; call < 5; ++call) {
        record = FindTractForAxon(greyMatterReach, soma, origin, farTriangle, farEnd, side, code, home, target);
        if (*farTriangle != soma) break;
    }
    return record;
}

/// Length of a polyline between two of its points.
f32 PolylineLength(u32 tract, u32 from, u32 to) {
    u32 count;
    const f32* p = TractPolyline(TractData, tract, &count);
    if (!p || count == 0) return 0.0f;
    if (from > to) std::swap(from, to);
    to = std::min(to, count - 1);
    f32 length = 0.0f;
    for (u32 i = from; i < to; ++i) {
        const f32* a = p + 3 * size_t(i);
        const f32* b = a + 3;
        length += std::sqrt((b[0] - a[0]) * (b[0] - a[0]) + (b[1] - a[1]) * (b[1] - a[1]) + (b[2] - a[2]) * (b[2] - a[2]));
    }
    return length;
}

}  // namespace

bool CreateNeuronAxons(SBuilderThreadArgs* args, u32 neuron, SMwcRandom4* axonRandom) {
    SSimulationBlock* block = args->Block;
    const CBrainModel& model = theBrainModel;
    SCircuitGeometry& g = BrainGeometry;
    SNeuronRecord* record = NeuronRecordFromIndex(block, neuron);
    SNeuron* type = ProjectOf(block)->neuronTypes.at(record->typeIndex);
    const u8 category = NeuronTypeTables.typeCategory[record->typeIndex];
    const u32 t = g.NeuronTriangle[neuron];
    const SNeuronPlacement& soma = g.Placement[neuron];
    SMwcRandom4* random = &args->State->Random;

    const SBuildShape& shape = *args->Shape;
    const bool retinal = shape.retinalInput;
    const bool mapped = retinal && IsLgnMapKind(soma.MapKind);
    const bool v1 = retinal && IsOnV1Triangle(block, neuron);

    // The axon leaves from the bottom of the cortex below the soma.
    f32 origin[4];
    memcpy(origin, &g.NeuronSurfacePoint[neuron], sizeof origin);
    if (t < model.structures[GroupCortex].endTriangle) {
        const f32 d = CorticalThicknessAt(model, t, soma.BaryU, soma.BaryV, soma.BaryW);
        const f32 n[4] = {soma.Normal.x, soma.Normal.y, soma.Normal.z, soma.Normal.w};
        for (int k = 0; k < 4; ++k) origin[k] -= d * n[k];
    }
    const u8 h = TriangleSide(model, t);

    SAxonTargets& targets = g.AxonTargets[neuron];
    for (u32 k = 0; k < kAxonTargetSlots; ++k) targets.Triangle[k] = t, targets.PathLength[k] = -1.0f, targets.Tract[k] = -1;
    record->flags |= NeuronAxonsBuilt;

    // The local target of slot `slot`: the neuron's own surface point (a brainstem cell's soma).
    const auto placeLocal = [&](u32 slot) {
        f32* point = &record->axonTargets[slot].x;
        targets.Triangle[slot] = t;
        targets.PathLength[slot] = 0.0f;
        if (category == CategoryBrainstemPpt)
            SomaPosition(record, point);
        else
            memcpy(point, &g.NeuronSurfacePoint[neuron], 4 * sizeof(f32));
        SNeuronPlacement& target = g.AxonTargetPlacement[kAxonTargetSlots * size_t(neuron) + slot];
        target.Normal = soma.Normal;
        target.BaryU = soma.BaryU;
        target.BaryV = soma.BaryV;
        target.BaryW = soma.BaryW;
    };

    // A type without projections has one local projection.
    AxonProjection local = {TargetLocal, HemiIpsilateral, 0};
    const u32 projections = type->projectionCount ? type->projectionCount : 1;
    u32 s = 0;
    for (u32 k = 0; k < projections; ++k) {
        AxonProjection& projection = type->projectionCount ? type->projections[k] : local;
        u8 c = projection.target;
        if (c == TargetThalamus && type->Home == HomeThalamus && category != CategoryBrainstemPpt) {
            c = TargetLocal;
            std::atomic_ref<u8>(projection.target).store(c, std::memory_order_relaxed);
        }
        if (s >= kAxonTargetSlots || (c != TargetLocal && c != TargetCortex && c != TargetThalamus)) {
            LogMessage(LogFatal, 0, "Internal error has occurred while creating axons (1)!");
            return true;
        }
        f32* point = &record->axonTargets[s].x;
        if (c == TargetLocal) {
            placeLocal(s);
        } else {
            u32 far = kUnresolvedTriangle;
            u8 farEnd = 0;
            i32 found = -1;
            const bool brainstem = c == TargetThalamus && category == CategoryBrainstemPpt;
            f32 somaPoint[4];
            SomaPosition(record, somaPoint);
            if (brainstem) {
                const SNeuronTractLink& link = g.NeuronTractLink[neuron];
                if (link.Linked && link.Tract < TractData.RecordCount) {
                    found = i32(link.Tract);
                    // The axon rises along the tract to the thalamus: its target lies at the
                    // tract's end away from the brainstem (the end beside the soma would leave
                    // the cell's thalamic synapses in the brainstem, out of the thalamic cells'
                    // reach).
                    const SWhiteMatterTract& tract = TractData.Records[found];
                    const bool startInBrainstem = model.structures[GroupBrainstem].Contains(tract.startTriangle);
                    farEnd = startInBrainstem ? 1 : 0;
                    far = startInBrainstem ? tract.endTriangle : tract.startTriangle;
                }
            } else if ((c == TargetCortex && mapped) || (c == TargetThalamus && v1)) {
                found = FindVisualTract(block, c == TargetCortex ? somaPoint : origin, &far, &farEnd);
            } else {
                const u32 code = (c == TargetThalamus || type->Home == HomeThalamus) ? kConnectionThalamic
                                                                                     : projection.hemisphere;
                found = SearchTract(shape.greyMatterReach, t, origin, h, code, type->Home, c, &far, &farEnd);
            }
            if (found < 0) continue;  // no tract: the slot goes to the next projection
            SWhiteMatterTract& tract = TractData.Records[found];
            if (brainstem) {
                SNeuronTractLink& link = g.NeuronTractLink[neuron];
                const u8 hit = tract.BrainstemInfoIndex < TractData.BrainstemInfoCount && TractData.BrainstemInfo
                                   ? TractData.BrainstemInfo[tract.BrainstemInfoIndex].HitSegments[0]
                                   : link.Point;
                targets.PathLength[s] = PolylineLength(tract.TractIndex, link.Point, hit);
                link.SecondPoint = hit;
            } else {
                targets.PathLength[s] = tract.Length;
            }
            targets.Tract[s] = i32(tract.TractIndex);
            targets.Triangle[s] = far;
            MarkTract(tract);
            f32 anchor[4] = {0, 0, 0, 0};
            memcpy(anchor, farEnd == 0 ? tract.Start : tract.End, 3 * sizeof(f32));
            f32* match = farEnd == 0 ? tract.StartMatch : tract.EndMatch;
            bool randomPoint = match[0] < 0.0f;
            if (c == TargetCortex) {
                if (mapped) {
                    i32 v1Triangle = -1;
                    model.FindVisualMapTriangle(h, soma.MapU, soma.MapV, &v1Triangle);
                    if (v1Triangle >= 0) {
                        targets.Triangle[s] = u32(v1Triangle);
                        CentroidOf(u32(v1Triangle), anchor);
                    }
                    randomPoint = true;
                }
            } else if (brainstem) {
                // A thalamic triangle of the soma's side from the candidate list, and the target
                // beside it: the cholinergic axons spread over the thalamus, and a target point
                // lies at the triangle it is recorded on (as a V1 cell's lies at its LGN
                // triangle). Every axon of a tract at the tract's end would put all the brainstem
                // cells' thalamic synapses at the few places where their tracts enter the
                // thalamus. When the list holds none of that side the tract's own far end stays.
                const u32 count = model.thalamicTractEndCount;
                const u8 somaSide = somaPoint[0] >= shape.midline ? 1 : 0;
                for (u32 attempt = 0; count && model.thalamicTractEnds && attempt < kAxonTriangleAttempts; ++attempt) {
                    const u32 candidate = model.thalamicTractEnds[axonRandom->Draw() % count];
                    if (TriangleSide(model, candidate) == somaSide) {
                        targets.Triangle[s] = candidate;
                        CentroidOf(candidate, anchor);
                        break;
                    }
                }
                match[0] = match[1] = -1.0f;
                randomPoint = true;
            } else if (v1) {
                SMapUv map[3];
                model.GetTriangleMapUv(map, t, h == 1);
                const f32 u = map[0].u * soma.BaryU + map[1].u * soma.BaryV + map[2].u * soma.BaryW;
                const f32 v = map[0].v * soma.BaryU + map[1].v * soma.BaryV + map[2].v * soma.BaryW;
                i32 lgn = -1;
                model.FindVisualMapTriangle(u8(h + 2), u, v, &lgn);
                if (lgn >= 0) {
                    targets.Triangle[s] = u32(lgn);
                    CentroidOf(u32(lgn), anchor);
                }
                randomPoint = true;
            }
            const u8 scatter = c == TargetThalamus ? 1 : 0;
            if (randomPoint)
                PlaceAxonTarget(block, scatter, point, anchor, record, targets.Triangle[s], random, u8(s));
            else
                PlaceAxonTargetAt(block, scatter, point, anchor, record, targets.Triangle[s], random, match[0], match[1],
                                  u8(s));
        }
        if (s == 1) record->flags |= NeuronTarget2Valid;
        if (s == 2) record->flags |= NeuronTarget3Valid;
        ++s;
    }
    // A neuron none of whose projections found a tract would keep its first target at the
    // volume's corner (the zeroed record): its axon stays at home instead.
    if (s == 0) placeLocal(0);
    return true;
}
