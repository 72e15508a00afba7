/*
 * Builds a small, complete brain in the process-wide theBrainModel, BrainGeometry and TractData,
 * and takes it down again. The constructor runs one strict chain: load and place the surfaces,
 * join the geometry through Network, size the grids and voxelize, then derive tracts from the
 * joined centroids. A failed load or voxelize step returns early and leaves ok false. The globals
 * and the block borrow raw pointers into this object's vectors, so those must stay alive and
 * unresized while in use.
 */
#pragma once
// The synthetic brain data set loaded into the process's brain model the way a project load
// places it, with the small test cell library as the project, a simulation block with one neuron
// pool, and network construction's geometry joined over it. Tract records stand in for the tract
// pipeline: one from every thalamic triangle to the cortical triangle that lies in the same
// direction from its hemisphere's middle (they give the thalamus its nuclei and the candidate
// list), the same set as the thalamocortical group, and a few brainstem tracts that rise through
// the midbrain into each thalamus.
#include "NeuroProject/NeuroProject.h"
#include "NeuroProject/tests/FixtureLibrary.h"
#include "SimulationBlock.h"
#include "anatomy/BrainModel.h"
#include "anatomy/tests/SyntheticBrain.h"
#include "circuit/NeuronVoxelGrid.h"
#include "circuit/TractData.h"
#include "circuit/brainMesh.h"
#include "neuronData.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// Two of these must not be alive at once: both would fill the same globals, and the first one
// destroyed would clear them for the other.
class CCircuitWorld {
public:
    explicit CCircuitWorld(int level = 4) : data("circuit-" + std::to_string(level), level) {
        if (!data.ok || !library.Open() || library.LoadInto(project) != LoadStep::Ok) return;
        block = std::make_unique<SSimulationBlock>();
        // Every field not set below starts as zero; the first Network call frees a voxel grid
        // before any was made and relies on that.
        memset(block.get(), 0, sizeof(SSimulationBlock));
        for (u32 a = 0; a < 3; ++a) {
            // Edge 32 around centre 16 spans 0 to 32 on each axis; ComputeExtents and CenterAt
            // below are given the same two numbers.
            block->volumeEdge[a] = 32.0f;
            block->volumeCentre[a] = 16.0f;
            block->volumeSize[a] = 32;
        }
        block->TractEndRadius = 0.4f;
        block->brainScaleRatio[1] = 0.15f;
        block->project = &project;
        project.block = block.get();
        CBrainModel& m = theBrainModel;
        m.Clear();
        if (!m.Load(block.get(), data.dir.c_str(), &project.anatomy)) return;
        m.ComputeExtents(32.0f);
        m.CenterAt(16.0f, 16.0f, 16.0f);
        m.ComputeBoundingVolumes();
        if (!m.LoadCorticalThickness() || !m.LoadSupplementaryUvMap()) return;
        m.ComputeLayerBoundaries();
        // One neuron is enough here: the call is made for the joined geometry, whose centroids
        // MakeTracts reads. Tests call Network again with the size they need.
        Network(1);
        SetupVoxelGrids(block.get());
        m.BuildCorticalAreaTable();
        if (!m.VoxelizeBrain()) return;
        MakeTracts();
        if (!m.LoadVisualPathwayMaps(records.data(), u32(records.size()))) return;
        ok = true;
    }
    ~CCircuitWorld() {
        // This body runs before the members are destroyed, so the globals let go of their borrowed
        // pointers while the arrays still exist.
        FreeNeuronVoxelGrid(block.get());
        FreeBrainGeometry();
        TractData = STractData{};
        theBrainModel.Clear();
    }
    CCircuitWorld(const CCircuitWorld&) = delete;
    CCircuitWorld& operator=(const CCircuitWorld&) = delete;

