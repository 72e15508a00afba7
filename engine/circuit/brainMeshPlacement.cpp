// Soma and axon-target placement: cortical somata at a random depth inside their layer below an
// area-weighted random point of the cortex, thalamic somata on thalamic triangles or beside the
// thalamic end of a tract, brainstem somata beside the midbrain part of a tract, LGN somata on
// the triangle the visual map names, and axon targets on their triangles.
#include "circuit/BuildShape.h"
#include "circuit/brainMesh.h"

#include "circuit/TractData.h"

#include "anatomy/ThalamicNuclei.h"
#include "CorticalLayers.h"
#include "NeuronEnums.h"
#include "NeuroProject/TypeTables.h"
#include "neuronData.h"

#include "varnel/VarnelLog.h"

#include <algorithm>
#include <cmath>

namespace {

// Lines that the cortical placement's fatal message names.
constexpr u32 kNoRegionLine = 1065;
constexpr u32 kLayerSlotLine = 1070;

constexpr f32 kSurfaceOffset = 1e-4f;
constexpr f32 kFloatEpsilon = 1.1920929e-7f;

/// A point on a triangle: its weights and position.
struct SSurfacePoint {
    f32 u, v, w;
    SVertex4 point;
};

/// Folds (u, v) into the triangle: a pair beyond the diagonal is mirrored back.
void Fold(f32* u, f32* v) {
    if (*u + *v > 1.0f) {
        *u = 1.0f - *u;
        *v = 1.0f - *v;
    }
}

SSurfacePoint PointAt(u32 triangle, f32 u, f32 v, f32 w) {
    const SVertex4* P = BrainGeometry.Positions + 3 * size_t(triangle);
    return {u, v, w,
            {u * P[0].x + v * P[1].x + w * P[2].x, u * P[0].y + v * P[1].y + w * P[2].y,
             u * P[0].z + v * P[1].z + w * P[2].z, u * P[0].w + v * P[1].w + w * P[2].w}};
}

/// A uniformly random point of the triangle (two draws).
SSurfacePoint RandomPointOn(u32 triangle, SMwcRandom4* random) {
    f32 u = random->Uniform();
    f32 v = random->Uniform();
    Fold(&u, &v);
    return PointAt(triangle, u, v, 1.0f - u - v);
}

/// The point at the weights of corners 0 and 1 when they are set (the first above 0), else at
/// two peeked uniform values.
SSurfacePoint StoredOrPeekedPoint(u32 triangle, const f32 match[2], SMwcRandom4* random) {
    f32 u, v;
    if (match[0] > 0.0f) {
        u = match[0];
        v = match[1];
    } else {
        random->Peek(&u, &v);
        Fold(&u, &v);
    }
    return PointAt(triangle, u, v, 1.0f - u - v);
}

/// The surface normal at weights (u, v, w): interpolated vertex normals on the cortex (not
/// renormalised), the face normal elsewhere.
SVertex4 SurfaceNormal(const CBrainModel& model, u32 triangle, f32 u, f32 v, f32 w) {
    if (triangle >= BrainGeometry.CorticalTriangleCount) return BrainGeometry.FaceNormals[triangle];
    u32 h;
    const u32* corner = CorticalTriangleVertices(model, triangle, &h);
    const SVertex4* N = model.vertexNormals[h];
    const SVertex4 &a = N[corner[0]], &b = N[corner[1]], &c = N[corner[2]];
    return {u * a.x + v * b.x + w * c.x, u * a.y + v * b.y + w * c.y, u * a.z + v * b.z + w * c.z,
            u * a.w + v * b.w + w * c.w};
}

void MoveAlong(SVertex4* p, const SVertex4& n, f32 s) {
    p->x += s * n.x;
    p->y += s * n.y;
    p->z += s * n.z;
    p->w += s * n.w;
}

void Store(f32 out[4], const SVertex4& p) {
    out[0] = p.x;
    out[1] = p.y;
    out[2] = p.z;
    out[3] = p.w;
}

void StoreWeights(SNeuronPlacement& placement, const SSurfacePoint& s) {
    placement.BaryU = s.u;
    placement.BaryV = s.v;
    placement.BaryW = s.w;
}

/// Records a soma placed at `soma` for the surface point `surface` of `triangle`: the point, the
/// triangle, the depth as the distance between the two, and the position.
void SettleBelow(SCircuitGeometry& g, u32 neuron, u32 triangle, const SVertex4& surface, const SVertex4& soma,
                 f32 position[4]) {
    g.NeuronSurfacePoint[neuron] = surface;
    const f32 dx = surface.x - soma.x, dy = surface.y - soma.y, dz = surface.z - soma.z;
    g.Placement[neuron].Depth = std::sqrt(dx * dx + dy * dy + dz * dz);
    g.NeuronTriangle[neuron] = triangle;
    Store(position, soma);
}

u8 CategoryOf(const SNeuronRecord* record) { return NeuronTypeTables.typeCategory[record->typeIndex]; }

/// A record index of group `slot`, drawn; false when the group is empty or the draw lands
/// beyond the records.
bool DrawGroupRecord(u32 slot, SMwcRandom4* random, u32* record) {
    const STractGroup& group = TractData.Groups[slot];
    if (group.Count == 0) return false;
    *record = group.First + random->Draw() % group.Count;
    return *record < TractData.RecordCount;
}

/// What soma and target placement read of the block: the visual pathway, the radius around a
/// tract end (the scatter of the cells placed near one) and the flat subcortical regions.
struct SPlacementSettings {
    bool retinalInput;
    bool flattenSubcortical;
    f32 endRadius;
};

SPlacementSettings PlacementSettingsOf(const SSimulationBlock& block) {
    const SBuildShape shape = ReadBuildShape(&block);
    return {shape.retinalInput, block.FlattenSubcorticalRegions != 0, shape.tractEndRadius};
}

}  // namespace

