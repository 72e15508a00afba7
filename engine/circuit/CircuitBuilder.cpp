/*
 * Gives every neuron a type and a soma position, first for the general pool and then for the
 * sensory pool behind it in the index range. PlaceNeuronSomata splits the general pool into layer
 * groups, turns the types' shares into intervals for a random draw, and places each neuron by its
 * group, testing cortical somata against an exclusion grid. CreateSensoryPool then fills the
 * remaining indices pixel by pixel of the LGN map. One generator is handed through all of this, so
 * changing the order or number of draws changes every neuron that follows. The type tables and the
 * brain model are read throughout and must be filled beforehand.
 */
#include "circuit/CircuitBuilder.h"

#include "circuit/BuildShape.h"
#include "circuit/NeuronClassification.h"
#include "circuit/brainMesh.h"

#include "NeuroProject/NeuroProject.h"
#include "anatomy/ThalamicNuclei.h"
#include "NeuronEnums.h"
#include "NeuroProject/TypeTables.h"
#include "neuronData.h"
#include "NeuronIndex.h"
#include "runtime/OutOfMemory.h"

#include "varnel/VarnelLog.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

// Index ranges of the general pool, rewritten by each PlaceNeuronSomata: groups 0 to 5 are the
// cortical layers L1 to L6, group 6 holds the thalamic and brainstem cells.
SLayerGroup LayerGroupTable[kLayerGroups] = {};
// Cleared when placement starts and counted up by AssignType for both pools.
SBuildStatistics BuildStatistics = {};
// Somata of the current build that kept a crowded position after the last permitted attempt.
u32 CrowdedSomaCount = 0;

namespace {

/// The soma exclusion grid: per cell the somata placed in it, each with its squared size. A
/// cell's entries lie side by side in one arena (a cell that fills its room moves to the arena's
/// end with twice the room), so that the test reads a cell's entries from a few cache lines.
class CSomaExclusionGrid {
public:
    // Cells start without room and take it from the arena on their first entry. The table grows
    // with the cube of the edge: 240 gives 13,824,000 cells of 12 bytes each.
    CSomaExclusionGrid(u32 edge, f32 cellScale, u32 capacity)
        : edge_(edge), scale_(cellScale), cells_(size_t(edge) * edge * edge, SCell{0, 0, 0}) {
        arena_.reserve(2 * size_t(capacity) + 64);
    }

    /// The cell of a point: floor(c x scale) per axis, a negative (or undefined) coordinate and
    /// one beyond the grid both held in the last cell.
    u32 CellOf(const f32 p[3]) const {
        u32 c[3];
        for (int a = 0; a < 3; ++a) {
            const f32 f = std::floor(p[a] * scale_);
            // The range is tested before the cast because converting a negative or too large float
            // to u32 is undefined; NaN fails the comparison and so takes the same way out.
            c[a] = (f >= 0.0f && f < f32(edge_)) ? u32(f) : edge_ - 1;
        }
        // x runs fastest: with an edge of 16, cell (1, 2, 3) has index (3 x 16 + 2) x 16 + 1 =
        // 801.
        return (c[2] * edge_ + c[1]) * edge_ + c[0];
    }

    /// Whether a soma of squared size `sizeSquared` at p keeps clear of every soma of its cell.
    bool IsClear(u32 cell, const f32 p[3], f32 sizeSquared) const {
        const SCell& c = cells_[cell];
        const SEntry* e = arena_.data() + c.offset;
        for (u32 k = 0; k < c.count; ++k) {
            const f32 dx = p[0] - e[k].x, dy = p[1] - e[k].y, dz = p[2] - e[k].z;
            // Squares are compared throughout, which saves the root. The limit is the sum of the
            // squared sizes, not the square of their sum: squared sizes 4 and 9 need a squared
            // distance of at least 13, a distance of about 3.61.
            if (dx * dx + dy * dy + dz * dz < e[k].sizeSquared + sizeSquared) return false;
        }
        return true;
    }