    /// A fresh network of `neurons` zeroed records (`sensory` of them the LGN pool) and the
    /// geometry joined for it.
    void Network(u32 neurons, u32 sensory = 0) {
        FreeNeuronVoxelGrid(block.get());
        // The assignment may move the pool, so record pointers taken before a Network call are no
        // longer valid after it.
        pool.assign(neurons, SNeuronRecord{});
        block->NumNeurons = neurons;
        block->retinaPopulationTotal[0] = block->retinaPopulationTotal[1] = sensory;
        block->singleNeuronPool = pool.data();
        block->nodeCount = 1;
        block->nodeRanges[0] = SNeuronIndexRange{0, neurons};
        block->nodeNeuronPools[0] = pool.data();
        // The box starts inverted, minimum far above maximum, so that the first position folded in
        // sets both ends.
        for (u32 a = 0; a < 3; ++a) block->boundsMin[a] = 3.4e38f, block->boundsMax[a] = -3.4e38f;
        SetupNeuronVoxelGrid(block.get());
        TransformBrainGeometry(block.get());
    }

    CSyntheticBrain data;
    CFixtureLibrary library;
    CNeuroProject project;
    std::unique_ptr<SSimulationBlock> block;
    std::vector<SNeuronRecord> pool;
    std::vector<SWhiteMatterTract> records;
    std::vector<SBrainstemTractInfo> brainstem;
    std::vector<std::vector<f32>> polylines;
    // These point into the buffers of polylines, so a line must not be resized once its pointer is
    // stored.
    std::vector<const f32*> polylinePoints;
    std::vector<u32> polylineCounts;
    bool ok = false;

private:
    static void Centroid(u32 t, f32 c[3]) {
        const SVertex4& p = BrainGeometry.Centroids[t];
        c[0] = p.x, c[1] = p.y, c[2] = p.z;
    }

