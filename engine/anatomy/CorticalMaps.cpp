// Data attached to the pial surfaces: the parcellation with its colour tables, the V1 vertex set
// with its clean-up, the region summary, cortical thickness and the visual-field map of V1.
#include "anatomy/BrainFileReader.h"
#include "anatomy/BrainModel.h"
#include "anatomy/RegionNames.h"
#include "runtime/HomeFile.h"
#include "varnel/VarnelLog.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

/// Largest number of colour table slots: labels are u16 and 0xFFFF means none.
constexpr i32 kMaxColorTableSlots = 0xFFFF;

/// Reads a colour table whose first word `first` has been read. False with a message when the
/// file is damaged; "Error reading color table!" (fatal) for a table of another form.
bool ReadColorTable(CBrainModel& model, SFileReader& in, i32 first, SAnnotColorTable** out) {
    // The first word doubles as a format marker: a positive value is the slot count of a version 1
    // table, while -2 announces version 2, whose slot count follows as its own word. Zero and the
    // other negative values are refused here, before anything is allocated.
    if (first <= 0 && first != -2) {
        LogMessage(LogFatal, 0, "Error reading color table!");
        return false;
    }
    i32 slots = first;
    if (first == -2 && !in.BigI32(&slots)) {
        LogTruncated(in.path);
        return false;
    }
    // Must come before the pointer array is sized from this number. With 65535 slots the highest
    // position is 65534, so no position can be mistaken for the "none" label.
    if (slots < 0 || slots > kMaxColorTableSlots) {
        LogMessage(LogError, 0, "Color table of %s has %d entries; at most %d are possible!", in.path, slots,
                   kMaxColorTableSlots);
        return false;
    }
    // The table is stored through out before it is filled, so after a failed read the caller's
    // pointer already refers to the partly read table.
    auto* table = static_cast<SAnnotColorTable*>(model.Allocate(sizeof(SAnnotColorTable), false));
    *out = table;
    table->entryCount = slots;
    // The free in the loop below and the null tests in LoadAnnotation rely on slots the file does
    // not fill being null.
    table->entries = static_cast<SAnnotColorEntry**>(model.Allocate(sizeof(SAnnotColorEntry*) * size_t(slots), false));
    table->version = first == -2 ? 2 : 1;
    if (!in.BigString(table->name, sizeof table->name - 1)) {
        LogTruncated(in.path);
        return false;
    }
    // Version 1 stores one entry for each slot, in order. Version 2 states how many entries follow
    // and gives each its position, so the table may have gaps: 10 slots with 3 stored entries at
    // 0, 4 and 9 leave seven slots unfilled.
    i32 stored = slots;
    if (first == -2 && !in.BigI32(&stored)) {
        LogTruncated(in.path);
        return false;
    }
    // A failed read inside the loop breaks out instead of returning; the shortRead test after the
    // loop then reports the truncated file once for all these cases.
    for (i32 k = 0; k < stored; ++k) {
        i32 position = k;
        if (first == -2 && !in.BigI32(&position)) break;
        if (position < 0 || position >= slots) {
            LogMessage(LogError, 0, "Color table of %s places an entry at %d, outside its %d entries!", in.path,
                       position, slots);
            return false;
        }
        auto* entry = static_cast<SAnnotColorEntry*>(model.Allocate(sizeof(SAnnotColorEntry), false));
        free(table->entries[position]);  // a position given twice keeps the later entry
        table->entries[position] = entry;
        i32 transparency = 0;
        if (!in.BigString(entry->name, sizeof entry->name - 1) || !in.BigI32(&entry->red) || !in.BigI32(&entry->green) ||
            !in.BigI32(&entry->blue) || !in.BigI32(&transparency))
            break;
        // The file stores transparency, the entry keeps opacity: a stored 0 becomes alpha 255
        // (alphaF 1.0), a stored 255 becomes 0. The float copies divide by 255, so a red of 51
        // gives redF 0.2.
        entry->alpha = 255 - transparency;
        entry->redF = f32(entry->red) / 255.0f;
        entry->greenF = f32(entry->green) / 255.0f;
        entry->blueF = f32(entry->blue) / 255.0f;
        entry->alphaF = f32(entry->alpha) / 255.0f;
    }
    if (in.shortRead) {
        LogTruncated(in.path);
        return false;
    }
    return true;
}

}  // namespace