    // Stores the soma without testing it; the caller has either found the place clear or given up
    // trying.
    void Add(u32 cell, const f32 p[3], f32 sizeSquared) {
        SCell& c = cells_[cell];
        if (c.count == c.capacity) {
            // Room grows 4, 8, 16 and so on. The room a cell leaves behind is not used again, but
            // doubling keeps that waste below the cell's present room.
            const u32 room = c.capacity ? 2 * c.capacity : 4;
            const size_t at = arena_.size();
            arena_.resize(at + room);
            // The iterators are taken after the resize, which may move the whole arena. The
            // reference c stays valid, as it points into cells_.
            std::copy_n(arena_.begin() + c.offset, c.count, arena_.begin() + at);
            c.offset = u32(at);
            c.capacity = room;
        }
        arena_[c.offset + c.count++] = SEntry{p[0], p[1], p[2], sizeSquared};
    }

private:
    struct SEntry {
        f32 x, y, z, sizeSquared;
    };
    // Where a cell's entries lie in the arena; capacity 0 means that it has no room yet. Offsets
    // are 32 bits wide, so the arena has to stay below 2^32 entries.
    struct SCell {
        u32 offset, count, capacity;
    };
    u32 edge_;
    f32 scale_;
    std::vector<SCell> cells_;
    std::vector<SEntry> arena_;
};

/// Gives neuron `record` type `type`: the type index, the excitatory flag, the statistics.
void AssignType(const CNeuroProject& project, SNeuronRecord* record, u8 type) {
    record->typeIndex = type;
    const u8 base = NeuronTypeTables.typeBase[type];
    // The flag is only set here, never cleared; CreateSensoryPool removes it afterwards where it
    // is not wanted.
    if (base < project.baseTypes.size() && project.baseTypes[base]->extype == ExTypeExcitatory)
        record->flags |= NeuronExtendedType;
    ++BuildStatistics.NeuronsPerCategory[NeuronTypeTables.typeCategory[type]];
    // The mask keeps the index within 0 to 127.
    ++BuildStatistics.NeuronsPerBaseType[base & 0x7F];
    ++BuildStatistics.NeuronsPerType[type & 0x7F];
}

void SetSoma(SNeuronRecord* record, const f32 p[4]) {
    // The soma's position is kept in the first axon-target slot; the fourth component of p is not
    // stored.
    record->axonTargets[0].x = p[0];
    record->axonTargets[0].y = p[1];
    record->axonTargets[0].z = p[2];
}

}  // namespace

// Lays the groups end to end from index 0, rounding each share down. With 10 neurons, six shares
// of 0.15 give one neuron each (0 to 5), and the last group takes the remaining four, whatever its
// own share says.
void ComputeLayerGroups(const f32 fractions[kLayerGroups], u32 general, SLayerGroup groups[kLayerGroups]) {
    u32 end = 0;
    for (u32 g = 0; g < kLayerGroups; ++g) {
        const f32 product = std::max(fractions[g], 0.0f) * f32(general);
        // A product of 2^32 or more, or NaN, cannot be cast to u32, so it counts as the whole pool
        // and is cut to what is left below.
        u32 count = product < 4294967296.0f ? u32(std::floor(product)) : general;
        // Shares summing to more than the whole must not reach past the general pool.
        count = std::min(count, general - end);
        groups[g] = SLayerGroup{count, end, end + count};
        end += count;
    }
    // The rounding is absorbed by group 6, which ends exactly at the pool's end.
    SLayerGroup& last = groups[kLayerGroups - 1];
    // Cannot wrap around: the cap above keeps every First at or below general.
    last.End = general;
    last.Count = general - last.First;
}