const f32* SomaPoint(const SNeuronRecord* record) {
    return record->compartments ? record->compartments[0].position : &record->axonTargets[0].x;
}

void PlaceSomaOnSurface(SSimulationBlock* block, f32 position[4], SNeuronRecord* record, u8 layerSlot,
                        SMwcRandom4* random, u32 count, const u32* triangles) {
    const CBrainModel& model = theBrainModel;
    SCircuitGeometry& g = BrainGeometry;
    const u32 neuron = NeuronIndexFromRecord(block, record);
    random->Step();

    u32 t;
    if (layerSlot != 6 && layerSlot != 7) {
        t = model.GenerateRandomCorticalTriIdx(random);
    } else {
        if (count == 0 || !triangles) {
            LogMessage(LogFatal, 0,
                       "Internal error occurred while creating neuron somae: no thalamic triangle to place a soma on "
                       "(file: %s, line: %u)",
                       kBrainMeshModule, kNoRegionLine);
            return;
        }
        t = triangles[random->Draw() % count];
        // A reticular cell belongs to a nucleus of the first group. The list may hold none: after a
        // bounded number of draws the first such entry of the list is taken, else the last draw.
        if (CategoryOf(record) == CategoryThalamicReticular) {
            u32 attempt = 0;
            while (!IsThalamicGroupANucleus(model.GetTriangleRegionCode(std::min(t, g.TriangleCount - 1))) &&
                   ++attempt < kTractPlacementAttempts)
                t = triangles[random->Draw() % count];
            if (attempt == kTractPlacementAttempts) {
                for (u32 i = 0; i < count; ++i) {
                    const u32 c = std::min(triangles[i], g.TriangleCount - 1);
                    if (IsThalamicGroupANucleus(model.GetTriangleRegionCode(c))) {
                        t = triangles[i];
                        break;
                    }
                }
            }
        }
    }
    t = std::min(t, g.TriangleCount - 1);

    SNeuronPlacement& placement = g.Placement[neuron];
    SSurfacePoint s = RandomPointOn(t, random);
    StoreWeights(placement, s);
    SVertex4 p = s.point;
    const SVertex4 normal = SurfaceNormal(model, t, s.u, s.v, s.w);
    placement.Normal = normal;
    SVertex4 surface = p;
    MoveAlong(&surface, normal, -kSurfaceOffset);
    g.NeuronSurfacePoint[neuron] = surface;

    if (layerSlot >= 6) {
        placement.Depth = kSurfaceOffset;
        MoveAlong(&p, normal, -kSurfaceOffset);
        g.NeuronTriangle[neuron] = t;
        Store(position, p);
        return;
    }
    const u16 region = model.GetTriangleRegionCode(t);
    const SLayerThicknessMap* map = region == kNoRegionCode ? nullptr : RegionLayerMap(model, region);
    if (!map) {
        LogMessage(LogFatal, 0, "Internal error occurred while creating neuron somae (file: %s, line: %u)",
                   kBrainMeshModule, kNoRegionLine);
        return;
    }
    const u32 layers = model.anatomy ? std::min<u32>(model.anatomy->layerCount, kCorticalLayerCount) : 0;
    if (layerSlot >= layers) {
        LogMessage(LogFatal, 0, "Internal error occurred while creating neuron somae (file: %s, line: %u)",
                   kBrainMeshModule, kLayerSlotLine);
        return;
    }
    const f32 thickness = t < g.CorticalTriangleCount ? CorticalThicknessAt(model, t, s.u, s.v, s.w) : kSurfaceOffset;
    const f32 h = random->Uniform() * map->heights[layerSlot] + map->layerBounds[layerSlot][1];
    placement.Depth = kSurfaceOffset + thickness * (1.0f - std::min(h, 1.0f));
    MoveAlong(&p, normal, -placement.Depth);
    g.NeuronTriangle[neuron] = t;
    Store(position, p);
}