// Reads both hemispheres in step: vertex/value records, a tag, then the colour table. The readers
// keep their place between the loops, so the order of the loops is the order of the data in the
// files. At the end each vertex's packed colour is turned into the position of the matching table
// entry, which is the label stored in vertexLabels. A failure returns at once and leaves what was
// already stored in the model.
bool CBrainModel::LoadAnnotation() {
    const char* paths[2] = {dataFilePaths[FileLeftAnnotation], dataFilePaths[FileRightAnnotation]};
    FilePtr files[2] = {FilePtr(OpenBrainDataFile(settings.home, paths[0])),
                        FilePtr(OpenBrainDataFile(settings.home, paths[1]))};
    if (!files[0] || !files[1]) {
        LogMessage(LogFatal, 0, "Unable to open annotation data (left: %s, right: %s)!", paths[0], paths[1]);
        return false;
    }
    SFileReader in[2] = {SFileReader(files[0].get(), paths[0]), SFileReader(files[1].get(), paths[1])};
    i32 records[2];
    for (u32 h = 0; h < 2; ++h) {
        if (!in[h].BigI32(&records[h]) || records[h] < 0) {
            LogTruncated(paths[h]);
            return false;
        }
        // The records need not name every vertex. One that is never named keeps -1 and ends with
        // kNoRegionCode.
        for (u32 v = 0; v < vertexCount[h]; ++v) annotationValues[h][v] = -1;
    }
    for (u32 h = 0; h < 2; ++h) {
        for (i32 r = 0; r < records[h]; ++r) {
            i32 vertex, value;
            if (!in[h].BigI32(&vertex) || !in[h].BigI32(&value)) {
                LogTruncated(paths[h]);
                return false;
            }
            // The index is signed: a negative one must not pass as "below the count".
            if (vertex < 0 || u32(vertex) >= vertexCount[h]) {
                LogMessage(LogError, 0, "Annotation file %s names vertex %d; the surface has %u vertices!", paths[h],
                           vertex, vertexCount[h]);
                return false;
            }
            // A vertex named by several records keeps the last value.
            annotationValues[h][vertex] = value;
        }
    }
    // A file that ends right after its records has no tag to read; it counts as tag 0 and so gets
    // the message about the missing colour table instead of the one about truncation.
    i32 tags[2];
    for (u32 h = 0; h < 2; ++h)
        if (!in[h].BigI32(&tags[h])) tags[h] = 0;
    if (tags[0] != 1 || tags[1] != 1) {
        // Without a table no vertex gets a label and the whole cortex would be unusable.
        LogMessage(LogError, 0, "Annotation data without color table (left: %s, right: %s)!", paths[0], paths[1]);
        return false;
    }
    for (u32 h = 0; h < 2; ++h) {
        i32 first;
        if (!in[h].BigI32(&first)) {
            LogTruncated(paths[h]);
            return false;
        }
        if (!ReadColorTable(*this, in[h], first, &colorTables[h])) return false;
    }
    for (u32 h = 0; h < 2; ++h) {
        const SAnnotColorTable* table = colorTables[h];
        for (u32 v = 0; v < vertexCount[h]; ++v) {
            const i32 value = annotationValues[h][v];
            u16 label = kNoRegionCode;
            // -1 is "no annotation", not the colour white.
            if (value != -1) {
                // Red sits in the low byte, then green, then blue; the top byte is ignored. For
                // example 0x00643219 gives r = 25, g = 50, b = 100.
                const i32 r = value & 0xFF, g = (value >> 8) & 0xFF, b = (value >> 16) & 0xFF;
                // The first entry with the same colour wins, so of two entries with equal colours
                // the lower position becomes the label. A colour missing from the table leaves the
                // vertex at kNoRegionCode without a message. Each hemisphere is matched against
                // its own table.
                for (i32 p = 0; p < table->entryCount; ++p) {
                    const SAnnotColorEntry* e = table->entries[p];
                    if (e && e->red == r && e->green == g && e->blue == b) {
                        label = u16(p);
                        break;
                    }
                }
            }
            vertexLabels[h][v] = label;
        }
    }
    for (u32 h = 0; h < 2; ++h)
        for (i32 p = 0; p < colorTables[h]->entryCount; ++p) {
            // Unfilled slots are skipped. A name that cannot be split costs a warning and does not
            // fail the load.
            SAnnotColorEntry* e = colorTables[h]->entries[p];
            if (e && !SplitRegionName(e->name, sizeof e->name))
                LogMessage(LogWarning, 0, "Region name %s is too long to split into words; kept as it is.", e->name);
        }
    return true;
}