// Gives each group's types adjoining intervals from 0 up to about 1, as wide as their shares.
// Shares 1 and 3 sum to 4, so the scale is 0.25 and the intervals are [0, 0.25) and [0.25, 1).
// False when a group has more types than entries.
bool BuildTypeChoiceTable(const CNeuroProject& project, STypeChoiceGroup table[kLayerGroups]) {
    memset(table, 0, sizeof(STypeChoiceGroup) * kLayerGroups);
    const size_t types = std::min<size_t>(project.neuronTypes.size(), project.neuronTypeCount);
    for (u32 g = 0; g < kLayerGroups; ++g) {
        f32 sum = 0.0f;
        for (size_t k = 0; k < types; ++k)
            if (project.neuronTypes[k]->homeSlot == g) sum += project.neuronTypes[k]->NumNeuronsRel;
        // A group whose shares sum to almost nothing is not scaled up, which also avoids dividing
        // by zero.
        const f32 scale = sum > 0.0001f ? 1.0f / sum : 1.0f;
        STypeChoiceGroup& group = table[g];
        f32 lower = 0.0f;
        for (size_t k = 0; k < types; ++k) {
            const SNeuron* type = project.neuronTypes[k];
            if (type->homeSlot != g) continue;
            if (group.Count >= std::size(group.Entries)) {
                LogMessage(LogError, 0, "More than %zu neuron types share layer slot %u; the network cannot be built.",
                           std::size(group.Entries), g);
                return false;
            }
            const f32 upper = lower + scale * type->NumNeuronsRel;
            group.Entries[group.Count++] = STypeChoiceEntry{u8(k), lower, upper};
            // Reusing the same value as the next lower bound leaves no gap or overlap between
            // neighbours.
            lower = upper;
        }
    }
    return true;
}

// Intervals are half open, so a draw on a border belongs to the upper type, and a type with share
// 0 has an empty interval and is never drawn.
u8 ChooseNeuronType(const STypeChoiceGroup& group, f32 r) {
    for (u32 e = 0; e < group.Count; ++e)
        if (group.Entries[e].Lower <= r && r < group.Entries[e].Upper) return group.Entries[e].Type;
    // Reached for an empty group, or when rounding leaves the last upper bound slightly below 1
    // and r falls past it.
    return 0;
}

// The cube root, rounded up to a multiple of 16, gives about one cell per neuron: 100,000 neurons
// have root 47 and edge 48, or 110,592 cells. The clamp gives an empty pool edge 16 and stops
// growth at 240, beyond which cells hold more somata on average.
u32 ExclusionGridEdge(u32 general) {
    const u32 root = u32(std::ceil(std::cbrt(f32(general))));
    return std::clamp<u32>((root + 15) / 16 * 16, 16, 240);
}

// Draws `count` triangles with repetition, one random number each. The caller owns the list and
// releases it with free; a count of 0 gives null and uses no draw.
u32* BuildThalamicCandidates(SMwcRandom4* random, u32 count) {
    if (count == 0) return nullptr;
    const CBrainModel& model = theBrainModel;
    const SBrainStructure& thalamus = model.structures[GroupThalamus];
    const u32* source = model.thalamicTractEnds;
    u32 c = model.thalamicTractEndCount;
    if (c == 0 || !source) {
        // Without tract ends in the thalamus the whole thalamic surface serves.
        if (thalamus.triangleCount == 0) {
            LogMessage(LogFatal, 0,
                       "Internal error encountered while creating neuron somae: the brain model has no thalamic "
                       "triangle to place thalamic neurons on!");
            return nullptr;
        }
        LogMessage(LogWarning, 0, "No white matter tract ends in the thalamus; thalamic neurons are spread over the whole "
                                  "thalamic surface.");
        // Null also selects the indexing in the loop below, so it must be set even when the model
        // has a list that is merely empty.
        source = nullptr;
        c = thalamus.triangleCount;
    }
    u32* list = static_cast<u32*>(AlignedZeroed(sizeof(u32) * size_t(count)));
    for (u32 i = 0; i < count; ++i) {
        const f32 r = random->Uniform();
        // With r = 0.5 and c = 7 this picks entry 3. The minimum catches an r just below 1 whose
        // product rounds up to c.
        const u32 k = std::min(u32(std::floor(r * f32(c))), c - 1);
        list[i] = source ? source[k] : thalamus.firstTriangle + k;
    }
    return list;
}

