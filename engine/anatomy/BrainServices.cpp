// Services of the brain model that later steps call once the surfaces are loaded: the cortical
// area table behind the random triangle draw, the visual map slots, and the brain summary file.
#include "anatomy/BrainGeometry.h"
#include "anatomy/BrainModel.h"
#include "anatomy/ThalamicNuclei.h"

#include "CorticalLayers.h"

#include "runtime/HomeFile.h"
#include "varnel/VarnelLog.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

void CBrainModel::ComputeLayerBoundaries() {
    if (!anatomy) return;
    // The maps hold six layers; a larger count would write past them.
    const u32 layers = std::min<u32>(anatomy->layerCount, kCorticalLayerCount);
    for (SLayerThicknessMap& map : anatomy->layerMaps) {
        f32 top = 1.0f;
        for (u32 j = 0; j < layers; ++j) {
            map.layerBounds[j][0] = top;
            map.layerBounds[j][1] = top - map.heights[j];
            top -= map.heights[j];
        }
    }
}

void CBrainModel::BuildCorticalAreaTable() {
    const u32 cortical = triangleCount[2];
    const STriangleEdgeRecord* edges = geometry ? geometry->edgeTables[0] : nullptr;
    if (!edges && cortical) {
        LogMessage(LogError, 0, "The cortical area table needs the joined brain geometry.");
        return;
    }
    // One float running sum fills both "before" and "after" and the total, so that the
    // intervals of the valid triangles tile [0, total] without gaps.
    f32 sum = 0.0f;
    for (u32 t = 0; t < cortical; ++t) {
        STriangleArea& a = triangleAreas[t];
        if (!validFlags[t]) {
            a = {0.0f, 0.0f, 0.0f};
            continue;
        }
        const STriangleEdgeRecord& r = edges[t];
        const f32 n[3] = {r.edge1.y * r.edge2.z - r.edge1.z * r.edge2.y, r.edge1.z * r.edge2.x - r.edge1.x * r.edge2.z,
                          r.edge1.x * r.edge2.y - r.edge1.y * r.edge2.x};
        const f32 area = 0.5f * std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        a.area = area;
        a.before = sum;
        sum += area;
        a.after = sum;
    }
    totalArea = sum;
    bucketWidth = sum * (1.0f / 65536.0f);
    if (!areaBuckets) areaBuckets = AllocateArray<SAreaBucket>(kAreaBucketCount);
    for (u32 k = 0; k < kAreaBucketCount; ++k)
        areaBuckets[k] = {f32(k) * bucketWidth, f32(k + 1) * bucketWidth, 1e21f, 0.0f, 0xFFFFFFFFu, 0u};
    if (!(bucketWidth > 0.0f)) {
        if (cortical) LogMessage(LogWarning, 0, "The cortex has no valid triangle with an area; no neuron can be placed on it.");
        return;
    }
    for (u32 t = 0; t < cortical; ++t) {
        if (!validFlags[t]) continue;
        const f32 s = triangleAreas[t].before;
        // s / w may round up to the bucket count for the last triangles.
        u32 k = u32(std::floor(s / bucketWidth));
        if (k >= kAreaBucketCount) k = kAreaBucketCount - 1;
        SAreaBucket& b = areaBuckets[k];
        if (t < b.firstTriangle) b.firstTriangle = t;
        if (t > b.lastTriangle) b.lastTriangle = t;
        if (s < b.minBefore) b.minBefore = s;
        if (s > b.maxBefore) b.maxBefore = s;
    }
}

void CBrainModel::AllocateVisualMapSlots(const SVisualPathwaySettings* mapSettings) {
    visualSettings = mapSettings;
    LogMessage(LogNormal, 0, "Allocating %ux%u retinal map slots (per eye)", mapSettings->retinalMapWidth,
               mapSettings->retinalMapHeight);
    LogMessage(LogNormal, 0, "Allocating %ux%u LGN map slots (per eye)", mapSettings->lgnMapWidth,
               mapSettings->lgnMapHeight);
    const u64 retinal = u64(mapSettings->retinalMapWidth) * mapSettings->retinalMapHeight * kVisualMapSlotBytes;
    const u64 lgn = u64(mapSettings->lgnMapWidth) * mapSettings->lgnMapHeight * kVisualMapSlotBytes;
    for (u32 i = 0; i < 4; ++i) {
        free(mapSlots[i]);
        mapSlotBytes[i] = i < 2 ? retinal : lgn;
        mapSlots[i] = Allocate(size_t(mapSlotBytes[i]), true);
    }
    for (u32 side = 0; side < 2; ++side) {
        const u8 s = u8(StructureLeftThalamus + side);
        free(lgnEdgeRecords[side]);
        auto* records = AllocateArray<STriangleEdgeRecord>(Surface(s).triangleCount);
        lgnEdgeRecords[side] = records;
        GetRegionTriangleEdges(s, records);
    }
}