bool PlaceThalamicSomaNearTract(SSimulationBlock* block, f32 position[4], SNeuronRecord* record, SMwcRandom4* random) {
    const CBrainModel& model = theBrainModel;
    SCircuitGeometry& g = BrainGeometry;
    const u32 neuron = NeuronIndexFromRecord(block, record);
    const bool reticular = CategoryOf(record) == CategoryThalamicReticular;
    const SPlacementSettings settings = PlacementSettingsOf(*block);
    random->Step();

    // Draws until a tract end suits the cell; a group where none does gives up after a bounded
    // number of draws (the caller then places the soma on the thalamic surface).
    for (u32 attempt = 0; attempt < kTractPlacementAttempts; ++attempt) {
        u32 i;
        if (!DrawGroupRecord(GroupThalamocortical, random, &i)) {
            if (TractData.Groups[GroupThalamocortical].Count == 0) return false;
            continue;
        }
        const SWhiteMatterTract& tract = TractData.Records[i];
        const bool atStart = model.structures[GroupThalamus].Contains(tract.startTriangle);
        const u32 end = atStart ? tract.startTriangle : tract.endTriangle;
        if (end >= g.TriangleCount) continue;
        const u16 region = model.GetTriangleRegionCode(end);
        if (settings.retinalInput && region == NucleusLateralGeniculate) continue;
        if (reticular && !IsThalamicGroupANucleus(region)) continue;

        const f32* endPoint = atStart ? tract.Start : tract.End;
        f32 d[3];
        RandomUnitDirection(random, d);
        const f32 reach = 0.05f * settings.endRadius;
        SVertex4 soma = {endPoint[0] + reach * d[0], endPoint[1] + reach * d[1], endPoint[2] + reach * d[2], 0.0f};

        SNeuronPlacement& placement = g.Placement[neuron];
        const SSurfacePoint s = StoredOrPeekedPoint(end, atStart ? tract.StartMatch : tract.EndMatch, random);
        StoreWeights(placement, s);
        const SVertex4 normal = SurfaceNormal(model, end, s.u, s.v, s.w);
        placement.Normal = normal;
        MoveAlong(&soma, normal, -kFloatEpsilon);
        SettleBelow(g, neuron, end, s.point, soma, position);
        return true;
    }
    return false;
}

bool PlaceSomaOnTriangle(SSimulationBlock* block, u32 triangle, f32 position[4], SNeuronRecord* record,
                         SMwcRandom4* random) {
    const CBrainModel& model = theBrainModel;
    SCircuitGeometry& g = BrainGeometry;
    if (triangle >= g.TriangleCount) return false;
    const u32 neuron = NeuronIndexFromRecord(block, record);
    SNeuronPlacement& placement = g.Placement[neuron];
    const SSurfacePoint s = RandomPointOn(triangle, random);
    StoreWeights(placement, s);
    const SVertex4 normal = SurfaceNormal(model, triangle, s.u, s.v, s.w);
    placement.Normal = normal;
    SVertex4 surface = s.point;
    MoveAlong(&surface, normal, -kSurfaceOffset);
    g.NeuronSurfacePoint[neuron] = surface;
    placement.Depth = kSurfaceOffset;
    SVertex4 p = s.point;
    MoveAlong(&p, normal, -(kSurfaceOffset - 1e-8f));
    g.NeuronTriangle[neuron] = triangle;
    Store(position, p);
    return true;
}