void PlaceNeuronSomata(SSimulationBlock* block, SMwcRandom4* random, u32 lgnWidth, u32 lgnHeight, f32 mapWidth,
                       f32 mapHeight) {
    const CNeuroProject& project = *ProjectOf(block);
    const SBuildShape shape = ReadBuildShape(block);
    const u32 sensory = shape.sensoryNeurons;
    // Avoids wrapping around to a huge pool when the sensory count exceeds the network.
    const u32 general = shape.neurons >= sensory ? shape.neurons - sensory : 0;
    const bool flattenSubcortical = block->FlattenSubcorticalRegions != 0;
    memset(&BuildStatistics, 0, sizeof BuildStatistics);
    CrowdedSomaCount = 0;

    ComputeLayerGroups(project.layerFraction, general, LayerGroupTable);
    LogMessage(LogNormal, 0, "Number of neurons to be created: %u (general pool)", general);
    LogMessage(LogNormal, 0, "Number of neurons to be created: %u (sensory pool)", sensory);
    LogMessage(LogNormal, 0, "Building the thalamocortical system...");

    STypeChoiceGroup choice[kLayerGroups];
    if (!BuildTypeChoiceTable(project, choice)) {
        LogMessage(LogFatal, 0, "Internal error encountered while creating neuron somae: too many neuron types in one layer!");
        return;
    }

    // Candidate thalamic triangles, as many as the relay cells will need; a project without relay
    // types still has other thalamic cells to place.
    f32 relayShare = 0.0f;
    for (size_t k = 0; k < project.neuronTypes.size(); ++k)
        if (NeuronTypeTables.typeCategory[k] == CategoryThalamicRelay) relayShare += project.neuronTypes[k]->NumNeuronsRel;
    // The shares are taken as fractions of the general pool: a relay share of 0.25 among 1000
    // neurons asks for 250 triangles.
    u32 candidateCount = u32(std::ceil(relayShare * f32(general)));
    if (candidateCount == 0) candidateCount = LayerGroupTable[6].Count;
    u32* candidates = BuildThalamicCandidates(random, candidateCount);

    f32 area = 0.0f, volume = 0.0f, layerVolumes[7] = {};
    MeasureCorticalSurface(block, &area, layerVolumes, &volume);
    const f32 scale = block->brainScaleFactor;
    LogMessage(LogNormal, 0, "Brain size scale factor per axis: %.2fx (%.2f %%)", scale, 100.0f * scale);
    LogMessage(LogNormal, 0, "Brain volume scale factor: %.3fx (%.2f %%)", scale * scale * scale,
               100.0f * scale * scale * scale);
    LogMessage(LogNormal, 0, "Cortical surface area (scaled): %.2f mm^2", area);

    const u32 edge = ExclusionGridEdge(general);
    // Cells per unit of length, taken from the x edge and used on all three axes: edge 48 over a
    // length of 96 gives 0.5, which puts x = 10 into cell 5.
    const f32 cellScale = f32(double(edge) / double(shape.volumeEdge[0]));
    CSomaExclusionGrid grid(edge, cellScale, general);

    for (u32 g = 0; g < kLayerGroups; ++g) {
        const SLayerGroup& group = LayerGroupTable[g];
        if (g < 6) {
            const f32 v = layerVolumes[g];
            LogMessage(LogNormal, 0, "  L%d: vol=%.1f mm^3 cells=%d (%.1f cells/mm^3)", int(g + 1), v, int(group.Count),
                       v > 0.0f ? f32(group.Count) / v : 0.0f);
        }
        for (u32 i = group.First; i < group.End; ++i) {
            SNeuronRecord* record = NeuronRecordFromIndex(block, i);
            const u8 type = ChooseNeuronType(choice[g], random->Uniform());
            AssignType(project, record, type);
            f32 p[4];
            if (g < 6) {
                // A type index outside the project's list counts as a soma of size 0, which leaves
                // only the neighbours' sizes in the test.
                const f32 sizeSquared = type < project.neuronTypes.size() ? project.neuronTypes[type]->somaSizeSq : 0.0f;
                // A full cell would turn every candidate away: after a bounded number of tries the
                // last candidate stays.
                u32 cell = 0;
                for (u32 attempt = 0;; ++attempt) {
                    PlaceSomaOnSurface(block, p, record, u8(g), random, candidateCount, candidates);
                    cell = grid.CellOf(p);
                    if (grid.IsClear(cell, p, sizeSquared)) break;
                    // attempt counts from 0, so exactly kExclusionAttempts positions are tried; p
                    // and cell still hold the last one.
                    if (attempt + 1 >= kExclusionAttempts) {
                        ++CrowdedSomaCount;
                        break;
                    }
                }
                // A crowded soma is entered too, so that later ones keep clear of it.
                grid.Add(cell, p, sizeSquared);
            } else {
                bool placed = false;
                if (NeuronTypeTables.typeCategory[type] == CategoryBrainstemPpt)
                    placed = PlaceBrainstemSomaNearTract(block, p, record, random);
                else if (!flattenSubcortical)
                    placed = PlaceThalamicSomaNearTract(block, p, record, random);
                // The fallback for every cell of group 6 that has no place near a tract, which
                // includes all but the brainstem cells when subcortical regions are flattened.
                // These cells are neither tested against the grid nor entered in it.
                if (!placed) PlaceSomaOnSurface(block, p, record, 6, random, candidateCount, candidates);
            }
            SetSoma(record, p);
            BrainGeometry.NeuronGroup[i] = u8(g);
        }
    }
    free(candidates);
    if (CrowdedSomaCount)
        LogMessage(LogWarning, 0, "%u neuron somae could not be placed apart from their neighbours (crowded cells).",
                   CrowdedSomaCount);

    // Runs last because it carries on with the same generator and adds to the statistics cleared
    // above.
    if (sensory) CreateSensoryPool(block, random, lgnWidth, lgnHeight, mapWidth, mapHeight);
}

