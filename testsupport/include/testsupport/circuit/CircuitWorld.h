#pragma once
// The synthetic brain data set loaded into the process's brain model the way a project load
// places it, with the small test cell library as the project, a simulation block with one neuron
// pool, and network construction's geometry joined over it. Tract records stand in for the tract
// pipeline: one from every thalamic triangle to the cortical triangle that lies in the same
// direction from its hemisphere's middle (they give the thalamus its nuclei and the candidate
// list), the same set as the thalamocortical group, and a few brainstem tracts that rise through
// the midbrain into each thalamus.
#include "NeuroProject/NeuroProject.h"
#include "testsupport/NeuroProject/FixtureLibrary.h"
#include "SimulationBlock.h"
#include "anatomy/BrainModel.h"
#include "testsupport/anatomy/SyntheticBrain.h"
#include "circuit/NeuronVoxelGrid.h"
#include "circuit/ThalamocorticalSystem.h"
#include "circuit/TractData.h"
#include "circuit/TractEndpoints.h"
#include "circuit/brainMesh.h"
#include "neuronData.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

class CCircuitWorld {
public:
    explicit CCircuitWorld(int level = 4) : data("circuit-" + std::to_string(level), level) {
        if (!data.ok || !library.Open() || library.LoadInto(project) != LoadStep::Ok) return;
        block = std::make_unique<SSimulationBlock>();
        memset(block.get(), 0, sizeof(SSimulationBlock));
        for (u32 a = 0; a < 3; ++a) {
            block->volumeEdge[a] = 32.0f;
            block->volumeCentre[a] = 16.0f;
            block->volumeSize[a] = 32;
        }
        block->TractEndRadius = 0.4f;
        block->GmTractMaxDist = 3.0f;
        block->SynsPerCompMax = 40;
        block->SynCountMax = 512;
        block->brainScaleRatio[1] = 0.15f;
        SetProjectOf(block.get(), &project);
        project.block = block.get();
        CBrainModel& m = theBrainModel;
        m.Clear();
        if (!m.Load(block.get(), data.dir.c_str(), &project.anatomy)) return;
        m.ComputeExtents(32.0f);
        m.CenterAt(16.0f, 16.0f, 16.0f);
        m.ComputeBoundingVolumes();
        if (!m.LoadCorticalThickness() || !m.LoadSupplementaryUvMap()) return;
        m.ComputeLayerBoundaries();
        Network(1);
        SetupVoxelGrids(block.get());
        m.BuildCorticalAreaTable();
        if (!m.VoxelizeBrain()) return;
        // Twice: the first pass gives the thalamus its nuclei and its LGN, the second adds the
        // visual tracts between V1 and the LGN.
        MakeTracts();
        if (!m.LoadVisualPathwayMaps(records.data(), u32(records.size()))) return;
        MakeTracts();
        if (!m.LoadVisualPathwayMaps(records.data(), u32(records.size()))) return;
        FinishTracts();
        ok = true;
    }
    ~CCircuitWorld() {
        SetProjectOf(block.get(), nullptr);
        FreeNeuronVoxelGrid(block.get());
        FreeBrainGeometry();
        FreeTractEndpointGrids();
        FreeVisualTractLists();
        TractData = STractData{};
        theBrainModel.Clear();
    }
    CCircuitWorld(const CCircuitWorld&) = delete;
    CCircuitWorld& operator=(const CCircuitWorld&) = delete;

    /// A fresh network of `neurons` zeroed records (`sensory` of them the LGN pool) and the
    /// geometry joined for it.
    void Network(u32 neurons, u32 sensory = 0) {
        FreeNeuronVoxelGrid(block.get());
        pool.assign(neurons, SNeuronRecord{});
        block->NumNeurons = neurons;
        block->retinaPopulationTotal[0] = block->retinaPopulationTotal[1] = sensory;
        block->singleNeuronPool = pool.data();
        block->nodeCount = 1;
        block->nodeRanges[0] = SNeuronIndexRange{0, neurons};
        block->nodeNeuronPools[0] = pool.data();
        for (u32 a = 0; a < 3; ++a) block->boundsMin[a] = 3.4e38f, block->boundsMax[a] = -3.4e38f;
        SetupNeuronVoxelGrid(block.get());
        TransformBrainGeometry(block.get());
        // Releasing the neuron grids releases the tract grids with them.
        if (ok && !TractData.EndpointGrid) BuildTractEndpointGrids(block.get());
    }