bool PlaceBrainstemSomaNearTract(SSimulationBlock* block, f32 position[4], SNeuronRecord* record, SMwcRandom4* random) {
    SCircuitGeometry& g = BrainGeometry;
    const u32 neuron = NeuronIndexFromRecord(block, record);
    const f32 endRadius = PlacementSettingsOf(*block).endRadius;
    random->Step();

    for (u32 attempt = 0; attempt < kTractPlacementAttempts; ++attempt) {
        u32 i;
        if (!DrawGroupRecord(GroupBrainstemTracts, random, &i)) return false;
        const SWhiteMatterTract& tract = TractData.Records[i];
        // It must reach the pons and have a thalamic end.
        if ((tract.Flags & (TractReachesPons | TractThalamicEnd)) != (TractReachesPons | TractThalamicEnd)) continue;
        if (!TractData.BrainstemInfo || tract.BrainstemInfoIndex >= TractData.BrainstemInfoCount) continue;
        const SBrainstemTractInfo& info = TractData.BrainstemInfo[tract.BrainstemInfoIndex];
        const u8 k = info.Levels[LevelMidbrain][(tract.Flags & TractDescends) ? 1 : 0];
        if (k == 0xFF) continue;
        u32 points;
        const f32* polyline = TractPolyline(TractData, tract.TractIndex, &points);
        if (k >= points) continue;
        const f32* at = polyline + 3 * size_t(k);
        if (!(at[2] < 19.0f)) continue;
        const u32 end = tract.startTriangle;
        if (end >= g.TriangleCount) continue;

        g.NeuronTractLink[neuron] = SNeuronTractLink{i, k, 0, 1, 0};
        SNeuronPlacement& placement = g.Placement[neuron];
        const SSurfacePoint s = StoredOrPeekedPoint(end, tract.StartMatch, random);
        StoreWeights(placement, s);
        f32 d[3];
        RandomUnitDirection(random, d);
        const f32 reach = 0.25f * endRadius;
        const SVertex4 soma = {at[0] + reach * d[0], at[1] + reach * d[1], at[2] + reach * d[2], 0.0f};
        placement.Normal = g.FaceNormals[end];
        SettleBelow(g, neuron, end, s.point, soma, position);
        return true;
    }
    return false;
}

namespace {

void PlaceTargetPoint(const SPlacementSettings& settings, u8 scatter, f32 position[4], const f32 anchor[4], u32 neuron,
                      u32 triangle, SMwcRandom4* random, const SSurfacePoint& s, u8 slot) {
    SNeuronPlacement& placement = BrainGeometry.AxonTargetPlacement[kAxonTargetSlots * size_t(neuron) + slot];
    StoreWeights(placement, s);
    const SVertex4 normal = SurfaceNormal(theBrainModel, triangle, s.u, s.v, s.w);
    placement.Normal = normal;
    SVertex4 target = s.point;
    if (!scatter || settings.flattenSubcortical) {
        MoveAlong(&target, normal, -kSurfaceOffset);
    } else {
        f32 d[3];
        RandomUnitDirection(random, d);
        const f32 reach = 0.166f * settings.endRadius;
        target = {anchor[0] + reach * d[0], anchor[1] + reach * d[1], anchor[2] + reach * d[2], anchor[3]};
    }
    Store(position, target);
}

}  // namespace

void PlaceAxonTarget(SSimulationBlock* block, u8 scatter, f32 position[4], const f32 anchor[4], SNeuronRecord* record,
                     u32 triangle, SMwcRandom4* random, u8 slot) {
    const u32 neuron = NeuronIndexFromRecord(block, record);
    triangle = std::min(triangle, BrainGeometry.TriangleCount - 1);
    random->Step();
    f32 u, v;
    random->Peek(&u, &v);
    Fold(&u, &v);
    PlaceTargetPoint(PlacementSettingsOf(*block), scatter, position, anchor, neuron, triangle, random,
                     PointAt(triangle, u, v, 1.0f - u - v), slot);
}

void PlaceAxonTargetAt(SSimulationBlock* block, u8 scatter, f32 position[4], const f32 anchor[4],
                       SNeuronRecord* record, u32 triangle, SMwcRandom4* random, f32 u, f32 v, u8 slot) {
    const u32 neuron = NeuronIndexFromRecord(block, record);
    triangle = std::min(triangle, BrainGeometry.TriangleCount - 1);
    PlaceTargetPoint(PlacementSettingsOf(*block), scatter, position, anchor, neuron, triangle, random,
                     PointAt(triangle, u, v, 1.0f - u - v), slot);
}