// One erosion pass over the flagged triangles. It counts how many flagged triangles meet at each
// vertex, unflags those with a corner below the threshold, then takes the code from vertices left
// without a flagged triangle. The return value lets the caller repeat until nothing changes. With
// threshold 3, two triangles sharing an edge have valences 1, 2, 2 and 1, so both go in one pass.
u32 RemoveLowValenceTriangles(const u32* indices, u32* valence, u8* triangleFlags, i16* vertexCodes, i16* triangleCodes,
                              i16 code, u32 triangleCount, u32 vertexCount, u32 threshold) {
    memset(valence, 0, sizeof(u32) * vertexCount);
    for (u32 t = 0; t < triangleCount; ++t)
        if (triangleFlags[t])
            for (u32 k = 0; k < 3; ++k) ++valence[indices[3 * size_t(t) + k]];
    u32 removed = 0;
    // The counts are not lowered while triangles are removed, so the result of a pass does not
    // depend on triangle order. A neighbour that falls below the threshold because of a removal is
    // caught by the next pass.
    for (u32 t = 0; t < triangleCount; ++t) {
        if (!triangleFlags[t]) continue;
        const u32* tri = indices + 3 * size_t(t);
        if (valence[tri[0]] < threshold || valence[tri[1]] < threshold || valence[tri[2]] < threshold) {
            triangleFlags[t] = 0;
            triangleCodes[t] = i16(kNoRegionCode);
            ++removed;
        }
    }
    // Counted again because the first counts still include the removed triangles. A vertex that
    // still belongs to a surviving triangle keeps its code, and vertices carrying another code are
    // left alone.
    memset(valence, 0, sizeof(u32) * vertexCount);
    for (u32 t = 0; t < triangleCount; ++t)
        if (triangleFlags[t])
            for (u32 k = 0; k < 3; ++k) ++valence[indices[3 * size_t(t) + k]];
    for (u32 v = 0; v < vertexCount; ++v)
        if (vertexCodes[v] == code && valence[v] == 0) vertexCodes[v] = i16(kNoRegionCode);
    return removed;
}

// Marks the listed vertices, flags the triangles that touch them and then erodes the flagged set
// until it is stable. LoadSupplementaryUvMap reads the resulting v1Flags, so it has to run after
// this.
bool CBrainModel::RemoveV1TopologicalDefects() {
    const char* paths[2] = {dataFilePaths[FileLeftV1Vertices], dataFilePaths[FileRightV1Vertices]};
    FilePtr files[2] = {FilePtr(OpenBrainDataFile(settings.home, paths[0])),
                        FilePtr(OpenBrainDataFile(settings.home, paths[1]))};
    if (!files[0] || !files[1]) {
        LogMessage(LogFatal, 0, "Error opening V1 vertices file(s)!");
        return false;
    }
    for (u32 h = 0; h < 2; ++h) {
        SFileReader in(files[h].get(), paths[h]);
        std::vector<u8> marked(vertexCount[h], 0);
        u32 count;
        // The product is formed in 64 bits: in 32 bits a count of 0x40000001 times 4 would wrap to
        // 4 and pass. Comparing it with the bytes left rejects an impossible count before the loop
        // starts.
        if (!in.LittleU32(&count) || u64(count) * 4 > in.remaining) {
            LogTruncated(paths[h]);
            return false;
        }
        for (u32 i = 0; i < count; ++i) {
            u32 v;
            if (!in.LittleU32(&v)) {
                LogTruncated(paths[h]);
                return false;
            }
            if (v >= vertexCount[h]) {
                LogMessage(LogError, 0, "V1 vertex list %s names vertex %u; the surface has %u vertices!", paths[h], v,
                           vertexCount[h]);
                return false;
            }
            marked[v] = 1;
        }
        const u32* idx = indices[h];
        for (u32 t = 0; t < triangleCount[h]; ++t) {
            const u32* tri = idx + 3 * size_t(t);
            // One marked corner is enough. All three corners then get the V1 code, so the set
            // grows past the listed vertices by the outer corners of the border triangles.
            if (!marked[tri[0]] && !marked[tri[1]] && !marked[tri[2]]) continue;
            v1Flags[h][t] = 1;
            triangleV1Codes[h][t] = i16(kV1Code);
            for (u32 k = 0; k < 3; ++k) vertexV1Codes[h][tri[k]] = i16(kV1Code);
        }
    }
    LogMessage(LogNormal, 0, "Removing V1 topological defects...");
    for (u32 h = 0; h < 2; ++h) {
        std::vector<u32> valence(vertexCount[h]);
        // Ends because each repeated pass has cleared at least one flag and none is set again.
        // Afterwards each corner of a flagged triangle is shared by at least three flagged
        // triangles, which removes lone triangles and thin spikes along the border.
        while (RemoveLowValenceTriangles(indices[h], valence.data(), v1Flags[h], vertexV1Codes[h], triangleV1Codes[h],
                                         i16(kV1Code), triangleCount[h], vertexCount[h], 3) != 0) {
        }
    }
    return true;
}