// Fills the indices behind the general pool row by row, six cells per pixel and eight where x
// times y is divisible by 4. The types and the pool's size are checked before the first record is
// written.
void CreateSensoryPool(SSimulationBlock* block, SMwcRandom4* random, u32 width, u32 height, f32 mapWidth, f32 mapHeight) {
    const CNeuroProject& project = *ProjectOf(block);
    const CBrainModel& model = theBrainModel;
    const SBuildShape shape = ReadBuildShape(block);
    const u32 sensory = shape.sensoryNeurons;
    const u32 general = shape.neurons - sensory;
    LogMessage(LogNormal, 0, "Creating sensory pool neurons...");
    u8 relayType, reticularType, interneuronType;
    if (!project.FindNeuronTypeByCategory(CategoryThalamicRelay, &relayType)) {
        LogMessage(LogFatal, 0,
                   "Internal error encountered while creating LGN neuron pool:  no neuron types defined belonging to the "
                   "thalamocortical relay category (BNF_TC_THA)!");
        return;
    }
    if (!project.FindNeuronTypeByCategory(CategoryThalamicReticular, &reticularType)) {
        LogMessage(LogFatal, 0,
                   "Internal error encountered while creating LGN neuron pool:  no neuron types defined belonging to the "
                   "thalamocortical relay category (BNF_THA_RTN)!");
        return;
    }
    if (!project.FindNeuronTypeByCategory(CategoryThalamicInterneuron, &interneuronType)) {
        LogMessage(LogFatal, 0,
                   "Internal error encountered while creating LGN neuron pool:  no neuron types defined belonging to the "
                   "thalamocortical relay category (BNF_THA_TI)!");
        return;
    }
    // The pool was sized by the project reader; a map that needs another number of cells would
    // write past the network or leave cells without a place.
    u64 needed = 6 * u64(width) * height;
    // A 2 x 2 map needs 24 cells plus two for each of (0,0), (1,0) and (0,1), so 30. The condition
    // must match the one for interneurons below, or the indices run out of step with the pool.
    for (u32 y = 0; y < height; ++y)
        for (u32 x = 0; x < width; ++x) needed += (u64(x) * y) % 4 == 0 ? 2 : 0;
    if (needed != sensory) {
        LogMessage(LogFatal, 0,
                   "Internal error encountered while creating LGN neuron pool: the pool holds %u neurons, an LGN map of "
                   "%u x %u pixels needs %llu!",
                   sensory, width, height, static_cast<unsigned long long>(needed));
        return;
    }

    // Every relay list counts the pixels made so far (also when a pixel cannot be placed).
    u32 pixels = 0;
    const auto countPixels = [&] { std::fill(std::begin(block->lgnRelayCounts), std::end(block->lgnRelayCounts), pixels); };
    const SBrainStructure& left = model.Surface(StructureLeftThalamus);
    const SBrainStructure& right = model.Surface(StructureRightThalamus);
    // Without a map size the pixel counts serve, which keeps u and v in [0, 1).
    const f32 wf = mapWidth > 0 ? mapWidth : f32(width), hf = mapHeight > 0 ? mapHeight : f32(height);
    u32 next = general;
    for (u32 y = 0; y < height; ++y) {
        for (u32 x = 0; x < width; ++x) {
            const f32 u = f32(x) / wf, v = f32(y) / hf;
            // A value still negative after the search means that no triangle was found.
            i32 leftLocal = -1, rightLocal = -1;
            model.FindNearestRegionPoint(SMapUv{u, v}, StructureLeftThalamus, NucleusLateralGeniculate, &leftLocal);
            model.FindNearestRegionPoint(SMapUv{u, v}, StructureRightThalamus, NucleusLateralGeniculate, &rightLocal);
            if (leftLocal < 0 || rightLocal < 0) {
                countPixels();
                LogMessage(LogFatal, 0, "Internal error occured while creating LGN neuron pool!");
                return;
            }
            // The search yields indices local to each thalamus; adding firstTriangle makes them
            // indices into the whole model.
            const u32 triangles[2] = {left.firstTriangle + u32(leftLocal), right.firstTriangle + u32(rightLocal)};
            const bool interneurons = (u64(x) * y) % 4 == 0;
            struct SCell {
                u8 type;
                u8 side;
                u32 kind;
                bool mapped;
            };
            // The order fixes which index each cell of a pixel gets. The interneurons come last so
            // that a pixel without them simply stops after six.
            const SCell cells[8] = {{relayType, 0, kMapKindRelayOn, true},      {relayType, 0, kMapKindRelayOff, true},
                                    {relayType, 1, kMapKindRelayOn, true},      {relayType, 1, kMapKindRelayOff, true},
                                    {reticularType, 0, kMapKindReticular, false}, {reticularType, 1, kMapKindReticular, false},
                                    {interneuronType, 0, kMapKindInterneuron, false},
                                    {interneuronType, 1, kMapKindInterneuron, false}};
            for (u32 c = 0; c < (interneurons ? 8u : 6u); ++c) {
                const SCell& cell = cells[c];
                const u32 i = next++;
                SNeuronRecord* record = NeuronRecordFromIndex(block, i);
                AssignType(project, record, cell.type);
                // Only relay cells take their base type's excitatory flag.
                if (cell.type != relayType) record->flags &= u8(~NeuronExtendedType);
                f32 p[4];
                if (!PlaceSomaOnTriangle(block, triangles[cell.side], p, record, random)) {
                    countPixels();
                    LogMessage(LogFatal, 0, "Internal error occured while creating LGN neuron pool!");
                    return;
                }
                SetSoma(record, p);
                SNeuronPlacement& placement = BrainGeometry.Placement[i];
                placement.MapKind = cell.kind;
                // Both sides share one map, left in the lower half of u and right in the upper: u
                // = 0.5 becomes 0.25 on the left and 0.75 on the right.
                placement.MapU = cell.side ? u / 2.0f + 0.5f : u / 2.0f;
                placement.MapV = v;
                if (cell.mapped) {
                    // The right side's columns follow the left's: with width 64, x = 10 is column
                    // 10 or 74. Both coordinates are stored in 16 bits.
                    placement.MapX = u16(cell.side ? x + width : x);
                    placement.MapY = u16(y);
                }
            }
            // Raised only once all cells of the pixel are placed, so a pixel that fails halfway is
            // not counted.
            ++pixels;
        }
    }
    countPixels();
}