    void MakeTracts() {
        const CBrainModel& m = theBrainModel;
        records.clear();
        for (u32 side = 0; side < 2; ++side) {
            const SBrainStructure& thalamus = m.Surface(StructureLeftThalamus + side);
            const SBrainStructure& pial = m.Surface(StructureLeftPial + side);
            f32 tMid[3], cMid[3];
            for (int a = 0; a < 3; ++a) {
                tMid[a] = 0.5f * (thalamus.boxMin[a] + thalamus.boxMax[a]);
                cMid[a] = 0.5f * (m.placedBoxMin[a] + m.placedBoxMax[a]);
            }
            // Only x differs between the hemispheres, with 16 as the midline that CenterAt set. A
            // box from x = 4 to 28 gives middles 10 (left) and 22 (right).
            cMid[0] = side ? 0.5f * (16.0f + m.placedBoxMax[0]) : 0.5f * (m.placedBoxMin[0] + 16.0f);
            for (u32 t = thalamus.firstTriangle; t < thalamus.endTriangle; ++t) {
                f32 c[3], d[3];
                Centroid(t, c);
                for (int a = 0; a < 3; ++a) d[a] = c[a] - tMid[a];
                // Stays the answer if no sampled triangle is valid.
                u32 best = pial.firstTriangle;
                f32 bestDot = -1e30f;
                // A few thousand cortical triangles to choose from, however fine the data set.
                const u32 stride = std::max<u32>(1, pial.triangleCount / 4096);
                // With 20480 triangles the stride is 5 and 4096 are tried; below 8192 it is 1 and
                // all are tried.
                for (u32 k = pial.firstTriangle; k < pial.endTriangle; k += stride) {
                    if (!m.validFlags[k]) continue;
                    f32 q[3], e[3];
                    Centroid(k, q);
                    for (int a = 0; a < 3; ++a) e[a] = q[a] - cMid[a];
                    const f32 le = std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
                    // Dividing by the length of e alone is enough, since d is the same for every
                    // candidate. For d = (2, 0, 0), e = (3, 4, 0) scores 6 / 5 = 1.2 and e = (10,
                    // 0, 0) scores 2, so distance from the middle gives no advantage.
                    const f32 dot = (d[0] * e[0] + d[1] * e[1] + d[2] * e[2]) / le;
                    if (dot > bestDot) bestDot = dot, best = k;
                }
                SWhiteMatterTract r = TractBetween(best, t);
                Centroid(best, r.Start);
                Centroid(t, r.End);
                // Also the index of this tract's polyline, because one record and one polyline are
                // pushed together.
                r.TractIndex = u32(records.size());
                r.Length = std::sqrt((r.End[0] - r.Start[0]) * (r.End[0] - r.Start[0]) +
                                     (r.End[1] - r.Start[1]) * (r.End[1] - r.Start[1]) +
                                     (r.End[2] - r.Start[2]) * (r.End[2] - r.Start[2]));
                records.push_back(r);
                polylines.push_back({r.Start[0], r.Start[1], r.Start[2], r.End[0], r.End[1], r.End[2]});
            }
        }
        // Taken before the brainstem records are appended: it is the size of the first group and
        // the offset of the second.
        const u32 thalamocortical = u32(records.size());
        // Brainstem tracts: from the bottom of the brainstem straight up its middle, then to the
        // middle of each thalamus; point 3 is the midbrain point.
        const SBrainStructure& stem = m.Surface(StructureBrainstem);
        for (u32 side = 0; side < 2; ++side) {
            const SBrainStructure& thalamus = m.Surface(StructureLeftThalamus + side);
            for (u32 k = 0; k < 4; ++k) {
                // Left tracts run at -0.2 to -0.05 from the stem's middle and right ones at 0.2 to
                // 0.35, so none coincide.
                const f32 x = 0.5f * (stem.boxMin[0] + stem.boxMax[0]) + (side ? 0.2f : -0.2f) + 0.05f * f32(k);
                const f32 y = 0.5f * (stem.boxMin[1] + stem.boxMax[1]);
                const f32 z0 = stem.boxMin[2] + 0.5f, z1 = stem.boxMax[2] - 0.5f;
                std::vector<f32> line;
                // Four evenly spaced heights: z0 = 2 and z1 = 8 give 2, 4, 6, 8. The thalamic
                // middle follows as point 4.
                for (u32 i = 0; i < 4; ++i) line.insert(line.end(), {x, y, z0 + (z1 - z0) * f32(i) / 3.0f});
                line.insert(line.end(), {0.5f * (thalamus.boxMin[0] + thalamus.boxMax[0]),
                                         0.5f * (thalamus.boxMin[1] + thalamus.boxMax[1]),
                                         0.5f * (thalamus.boxMin[2] + thalamus.boxMax[2])});
                // The start offsets are 0, 7, 14, 21 on the left and 1, 8, 15, 22 on the right,
                // all different; the brainstem therefore needs at least 23 triangles.
                SWhiteMatterTract r = TractBetween(stem.firstTriangle + 7 * k + side, thalamus.firstTriangle + k);
                memcpy(r.Start, line.data(), sizeof r.Start);
                memcpy(r.End, line.data() + line.size() - 3, sizeof r.End);
                r.Flags = TractReachesMedulla | TractReachesPons | TractReachesMidbrain | TractThalamicEnd;
                r.BrainstemInfoIndex = u32(brainstem.size());
                r.TractIndex = u32(polylines.size());
                SBrainstemTractInfo info = {};
                // Entries not assigned below keep all bits set.
                memset(info.Levels, 0xFF, sizeof info.Levels);
                info.Levels[LevelMidbrain][0] = info.Levels[LevelMidbrain][1] = 3;
                info.Levels[LevelPons][0] = info.Levels[LevelPons][1] = 2;
                brainstem.push_back(info);
                records.push_back(r);
                polylines.push_back(line);
            }
        }
        // Runs only after every polyline is in place. Six floats count as 2 points, a brainstem
        // line's fifteen as 5.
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
        // Each group is a count, then its first record: 300 thalamocortical tracts and the 8
        // brainstem ones give {300, 0} and {8, 300}.
        TractData.Groups[GroupThalamocortical] = STractGroup{thalamocortical, 0};
        TractData.Groups[GroupBrainstemTracts] = STractGroup{u32(records.size()) - thalamocortical, thalamocortical};
        // The block shares the array with TractData, so a change made through one shows in the
        // other.
        block->whiteMatterTracts = records.data();
        block->whiteMatterTractCount = u32(records.size());
    }
};