// Adds the valid triangles of both hemispheres to the totals of their labels. It adds to what the
// tally holds, so the caller passes a fresh one. The right hemisphere is walked last, so a label
// present on both sides ends with side 1.
void CBrainModel::TallyRegions(SRegionTally& tally, const char* use) {
    for (u32 h = 0; h < 2; ++h) {
        const u8* valid = h ? rightValidFlags : leftValidFlags;
        const SVertex4* v = vertices[h];
        for (u32 t = 0; t < triangleCount[h]; ++t) {
            if (!valid[t]) continue;
            const u32 label = triangleLabels[h][t];
            // The label indexes the tally arrays, so one at or above their size is reported and
            // its triangle is left out of both area and count.
            if (label >= kRegionSummaryCount) {
                WarnLabelTooLarge(label, use);
                continue;
            }
            const u32* tri = indices[h] + 3 * size_t(t);
            const SVertex4 &a = v[tri[0]], &b = v[tri[1]], &c = v[tri[2]];
            // The cross product of two edges is twice the triangle's area as a vector: edges
            // (3,0,0) and (0,4,0) give (0,0,12), hence area 6. The sum is kept in double so that
            // many small areas are not lost against a large total.
            const f32 e1[3] = {b.x - a.x, b.y - a.y, b.z - a.z}, e2[3] = {c.x - a.x, c.y - a.y, c.z - a.z};
            const f32 n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
            tally.area[label] += 0.5 * std::sqrt(double(n[0]) * n[0] + double(n[1]) * n[1] + double(n[2]) * n[2]);
            ++tally.count[label];
            tally.side[label] = u8(h);
            tally.present[label] = true;
        }
    }
}

void CBrainModel::BuildRegionSummary() {
    SRegionTally tally;
    TallyRegions(tally, "region summary");
    // Regions without a valid triangle are skipped below and keep this all-zero record.
    memset(regionSummary, 0, sizeof regionSummary);
    for (u32 l = 0; l < kRegionSummaryCount; ++l) {
        if (!tally.present[l]) continue;
        regionSummary[l] = {f32(tally.area[l]), 0, tally.count[l], u16(l), tally.side[l], 0};
    }
}

