// Thalamic nuclei: the code tables, and their assignment to thalamic triangles from the
// cortico-thalamic tracts that network construction has traced.
#include "anatomy/ThalamicNuclei.h"

#include "NeuronEnums.h"
#include "anatomy/BrainFileReader.h"
#include "anatomy/BrainModel.h"
#include "runtime/HomeFile.h"
#include "anatomy/WhiteMatterTract.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

// Holds the lookup tables for thalamic nuclei and gives each thalamic triangle its nucleus.
// AssignThalamicNuclei lets cortico-thalamic tracts vote: the region at the cortical end picks a
// counter of the thalamic triangle at the other end, the fullest counter is mapped to a nucleus,
// and the triangle's place in the bounding box may then change it. LoadLgnTriangles replaces the
// lateral geniculate part of that result with triangles listed in files, so it has to run after
// the assignment, which rewrites the code of every thalamic triangle. Both write to
// triangleNucleusCodes and vertexNucleusCodes.
const SThalamicNucleusName ThalamicNucleusNames[14] = {
    {0x8001, 1, "anterior thalamic nuclei"},
    {0x8002, 1, "mediodorsal thalamic nucleus"},
    {0x8003, 1, "ventral anterior thalamic nucleus"},
    {0x8004, 1, "ventral lateral thalamic nucleus"},
    {0x8005, 1, "ventral posterior thalamic complex"},
    {0x8006, 1, "ventromedial posterior thalamic nucleus"},
    {0x8007, 1, "lateral posterior thalamic nucleus"},
    {0x8008, 1, "centromedian thalamic nucleus"},
    {0x8009, 1, "parafascicular thalamic nucleus"},
    {0x800A, 1, "anterior pulvinar thalamic nucleus"},
    {0x800B, 1, "medial pulvinar thalamic nucleus"},
    {0x800C, 1, "lateral pulvinar thalamic nucleus"},
    {0x800D, 1, "lateral geniculate thalamic nucleus"},
    {0x800E, 1, "medial geniculate thalamic nucleus"},
};

// The 0xFFFF row must stay last: GetThalamicNucleusColor walks the rows without a count and stops
// only at a match or there.
const SThalamicNucleusColor ThalamicNucleusColors[16] = {
    {0x8000, 128, 128, 128, 0}, {0x8001, 128, 128, 255, 0}, {0x8002, 32, 32, 255, 0},   {0x8003, 32, 255, 32, 0},
    {0x8004, 0, 255, 0, 0},     {0x8005, 128, 255, 128, 0}, {0x8006, 192, 255, 192, 0}, {0x8007, 255, 255, 0, 0},
    {0x8008, 192, 255, 255, 0}, {0x8009, 128, 255, 255, 0}, {0x800A, 255, 48, 48, 0},   {0x800B, 255, 32, 32, 0},
    {0x800C, 255, 0, 0, 0},     {0x800D, 255, 255, 192, 0}, {0x800E, 255, 255, 255, 0}, {0xFFFF, 128, 128, 128, 0},
};

// The end is known by the nucleus 0xFFFF, so a new row has to go before the last one. Label 47 is
// the V1 slot, kV1LabelSlot. Label 4 has no row and so gives no nucleus.
const SLabelNucleus ThalamicNucleusFromCorticalLabel[] = {
    {10, 0x8001}, {23, 0x8001}, {2, 0x8001},  {26, 0x8001},
    {35, 0x8002}, {12, 0x8002}, {14, 0x8002}, {32, 0x8002}, {28, 0x8002}, {27, 0x8002}, {19, 0x8002}, {20, 0x8002},
    {3, 0x8003},
    {17, 0x8004}, {18, 0x8004},
    {24, 0x8005},
    {22, 0x8007},
    {1, 0x800B},
    {25, 0x800C}, {13, 0x800C}, {7, 0x800C},  {9, 0x800C},  {15, 0x800C}, {11, 0x800C}, {8, 0x800C}, {29, 0x800C},
    {31, 0x800C},
    {30, 0x800B}, {33, 0x800B}, {34, 0x800B},
    {6, 0x800C},  {16, 0x800C},
    {5, 0x800D},  {21, 0x800D}, {47, 0x800D},
    {0, 0xFFFF},
};