    /// The phases of a build on the world: the world's tract records stand in for the tract
    /// pipeline, so a build with them leaves the tracts as the world made them.
    SCircuitPhases phases = WithoutTheTractPhase();
    CSyntheticBrain data;
    CFixtureLibrary library;
    CNeuroProject project;
    std::unique_ptr<SSimulationBlock> block;
    std::vector<SNeuronRecord> pool;
    std::vector<SWhiteMatterTract> records;
    std::vector<SBrainstemTractInfo> brainstem;
    std::vector<std::vector<f32>> polylines;
    std::vector<const f32*> polylinePoints;
    std::vector<u32> polylineCounts;
    bool ok = false;

private:
    static SCircuitPhases WithoutTheTractPhase() {
        SCircuitPhases p = ProductionCircuitPhases();
        p.buildWhiteMatterTracts = nullptr;
        return p;
    }
    static void Centroid(u32 t, f32 c[3]) {
        const SVertex4& p = BrainGeometry.Centroids[t];
        c[0] = p.x, c[1] = p.y, c[2] = p.z;
    }

    /// Appends a record over `line` (x, y, z per point) from triangle `from` to triangle `to`.
    void AddRecord(u32 from, u32 to, std::vector<f32> line, u32 flags = 0) {
        SWhiteMatterTract r = TractBetween(from, to);
        memcpy(r.Start, line.data(), sizeof r.Start);
        memcpy(r.End, line.data() + line.size() - 3, sizeof r.End);
        r.Flags = flags;
        r.TractIndex = u32(polylines.size());
        for (size_t i = 3; i < line.size(); i += 3)
            r.Length += std::sqrt((line[i] - line[i - 3]) * (line[i] - line[i - 3]) +
                                  (line[i + 1] - line[i - 2]) * (line[i + 1] - line[i - 2]) +
                                  (line[i + 2] - line[i - 1]) * (line[i + 2] - line[i - 1]));
        records.push_back(r);
        polylines.push_back(std::move(line));
    }
    std::vector<f32> Straight(u32 from, u32 to) const {
        f32 a[3], b[3];
        Centroid(from, a);
        Centroid(to, b);
        return {a[0], a[1], a[2], b[0], b[1], b[2]};
    }
    /// The valid cortical triangles of a side, every `stride`-th.
    std::vector<u32> Cortex(u32 side, u32 stride) const {
        const SBrainStructure& pial = theBrainModel.Surface(StructureLeftPial + side);
        std::vector<u32> out;
        for (u32 k = pial.firstTriangle; k < pial.endTriangle; k += stride)
            if (theBrainModel.validFlags[k]) out.push_back(k);
        return out;
    }