// Reads one raw float per vertex, scales and repairs the values, then derives the mean and maximum
// thickness of each triangle from its corners.
bool CBrainModel::LoadCorticalThickness() {
    LogMessage(LogNormal, 0, "Reading cortical thickness map...");
    const char* paths[2] = {dataFilePaths[FileLeftThickness], dataFilePaths[FileRightThickness]};
    FilePtr files[2] = {FilePtr(OpenBrainDataFile(settings.home, paths[0])),
                        FilePtr(OpenBrainDataFile(settings.home, paths[1]))};
    if (!files[0] || !files[1]) {
        LogMessage(LogFatal, 0, "Unable to read cortical thickness data.");
        return false;
    }
    f32* thickness[2] = {leftThickness, rightThickness};
    for (u32 h = 0; h < 2; ++h) {
        // A short file would leave vertices at the default thickness without a word.
        const size_t got = fread(thickness[h], sizeof(f32), vertexCount[h], files[h].get());
        if (got != vertexCount[h]) {
            LogMessage(LogError, 0, "Cortical thickness file %s holds %zu values; the surface has %u vertices!",
                       paths[h], got, vertexCount[h]);
            return false;
        }
        for (u32 v = 0; v < vertexCount[h]; ++v) {
            // Scaling comes before the test, so the 0.001 limit applies to scaled values. Zero,
            // negative and tiny results are replaced by defaultThickness, which is not scaled
            // here.
            thickness[h][v] *= scaleRatio;
            if (thickness[h][v] < 0.001f) thickness[h][v] = defaultThickness;
        }
    }
    f32 smallest = 3.4028235e38f, largest = -3.4028235e38f;
    double sum = 0;
    for (u32 h = 0; h < 2; ++h) {
        // The per-triangle arrays join both hemispheres, left first: with 1000 left triangles,
        // right triangle 5 is stored at 1005.
        const u32 base = h ? triangleCount[0] : 0;
        for (u32 t = 0; t < triangleCount[h]; ++t) {
            const u32* tri = indices[h] + 3 * size_t(t);
            const f32 a = thickness[h][tri[0]], b = thickness[h][tri[1]], c = thickness[h][tri[2]];
            const f32 mean = (a + b + c) * 0.33333334f;
            meanThickness[base + t] = mean;
            maxThickness[base + t] = std::max(a, std::max(b, c));
            smallest = std::min(smallest, mean);
            largest = std::max(largest, mean);
            sum += mean;
        }
    }
    // Divisor for the sum over both hemispheres; a count of zero logs an average of 0 instead of
    // dividing by it.
    const u32 cortical = triangleCount[2];
    LogMessage(LogNormal, 0, "Scaled cortical thickness: %.3f - %.3f mm, avg %.3f mm", smallest, largest,
               cortical ? sum / cortical : 0.0);
    return true;
}

// The file holds bare u,v pairs without vertex numbers, for the corners of flagged triangles in
// ascending vertex order. If those are vertices 4, 7 and 9, the first pair belongs to 4 and the
// third to 9. The flags must therefore select the same vertices as when the file was made, or
// pairs land on the wrong vertices. Entries of other vertices are not written.
bool CBrainModel::LoadVertexUvMap(const char* path, u32 vertices, u32 triangles, SMapUv* out, const u32* idx,
                                  const u8* triangleFlags) {
    std::vector<u8> marked(vertices, 0);
    for (u32 t = 0; t < triangles; ++t)
        if (triangleFlags[t])
            for (u32 k = 0; k < 3; ++k) marked[idx[3 * size_t(t) + k]] = 1;
    FilePtr file(OpenBrainDataFile(settings.home, path));
    if (!file) {
        LogMessage(LogFatal, 0, "Unable to read UV map file: %s", path);
        return false;
    }
    SFileReader in(file.get(), path);
    // The loop goes on after a failed read so that the message can state the full number of
    // vertices needed; read counts complete pairs.
    u32 expected = 0, read = 0;
    for (u32 v = 0; v < vertices; ++v) {
        if (!marked[v]) continue;
        ++expected;
        if (in.LittleF32(&out[v].u) && in.LittleF32(&out[v].v)) ++read;
    }
    if (read != expected) {
        LogMessage(LogError, 0, "UV map file %s holds %u of the %u V1 vertices!", path, read, expected);
        return false;
    }
    return true;
}

bool CBrainModel::LoadSupplementaryUvMap() {
    LogMessage(LogNormal, 0, "Reading supplementary UV mapping data...");
    for (u32 h = 0; h < 2; ++h) {
        // Releases the map of an earlier call, so loading again does not leak.
        free(v1Uv[h]);
        v1Uv[h] = AllocateArray<SMapUv>(vertexCount[h]);
        // Adding h to the left file's index requires the right file's index to follow it directly.
        if (!LoadVertexUvMap(dataFilePaths[FileLeftV1Map + h], vertexCount[h], triangleCount[h], v1Uv[h], indices[h],
                             v1Flags[h]))
            return false;
    }
    return true;
}