const SLayerSlotRow LayerSlotTable[] = {
    {HomeCortex, 0, 0}, {HomeCortex, 1, 1}, {HomeCortex, 2, 2}, {HomeCortex, 3, 3}, {HomeCortex, 4, 4},
    {HomeCortex, 5, 5}, {HomeRtn, 0, LayerSlotThalamus}, {HomeThalamus, 0, LayerSlotThalamus},
    {kEnumUnknown, 0, LayerSlotNone},
};

u8 LayerSlotFromRegionLayer(u8 homeRegion, u8 layer) {
    for (const SLayerSlotRow* row = LayerSlotTable; row->homeRegion != kEnumUnknown; ++row) {
        if (row->homeRegion != homeRegion) continue;
        if (homeRegion != HomeCortex || row->layer == layer) return row->slot;
    }
    return LayerSlotNone;
}

const char* GetThalamicNucleusName(u16 code) {
    for (const SThalamicNucleusName& row : ThalamicNucleusNames)
        if (row.code == code) return row.name;
    return nullptr;
}

void GetThalamicNucleusColor(u16 code, u8* red, u8* green, u8* blue) {
    const SThalamicNucleusColor* row = ThalamicNucleusColors;
    while (row->code != code && row->code != 0xFFFF) ++row;
    *red = row->red;
    *green = row->green;
    *blue = row->blue;
}

bool IsThalamicGroupANucleus(u16 code) {
    for (u16 c : {0x8003, 0x8004, 0x8005, 0x800A, 0x800C, 0x800B, 0x800D})
        if (code == c) return true;
    return false;
}

bool IsThalamicGroupBNucleus(u16 code) {
    for (u16 c : {0x8001, 0x8002, 0x8006, 0x8007, 0x8008, 0x8009, 0x800E})
        if (code == c) return true;
    return false;
}

u16 NucleusOfCorticalLabel(u32 label) {
    for (const SLabelNucleus* row = ThalamicNucleusFromCorticalLabel; row->nucleus != 0xFFFF; ++row)
        if (u32(row->label) == label) return row->nucleus;
    return NucleusNone;
}

namespace {

/// The cortical and thalamic end of a cortico-thalamic tract; false for any other tract.
bool CorticoThalamicEnds(const CBrainModel& model, const SWhiteMatterTract& tract, u32* cortical, u32* thalamic) {
    const SBrainStructure& cortex = model.structures[GroupCortex];
    const SBrainStructure& thalamus = model.structures[GroupThalamus];
    const auto inCortex = [&](u32 t) { return t >= cortex.firstTriangle && t < cortex.endTriangle; };
    const auto inThalamus = [&](u32 t) { return t >= thalamus.firstTriangle && t < thalamus.endTriangle; };
    const u32 s = tract.startTriangle, e = tract.endTriangle;
    if (s == kUnresolvedTriangle || e == kUnresolvedTriangle) return false;
    if (inCortex(s) && inThalamus(e)) {
        *cortical = s, *thalamic = e;
        return true;
    }
    // Tracts may be stored in either direction; the swap lets callers rely on getting the cortical
    // end as such.
    if (inThalamus(s) && inCortex(e)) {
        *cortical = e, *thalamic = s;
        return true;
    }
    return false;
}

}  // namespace