    void MakeTracts() {
        const CBrainModel& m = theBrainModel;
        records.clear();
        polylines.clear();
        brainstem.clear();
        // Cortico-cortical tracts on each side, then across.
        const std::vector<u32> cortex[2] = {Cortex(0, 7), Cortex(1, 7)};
        for (u32 side = 0; side < 2; ++side) {
            const std::vector<u32>& c = cortex[side];
            for (u32 i = 0; i + 1 < c.size(); i += 2) AddRecord(c[i], c[(i * 7919 + 101) % c.size()], Straight(c[i], c[(i * 7919 + 101) % c.size()]));
        }
        groups[GroupIpsilateralCortical] = STractGroup{u32(records.size()), 0};
        const u32 contraFirst = u32(records.size());
        for (u32 i = 0; i < std::min(cortex[0].size(), cortex[1].size()); i += 3)
            AddRecord(cortex[0][i], cortex[1][cortex[1].size() - 1 - i], Straight(cortex[0][i], cortex[1][cortex[1].size() - 1 - i]));
        groups[GroupContralateralCortical] = STractGroup{u32(records.size()) - contraFirst, contraFirst};

        // Thalamocortical: every thalamic triangle to the cortical triangle in its direction.
        const u32 tcFirst = u32(records.size());
        for (u32 side = 0; side < 2; ++side) {
            const SBrainStructure& thalamus = m.Surface(StructureLeftThalamus + side);
            f32 tMid[3], cMid[3];
            for (int a = 0; a < 3; ++a) {
                tMid[a] = 0.5f * (thalamus.boxMin[a] + thalamus.boxMax[a]);
                cMid[a] = 0.5f * (m.placedBoxMin[a] + m.placedBoxMax[a]);
            }
            cMid[0] = side ? 0.5f * (16.0f + m.placedBoxMax[0]) : 0.5f * (m.placedBoxMin[0] + 16.0f);
            // A few thousand cortical triangles to choose from, however fine the data set.
            const std::vector<u32> choices = Cortex(side, std::max<u32>(1, m.Surface(StructureLeftPial + side).triangleCount / 4096));
            for (u32 t = thalamus.firstTriangle; t < thalamus.endTriangle; ++t) {
                f32 c[3], d[3];
                Centroid(t, c);
                for (int a = 0; a < 3; ++a) d[a] = c[a] - tMid[a];
                u32 best = choices.front();
                f32 bestDot = -1e30f;
                for (u32 k : choices) {
                    f32 q[3], e[3];
                    Centroid(k, q);
                    for (int a = 0; a < 3; ++a) e[a] = q[a] - cMid[a];
                    const f32 dot = (d[0] * e[0] + d[1] * e[1] + d[2] * e[2]) / std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
                    if (dot > bestDot) bestDot = dot, best = k;
                }
                AddRecord(best, t, Straight(best, t));
            }
        }
        // Visual tracts: V1 to the LGN of its side, and a few across.
        for (u32 side = 0; side < 2; ++side) {
            const SBrainStructure& thalamus = m.Surface(StructureLeftThalamus + side);
            std::vector<u32> lgn, v1;
            for (u32 t = thalamus.firstTriangle; t < thalamus.endTriangle; ++t)
                if (m.GetTriangleRegionCode(t) == 0x800D) lgn.push_back(t);
            for (u32 t : Cortex(side, 1))
                if (u16(m.triangleV1Codes[side][side ? t - m.triangleCount[0] : t]) == kV1Code) v1.push_back(t);
            for (u32 k = 0; k < std::min<size_t>({lgn.size(), v1.size(), 12}); ++k) {
                const u32 cortexEnd = v1[(k * 37) % v1.size()];
                AddRecord(cortexEnd, lgn[k], Straight(cortexEnd, lgn[k]));
            }
            const SBrainStructure& across = m.Surface(StructureLeftThalamus + (1 - side));
            for (u32 t = across.firstTriangle, k = 0; t < across.endTriangle && k < 3 && !v1.empty(); ++t) {
                if (m.GetTriangleRegionCode(t) != 0x800D) continue;
                const u32 cortexEnd = v1[k * 5 % v1.size()];
                AddRecord(cortexEnd, t, Straight(cortexEnd, t));
                ++k;
            }
        }
        thalamocorticalFirst = tcFirst;
        thalamocorticalCount = u32(records.size()) - tcFirst;

        // Brainstem tracts: from the bottom of the brainstem straight up its middle (point 3 is
        // the midbrain point), then into each thalamus, or on to the cortex.
        const u32 stemFirst = u32(records.size());
        const SBrainStructure& stem = m.Surface(StructureBrainstem);
        for (u32 side = 0; side < 2; ++side) {
            const SBrainStructure& thalamus = m.Surface(StructureLeftThalamus + side);
            for (u32 k = 0; k < 6; ++k) {
                const f32 x = 0.5f * (stem.boxMin[0] + stem.boxMax[0]) + (side ? 0.2f : -0.2f) + (side ? 0.05f : -0.05f) * f32(k);
                const f32 y = 0.5f * (stem.boxMin[1] + stem.boxMax[1]);
                const f32 z0 = stem.boxMin[2] + 0.5f, z1 = stem.boxMax[2] - 0.5f;
                std::vector<f32> line;
                for (u32 i = 0; i < 4; ++i) line.insert(line.end(), {x, y, z0 + (z1 - z0) * f32(i) / 3.0f});
                // The first brainstem triangle of the tract's side.
                u32 start = stem.firstTriangle;
                while (TriangleSide(m, start) != side) ++start;
                const bool toCortex = k >= 4;
                const u32 end = toCortex ? cortex[side][(k * 131) % cortex[side].size()] : thalamus.firstTriangle + k;
                f32 e[3];
                Centroid(end, e);
                if (!toCortex)
                    for (int a = 0; a < 3; ++a) e[a] = 0.5f * (thalamus.boxMin[a] + thalamus.boxMax[a]);
                line.insert(line.end(), {e[0], e[1], e[2]});
                SBrainstemTractInfo info = {};
                memset(info.Levels, 0xFF, sizeof info.Levels);
                info.Levels[LevelMidbrain][0] = info.Levels[LevelMidbrain][1] = 3;
                info.Levels[LevelPons][0] = info.Levels[LevelPons][1] = 2;
                info.HitSegments[0] = info.HitSegments[1] = 1;
                info.ThalamicTriangles[0] = info.ThalamicTriangles[1] = kUnresolvedTriangle;
                const u32 flags = TractReachesMedulla | TractReachesPons | TractReachesMidbrain | (toCortex ? 0u : u32(TractThalamicEnd));
                AddRecord(start, end, line, flags);
                records.back().BrainstemInfoIndex = u32(brainstem.size());
                brainstem.push_back(info);
            }
        }
        groups[GroupThalamocortical] = STractGroup{thalamocorticalCount, thalamocorticalFirst};
        groups[GroupBrainstemTracts] = STractGroup{u32(records.size()) - stemFirst, stemFirst};

        polylinePoints.clear();
        polylineCounts.clear();
        for (const auto& line : polylines) {
            polylinePoints.push_back(line.data());
            polylineCounts.push_back(u32(line.size() / 3));
        }
        TractData = STractData{};
        TractData.Records = records.data();
        TractData.RecordCount = u32(records.size());
        TractData.TractPoints = polylinePoints.data();
        TractData.TractPointCounts = polylineCounts.data();
        TractData.TractCount = u32(polylines.size());
        TractData.BrainstemInfo = brainstem.data();
        TractData.BrainstemInfoCount = u32(brainstem.size());
        for (u32 g = 0; g < TractGroupSlots; ++g) TractData.Groups[g] = groups[g];
        TractData.SearchCubeRadius = u16(std::max<u32>(16, block->brainVoxelGrid.voxelCells[0] / 4));
        TractData.MaxEndDistance = block->GmTractMaxDist * block->TractEndRadius;
        TractData.MaxEndDistanceSq = TractData.MaxEndDistance * TractData.MaxEndDistance;
        block->whiteMatterTractCount = u32(records.size());
    }

public:
    /// After the brain model's visual maps: the visual tract lists and the end-point grids.
    void FinishTracts() {
        BuildVisualTractLists(block.get());
        BuildTractEndpointGrids(block.get());
    }
    STractGroup groups[TractGroupSlots] = {};
    u32 thalamocorticalFirst = 0, thalamocorticalCount = 0;
};

/// The world shared by all tests of the program: made by the first test that asks, released
/// after the last test.
CCircuitWorld* SharedWorld();
/// Ends the shared world, when there is one, and with it what it set in the process's brain
/// model and geometry: for a test that takes the process's brain model over for surfaces of its
/// own. The next SharedWorld() makes the world again.
void DropSharedWorld();