// ---- The brain summary file ----------------------------------------------------------------

namespace {

/// Length of the valid UTF-8 sequence at `s` (at most `n` bytes), 0 when it is not valid.
size_t Utf8Length(const unsigned char* s, size_t n) {
    const unsigned char c = s[0];
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || len > n) return 0;
    for (size_t i = 1; i < len; ++i)
        if ((s[i] & 0xC0) != 0x80) return 0;
    if (len == 2 && c < 0xC2) return 0;                       // overlong
    if (len == 3 && c == 0xE0 && s[1] < 0xA0) return 0;        // overlong
    if (len == 3 && c == 0xED && s[1] >= 0xA0) return 0;       // surrogate
    if (len == 4 && (c > 0xF4 || (c == 0xF0 && s[1] < 0x90) || (c == 0xF4 && s[1] >= 0x90))) return 0;
    return len;
}

/// A region name as XML text: markup characters escaped in an attribute, "--" broken up in a
/// comment, and bytes XML cannot carry (control characters, broken UTF-8) written as '?'.
/// Names come from the annotation file; written raw, one name could break the whole file.
std::string XmlText(const char* name, bool upper, bool comment) {
    std::string out;
    const auto* s = reinterpret_cast<const unsigned char*>(name);
    const size_t n = strlen(name);
    for (size_t i = 0; i < n;) {
        const size_t len = Utf8Length(s + i, n - i);
        if (len == 0 || (len == 1 && s[i] < 0x20)) {
            out += '?';
            i += len ? len : 1;
            continue;
        }
        if (len > 1) {
            out.append(name + i, len);
            i += len;
            continue;
        }
        const char c = upper && s[i] >= 'a' && s[i] <= 'z' ? char(s[i] - 'a' + 'A') : char(s[i]);
        ++i;
        if (comment) {
            // A comment may hold neither "--" nor end in '-' before its closing "-->".
            if (c == '-' && !out.empty() && out.back() == '-') out += ' ';
            out += c;
            continue;
        }
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    if (comment && !out.empty() && out.back() == '-') out += ' ';
    return out;
}

}  // namespace

bool CBrainModel::WriteSummaryXml() {
    FILE* f = OpenHomeFile(settings.home, "temp.xml", "wb");
    if (!f) return false;

    SRegionTally tally;
    TallyRegions(tally, "brain summary file");

    bool ok = fputs("\n\n<BrainModel>\n\n", f) >= 0;
    for (u32 l = 0; l < kRegionSummaryCount && ok; ++l) {
        if (!tally.present[l]) continue;
        const SAnnotColorTable* table = colorTables[tally.side[l]];
        const char* name = table && i32(l) < table->entryCount && table->entries[l] ? table->entries[l]->name : "";
        const char* hemisphere = tally.side[l] ? "right" : "left";
        ok = fprintf(f, "    <!-- %s %s -->\n", tally.side[l] ? "RIGHT" : "LEFT", XmlText(name, true, true).c_str()) >= 0 &&
             fprintf(f, "    <Region name=\"%s\">\n", XmlText(name, false, false).c_str()) >= 0 &&
             fprintf(f, "        <Hemisphere>%s</Hemisphere>                <!-- Hemisphere (left/right/empty) -->\n",
                     hemisphere) >= 0 &&
             fputs("        <Structure>cortex</Structure>                <!-- Structure (cortex/thalamus) -->\n", f) >= 0 &&
             fprintf(f, "        <RegionIdx>0x%x</RegionIdx>                    <!-- Region Index (freesurfer label idx.) -->\n",
                     l) >= 0 &&
             fprintf(f, "        <NumTris>%u</NumTris>                    <!-- Region 3D Model, # of triangles -->\n",
                     tally.count[l]) >= 0 &&
             fprintf(f, "        <Area>%.3f</Area>                        <!-- Region Surface Area (in mm^2) -->\n",
                     tally.area[l]) >= 0 &&
             fputs("    </Region>\n\n", f) >= 0;
    }
    ok = ok && fputs("\n</BrainModel>", f) >= 0;
    ok = fflush(f) == 0 && ok;
    const int error = ferror(f) ? errno : 0;
    ok = fclose(f) == 0 && ok;
    if (!ok) {
        LogMessage(LogError, 0, "Unable to write the brain summary file temp.xml: %s", strerror(error ? error : errno));
        return false;
    }
    return true;
}