void CBrainModel::AssignThalamicNuclei(const SWhiteMatterTract* tracts, u32 tractCount) {
    const SBrainStructure* thalami[2] = {&Surface(StructureLeftThalamus), &Surface(StructureRightThalamus)};
    // Both thalami share one counter array indexed by h - first, which needs the right thalamus to
    // be numbered directly after the left one.
    const u32 first = thalami[0]->firstTriangle;
    const u32 count = thalami[0]->triangleCount + thalami[1]->triangleCount;
    std::vector<u32> counters(size_t(count) * kNucleusLabelSlots, 0);
    std::vector<u8> touched(count, 0);

    for (u32 i = 0; i < tractCount; ++i) {
        u32 c, h;
        if (!CorticoThalamicEnds(*this, tracts[i], &c, &h)) continue;
        const u16 label = GetTriangleRegionCode(c);
        // Left cortex triangles are numbered from 0, so c below triangleCount[0] is left; for the
        // right, subtracting that count gives the index within its own V1 table.
        const u32 hemisphere = c < triangleCount[0] ? 0 : 1;
        const bool v1 = u16(triangleV1Codes[hemisphere][hemisphere ? c - triangleCount[0] : c]) == kV1Code;
        // A cortical triangle without a region code casts no vote, even inside V1. This also keeps
        // slot 0 at zero, where the search for the best slot starts.
        if (label == 0 || label == kNoRegionCode) continue;
        if (h < first || h >= first + count) continue;
        // Slot 47 belongs to V1; a larger label would write into the next triangle's counters.
        if (!v1 && label >= kV1LabelSlot) {
            WarnLabelTooLarge(label, "thalamic nucleus assignment");
            continue;
        }
        const u32 slot = v1 ? kV1LabelSlot : label;
        // One V1 tract outweighs 99 tracts of another label, 100 against 99. At 100 tracts the
        // counters are equal, and the search below keeps the lower slot, which is not V1.
        counters[size_t(h - first) * kNucleusLabelSlots + slot] += v1 ? kV1TractWeight : 1;
        touched[h - first] = 1;
    }

    for (u32 side = 0; side < 2; ++side) {
        const SBrainStructure& r = *thalami[side];
        // The corrections below work on the bounding box of this side's thalamus. With z from 0 to
        // 30, thirdZ is 10 and midZ is 15.
        const f32 minX = r.boxMin[0], maxX = r.boxMax[0], minZ = r.boxMin[2], maxZ = r.boxMax[2];
        const f32 midZ = minZ + 0.5f * (maxZ - minZ);
        const f32 thirdZ = minZ + 0.33333334f * (maxZ - minZ);
        const f32 midX = (minX + maxX) * 0.5f;
        for (u32 t = 0; t < r.triangleCount; ++t) {
            const u32 i = r.firstTriangle - first + t;
            u16 n = NucleusNone;
            if (touched[i]) {
                const u32* c = &counters[size_t(i) * kNucleusLabelSlots];
                u32 best = 0;
                for (u32 s = 1; s < kNucleusLabelSlots; ++s)
                    if (c[s] > c[best]) best = s;
                if (c[best] > 0) n = NucleusOfCorticalLabel(best);
            }
            const u32* tri = r.indices + 3 * size_t(t);
            const SVertex4 &a = r.vertices[tri[0]], &b = r.vertices[tri[1]], &d = r.vertices[tri[2]];
            const f32 x = (a.x + b.x + d.x) / 3.0f, z = (a.z + b.z + d.z) / 3.0f;
            // The vote is corrected by the z of the triangle's centroid, and at most one branch
            // applies, so a changed code is not corrected again. In the 0 to 30 box a mediodorsal
            // triangle at z 8 becomes medial pulvinar, at 12 ventral posterior, and at 20 it stays
            // as it is.
            if (n == NucleusMediodorsal) {
                n = z < thirdZ ? NucleusMedialPulvinar : z < midZ ? NucleusVentralPosterior : NucleusMediodorsal;
            } else if (n == NucleusVentralAnterior) {
                if (z < midZ) n = NucleusLateralPulvinar;
            } else if (n == NucleusAnterior) {
                // The sides mirror each other: the outer half has the larger x on side 1 and the
                // smaller x on side 0.
                const bool outer = side ? x > midX : x < midX;
                n = z <= midZ ? NucleusLateralPulvinar : outer ? NucleusVentralAnterior : NucleusAnterior;
            } else if (n >= NucleusAnteriorPulvinar && n <= NucleusLateralGeniculate) {
                // The range test needs the three pulvinar codes and the lateral geniculate code to
                // stay consecutive, 0x800A to 0x800D; NucleusNone lies above them and is left
                // alone.
                if (z > midZ) n = NucleusMediodorsal;
            }
            // Codes from 0x8000 up turn negative as i16, so readers cast back to u16 before
            // comparing.
            triangleNucleusCodes[side][t] = i16(n);
            // Neighbouring triangles share vertices, and the last one in index order decides a
            // vertex's code, even when its own code is NucleusNone.
            for (u32 k = 0; k < 3; ++k) vertexNucleusCodes[side][tri[k]] = i16(n);
        }
    }
}

// Lists each thalamic triangle that ends a cortico-thalamic tract and has a region code once, in
// order of first appearance. The same pass runs twice, first to count and then to fill, so both
// runs must filter alike.
void CBrainModel::CollectThalamicTractEnds(const SWhiteMatterTract* tracts, u32 tractCount) {
    std::vector<u8> seen(totalTriangleCount, 0);
    const auto pass = [&](u32* out) {
        u32 n = 0;
        for (u32 i = 0; i < tractCount; ++i) {
            u32 c, h;
            if (!CorticoThalamicEnds(*this, tracts[i], &c, &h)) continue;
            const u16 code = GetTriangleRegionCode(h);
            if (code == 0 || code == kNoRegionCode || seen[h]) continue;
            seen[h] = 1;
            if (out) out[n] = h;
            ++n;
        }
        return n;
    };
    const u32 count = pass(nullptr);
    free(thalamicTractEnds);
    thalamicTractEnds = AllocateArray<u32>(count);
    thalamicTractEndCount = count;
    // Without this reset the second pass would find every triangle already seen and write nothing
    // into the array.
    std::fill(seen.begin(), seen.end(), 0);
    pass(thalamicTractEnds);
}

// Lateral geniculate codes already present first become lateral pulvinar, so that after a full
// load only the listed triangles carry the code. A failure does not put the former codes back.
bool CBrainModel::LoadLgnTriangles() {
    for (u32 side = 0; side < 2; ++side) {
        const u32 s = StructureLeftThalamus + side;
        for (u32 t = 0; t < indexCount[s] / 3; ++t)
            if (u16(triangleNucleusCodes[side][t]) == NucleusLateralGeniculate) triangleNucleusCodes[side][t] = i16(NucleusLateralPulvinar);
        for (u32 v = 0; v < vertexCount[s]; ++v)
            if (u16(vertexNucleusCodes[side][v]) == NucleusLateralGeniculate) vertexNucleusCodes[side][v] = i16(NucleusLateralPulvinar);
    }
    const char* paths[4] = {dataFilePaths[FileLeftLgnTriangles], dataFilePaths[FileRightLgnTriangles],
                            dataFilePaths[FileLeftLgnMap], dataFilePaths[FileRightLgnMap]};
    FilePtr files[4];
    bool opened = true;
    for (u32 i = 0; i < 4; ++i) {
        files[i].reset(OpenBrainDataFile(settings.home, paths[i]));
        opened &= bool(files[i]);
    }
    if (!opened) {
        LogMessage(LogFatal, 0, "Error opening LGN tri data!");
        return false;
    }
    for (u32 side = 0; side < 2; ++side) {
        const u32 s = StructureLeftThalamus + side;
        const u32 triangles = indexCount[s] / 3;
        std::vector<u8> marked(vertexCount[s], 0);
        SFileReader list(files[side].get(), paths[side]);
        u32 count;
        // The product is taken in 64 bits: a count of 0x40000001 times 4 would wrap to 4 in 32
        // bits and pass the test.
        if (!list.LittleU32(&count) || u64(count) * 4 > list.remaining) {
            LogTruncated(paths[side]);
            return false;
        }
        for (u32 i = 0; i < count; ++i) {
            u32 t;
            if (!list.LittleU32(&t)) {
                LogTruncated(paths[side]);
                return false;
            }
            if (t >= triangles) {
                LogMessage(LogError, 0, "LGN triangle list %s names triangle %u; the thalamus has %u triangles!",
                           paths[side], t, triangles);
                return false;
            }
            triangleNucleusCodes[side][t] = i16(NucleusLateralGeniculate);
            for (u32 k = 0; k < 3; ++k) {
                const u32 v = indices[s][3 * size_t(t) + k];
                vertexNucleusCodes[side][v] = i16(NucleusLateralGeniculate);
                marked[v] = 1;
            }
        }
        SFileReader map(files[2 + side].get(), paths[2 + side]);
        u32 expected = 0, read = 0;
        // The map is read as one u, v pair per marked vertex, in ascending vertex order and not in
        // list order. A vertex shared by several listed triangles takes one pair, so list and map
        // files have to match.
        for (u32 v = 0; v < vertexCount[s]; ++v) {
            if (!marked[v]) continue;
            ++expected;
            if (map.LittleF32(&lgnUv[side][v].u) && map.LittleF32(&lgnUv[side][v].v)) ++read;
        }
        if (read != expected) {
            // A short map would leave LGN vertices at (0, 0) without a word.
            LogMessage(LogError, 0, "LGN map file %s holds %u of the %u LGN vertices!", paths[2 + side], read, expected);
            return false;
        }
    }
    return true;
}
