/*
 * Turns the named matrices of a fibre volume file into per-voxel images, a direction table, ODF
 * maps and optional subject data. LoadFromFile calls LoadFib, where the reader opens the file,
 * FiberDirections::Load sorts matrices into fibre slots by name and checks them, and a second pass
 * lists the scalar images. Subject data come last, because SubjectDatabase takes its grid, slots
 * and mask from the loaded volume. Images are held as pointers to matrix data rather than copies,
 * so the volume and its reader must outlive whatever uses them. Load steps report failure by
 * returning false, usually with an error text beside it.
 */
#include "volume/FibVolume.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Despite the name this bounds a number of voxels, not bytes: voxel counts and voxel numbers are
// stored as u32, so a grid must stay below 2^32 voxels for those casts to keep their value.
constexpr u64 kFourGiB = u64(1) << 32;

std::string FibreText(const char* what, u32 d) { return std::string(what) + std::to_string(d); }

// Only ever lengthens a list, so entries already stored under lower numbers survive when matrices
// arrive in any order; `fill` marks the gaps.
template <class T>
void GrowTo(std::vector<T>& list, size_t n, T fill = T()) {
    if (list.size() < n) list.resize(n, fill);
}

}  // namespace

// Sorts the values into 256 equal bins between minimum and maximum, then tries each bin boundary
// as a split and keeps the one that separates the two sides best. An empty image gives 0 and a
// constant one gives its own value, which also avoids dividing by a zero range.
float OtsuThreshold(const float* values, u64 count) {
    if (count == 0) return 0.0f;
    float lo = values[0], hi = values[0];
    for (u64 i = 1; i < count; ++i) {
        if (values[i] < lo) lo = values[i];
        if (values[i] > hi) hi = values[i];
    }
    if (hi <= lo) return lo;
    double range = double(hi - lo);
    // A range so large that adding 1 is lost in a double, infinity included, is replaced by 1.
    if (range + 1.0 == range) range = 1.0;
    // Using 255.99 rather than 256 keeps the maximum in the last bin: for values from 0 to 1, the
    // value 1 gives floor(255.99) = 255.
    const float scale = float(255.99 / range);
    u32 bins[256] = {};
    for (u64 i = 0; i < count; ++i) {
        const float b = std::floor((values[i] - lo) * scale);
        // The test comes before the cast because converting a NaN or an out-of-range float to int
        // is undefined; such values are left uncounted.
        if (b >= 0.0f && b < 256.0f) ++bins[int(b)];
    }
    u32 w[256];
    float m[256];
    u32 runningCount = 0;
    for (int i = 0; i < 256; ++i) {
        runningCount += bins[i];
        w[i] = runningCount;
        // w[i] counts the values in bins 0 to i, and m[i] is the sum of their bin numbers, so each
        // split below is scored without another pass over the bins.
        m[i] = i == 0 ? 0.0f : float(i64(i) * bins[i] + i64(m[i - 1]));
    }
    const float total = float(w[255]), moment = m[255];
    float best = 0.0f;
    int t = 0;
    for (int i = 0; i < 255; ++i) {
        // A split with nothing on one side has no second class to compare, and would divide by
        // zero below.
        if (w[i] == 0 || w[255] - w[i] == 0) continue;
        const float a = m[i] * total - moment * float(w[i]);
        // This equals n1 * n2 * (mean1 - mean2)^2 for the two sides. Values 0, 0, 1, 1 fill bins 0
        // and 255 with two each; at i = 0, a = 0 * 4 - 510 * 2 = -1020 and the score is 1040400 /
        // 2 / 2 = 260100.
        const float score = a * a / float(w[i]) / float(w[255] - w[i]);
        // The strict comparison keeps the lowest of equally good splits: in the example above,
        // splits 0 to 254 all score the same and t stays 0.
        if (score > best) {
            best = score;
            t = i;
        }
    }
    return lo + (hi - lo) * (float(t) / 256.0f);
}

// Starts both ends from the first value rather than from 0, so an image of negative values does
// not report 0 as its maximum. An empty view reports 0 for both.
void IndexImage::ComputeValueRange() {
    maximum = minimum = 0.0f;
    if (begin == end) return;
    maximum = minimum = *begin;
    for (const float* p = begin + 1; p < end; ++p) {
        if (*p > maximum) maximum = *p;
        if (*p < minimum) minimum = *p;
    }
}

// Keeps the pointer only, so the data must outlive the store. Numbers skipped over get a null
// block with count 0, which BuildVoxelIndex passes by, and a repeated number replaces the earlier
// block.
void OdfStore::SetBlock(u32 number, const float* data, u32 count) {
    GrowTo(blocks, size_t(number) + 1, static_cast<const float*>(nullptr));
    GrowTo(blockCounts, size_t(number) + 1, 0u);
    blocks[number] = data;
    blockCounts[number] = count;
}

// Neither form of ODF storage carries voxel numbers, so the owner of each ODF is worked out by
// walking voxels and ODFs together. The single block and the numbered blocks fill separate maps.
// FA0 must hold a value for each voxel of the grid.
void OdfStore::BuildVoxelIndex(const VolumeGeometry& geometry, const std::vector<const float*>& fa, u32 half) {
    halfCount = half;
    const u64 voxels = geometry.VoxelCount64();
    const float* fa0 = fa.empty() ? nullptr : fa[0];
    if (!fa0) return;
    const auto allZero = [](const float* p, u32 n) {
        for (u32 i = 0; i < n; ++i)
            if (p[i] != 0.0f) return false;
        return true;
    };
    if (single) {
        rowGeometry = geometry;
        rowIndex.assign(voxels, 0);
        u64 r = 0;
        for (u64 v = 0; v < voxels; ++v) {
            // With FA0 = {0, 0.5, 0} and rows {non-zero, all zero}, voxel 0 gets no row, voxel 1
            // gets row 1, and voxel 2 takes the zero row as row 2, so rowIndex is {0, 1, 2}.
            if (fa0[v] != 0.0f) {
                rowIndex[v] = u32(++r);
            } else if ((r + 1) * half > singleCount) {
                break;
            } else if (allZero(single + r * half, half)) {
                rowIndex[v] = u32(++r);
            }
        }
    }
    if (!blocks.empty()) {
        mapGeometry = geometry;
        voxelBlock.assign(voxels, 0);
        voxelOffset.assign(voxels, 0);
        hasOdf.assign(voxels, 0);
        // An ODF takes `half` values; a block's incomplete tail (or a zero ODF size) holds none.
        if (half == 0) return;
        // The voxel cursor is not reset between blocks: each block carries on where the previous
        // one stopped, which is why block order matters.
        u64 c = 0;
        for (size_t n = 0; n < blocks.size(); ++n) {
            if (!blocks[n] || blockCounts[n] == 0) continue;
            // With half = 10 and 25 values the offsets are 0 and 10; the last 5 values are
            // ignored. A zero half would never advance `o`, hence the return above.
            for (u64 o = 0; o + half <= blockCounts[n]; o += half) {
                if (!allZero(blocks[n] + o, half))
                    while (c < voxels && fa0[c] == 0.0f) ++c;
                // Once the voxels run out, the remaining ODFs have no owner and are dropped.
                if (c >= voxels) return;
                voxelBlock[c] = u32(n);
                voxelOffset[c] = u32(o);
                hasOdf[c] = 1;
                ++c;
            }
        }
    }
}

const float* OdfStore::Odf(u32 voxel) const {
    // Block 0 at offset 0 is a real position, so hasOdf is what tells it from a voxel that got
    // nothing. The size test also covers a store whose maps were never built.
    if (voxel >= hasOdf.size() || !hasOdf[voxel]) return nullptr;
    return blocks[voxelBlock[voxel]] + voxelOffset[voxel];
}

// Takes a slot number, not a count: d = 2 makes three slots. The anisotropy and index lists grow
// together so one slot number fits them all; unfilled slots stay null until Validate rejects them.
void FiberDirections::SetFiberCount(u32 d) {
    if (d < faImages.size()) return;
    faImages.resize(size_t(d) + 1, nullptr);
    m_faCounts.resize(size_t(d) + 1, 0);
    indexImages.resize(size_t(d) + 1, nullptr);
    m_indexCounts.resize(size_t(d) + 1, 0);
    fibreCount = d + 1;
}

// Reads the grid and direction table first, then visits the matrices once, sorting them by name,
// and finally prunes, validates and maps the ODFs. Lists are appended to without being cleared, so
// it expects a fresh object.
bool FiberDirections::Load(MatReader& reader) {
    u32 rows = 0, cols = 0;
    const u16* dim = nullptr;
    if (!reader.ReadUint16Matrix("dimension", rows, cols, dim)) {
        error = "cannot find dimension matrix";
        return false;
    }
    if (u64(rows) * cols < 3) {
        error = "dimension holds fewer than 3 values";
        return false;
    }
    geometry = VolumeGeometry(dim[0], dim[1], dim[2]);
    if (geometry.VoxelCount64() >= kFourGiB) {
        error = "dimension too large";
        return false;
    }
    const float* vertices = nullptr;
    if (reader.ReadFloatMatrix("odf_vertices", rows, cols, vertices)) {
        if (rows != 3) {
            error = "odf_vertices must have 3 rows";
            return false;
        }
        directions.resize(cols);
        // Each vertex is one column and columns are stored one after another, so vertex j starts
        // at 3 * j.
        for (u32 j = 0; j < cols; ++j) directions[j] = {vertices[3 * j], vertices[3 * j + 1], vertices[3 * j + 2]};
        halfCount = cols / 2;
    } else {
        // Two placeholder directions keep positions 0 and 1 valid in Validate when the file brings
        // no table, for instance because it has "dir" matrices instead.
        directions.assign(2, {0.0f, 0.0f, 0.0f});
        halfCount = 1;
        faces.clear();
    }
    const u16* faceData = nullptr;
    if (reader.ReadUint16Matrix("odf_faces", rows, cols, faceData)) {
        if (rows != 3) {
            error = "odf_faces must have 3 rows";
            return false;
        }
        faces.resize(cols);
        for (u32 j = 0; j < cols; ++j) faces[j] = {faceData[3 * j], faceData[3 * j + 1], faceData[3 * j + 2]};
    }

    for (u32 i = 0; i < reader.GetMatrixCount(); ++i) {
        const std::string name = reader.GetMatrixName(i);
        const u64 count = reader.MatrixCountAt(i);
        if (name == "odfs") {
            const float* data = nullptr;
            if (reader.ReadFloatMatrixAt(i, rows, cols, data)) {
                odf.single = data;
                odf.singleCount = rows * cols;
            }
            continue;
        }
        if (name == "image") {
            const float* data = nullptr;
            if (!reader.ReadFloatMatrixAt(i, rows, cols, data)) continue;
            SetFiberCount(0);
            faImages[0] = data;
            m_faCounts[0] = count;
            // Index images of zeros are made up here, so each voxel refers to direction 0. The
            // pointer taken below stays valid if the outer list grows, since moving a vector keeps
            // its buffer.
            zeroIndexBuffers.emplace_back(count, i16(0));
            indexImages[0] = zeroIndexBuffers.back().data();
            m_indexCounts[0] = count;
            if (directions.empty()) directions.assign(2, {0.0f, 0.0f, 0.0f});
            directions.resize(std::min<size_t>(directions.size(), 2));
            halfCount = 1;
            faces.clear();
            continue;
        }
        // The last digit is the fibre slot, which limits a volume to ten slots; names without one
        // are not per-fibre data.
        if (name.empty() || name.back() < '0' || name.back() > '9') continue;
        const u32 d = u32(name.back() - '0');
        std::string prefix = name.substr(0, name.size() - 1);
        if (prefix == "index") {
            const i16* data = nullptr;
            if (!reader.ReadInt16MatrixAt(i, rows, cols, data)) continue;
            SetFiberCount(d);
            indexImages[d] = data;
            m_indexCounts[d] = count;
        } else if (prefix == "fa") {
            const float* data = nullptr;
            if (!reader.ReadFloatMatrixAt(i, rows, cols, data)) continue;
            SetFiberCount(d);
            faImages[d] = data;
            m_faCounts[d] = count;
        } else if (prefix == "dir") {
            const float* data = nullptr;
            if (!reader.ReadFloatMatrixAt(i, rows, cols, data)) continue;
            SetFiberCount(d);
            // Sized after the slots known so far. A slot opened by a later matrix is not covered
            // yet; Validate brings the list to its final length.
            dirImages.resize(indexImages.size(), nullptr);
            m_dirCounts.resize(indexImages.size(), 0);
            dirImages[d] = data;
            m_dirCounts[d] = count;
        } else if (prefix.size() == 4 && prefix.compare(0, 3, "odf") == 0 && prefix[3] >= '1' && prefix[3] <= '9') {
            const float* data = nullptr;
            // A two-digit block number is split between prefix and digit: "odf12" has prefix
            // "odf1" and d = 2, giving block 10 * 1 + 2 = 12.
            if (reader.ReadFloatMatrixAt(i, rows, cols, data)) odf.SetBlock(10 * u32(prefix[3] - '0') + d, data, rows * cols);
        } else if (prefix == "odf") {
            const float* data = nullptr;
            if (reader.ReadFloatMatrixAt(i, rows, cols, data)) odf.SetBlock(d, data, rows * cols);
        } else {
            const float* data = nullptr;
            if (!reader.ReadFloatMatrixAt(i, rows, cols, data)) continue;
            auto it = std::find(indexNames.begin(), indexNames.end(), prefix);
            // When the name is new, k equals the old list length, which is exactly where the push
            // below places it. The four lists must grow together because k addresses them all.
            size_t k = size_t(it - indexNames.begin());
            if (it == indexNames.end()) {
                indexNames.push_back(prefix);
                nameImages.emplace_back();
                nameIndices.emplace_back();
                m_nameCounts.emplace_back();
            }
            GrowTo(nameImages[k], size_t(d) + 1, static_cast<const float*>(nullptr));
            GrowTo(m_nameCounts[k], size_t(d) + 1, u64(0));
            nameImages[k][d] = data;
            m_nameCounts[k][d] = count;
        }
    }

    // Entry 0 is the anisotropy itself, so SelectIndex can return to it by name after another
    // index was chosen. The pruning loop starts at 1 to leave it in place.
    indexNames.insert(indexNames.begin(), faImages.size() == 1 ? "fa" : "qa");
    nameImages.insert(nameImages.begin(), faImages);
    nameIndices.insert(nameIndices.begin(), indexImages);
    m_nameCounts.insert(m_nameCounts.begin(), m_faCounts);
    const u64 voxels = geometry.VoxelCount64();
    for (size_t k = 1; k < indexNames.size();) {
        nameIndices[k] = indexImages;
        // SelectIndex later puts these images in place of the anisotropy without checking them, so
        // an index must have one large enough image for each slot. With three slots, an index that
        // has only images 0 and 1 is dropped.
        bool usable = nameImages[k].size() == fibreCount;
        for (size_t f = 0; usable && f < nameImages[k].size(); ++f)
            usable = nameImages[k][f] != nullptr && m_nameCounts[k][f] >= voxels;
        if (usable) {
            ++k;
            continue;
        }
        // k is not advanced after erasing, since the next entry has moved into its position.
        indexNames.erase(indexNames.begin() + k);
        nameImages.erase(nameImages.begin() + k);
        nameIndices.erase(nameIndices.begin() + k);
        m_nameCounts.erase(m_nameCounts.begin() + k);
    }
    // Must be caught here: with no slots, Validate's loops would not run and it would succeed.
    if (fibreCount == 0) {
        error = "No image data found";
        return false;
    }
    if (!Validate()) return false;
    // Runs after Validate because it reads FA0 over the whole grid without checking its length.
    odf.BuildVoxelIndex(geometry, faImages, halfCount);
    return true;
}

// Tracking reads every fibre's images at every voxel and uses the index images as positions in the
// direction table, so sizes, gaps and positions are checked once here rather than trusted.
bool FiberDirections::Validate() {
    const u64 voxels = geometry.VoxelCount64();
    for (u32 f = 0; f < fibreCount; ++f) {
        if (!faImages[f]) {
            error = FibreText("missing fa", f);
            return false;
        }
        if (m_faCounts[f] < voxels) {
            error = FibreText("too few values in fa", f);
            return false;
        }
    }
    if (!dirImages.empty()) {
        // Slots opened after the last "dir" matrix get null entries here, so the loop reports them
        // as missing instead of reading past the end.
        dirImages.resize(fibreCount, nullptr);
        m_dirCounts.resize(fibreCount, 0);
        for (u32 f = 0; f < fibreCount; ++f) {
            if (!dirImages[f]) {
                error = FibreText("missing dir", f);
                return false;
            }
            if (m_dirCounts[f] < 3 * voxels) {
                error = FibreText("too few values in dir", f);
                return false;
            }
        }
        // With explicit directions the index images are not checked and may be null, so code using
        // them must first see that dirImages is empty.
        return true;
    }
    for (u32 f = 0; f < fibreCount; ++f) {
        if (!indexImages[f]) {
            error = FibreText("missing index", f);
            return false;
        }
        if (m_indexCounts[f] < voxels) {
            error = FibreText("too few values in index", f);
            return false;
        }
        // Each position must exist in the table: with the two placeholder directions, only 0 and 1
        // pass.
        for (u64 v = 0; v < voxels; ++v)
            if (indexImages[f][v] < 0 || size_t(indexImages[f][v]) >= directions.size()) {
                error = FibreText("direction position out of range in index", f);
                return false;
            }
    }
    return true;
}

SubjectDatabase::SubjectDatabase() = default;
SubjectDatabase::~SubjectDatabase() = default;

// Copies the lists of image pointers, not the images, so a later SelectIndex on the volume leaves
// this database on the images it was attached to. Needs a volume whose voxelCount is already set.
void SubjectDatabase::AttachFibVolume(FibVolume& volume) {
    fibVolume = &volume;
    geometry = volume.geometry;
    geometry.Compute();
    faImages = volume.fib.faImages;
    dirIndexImages = volume.fib.indexImages;
    fibreCount = u32(faImages.size());
    const u32 voxels = volume.voxelCount;
    const float* fa0 = faImages.empty() ? nullptr : faImages[0];
    faThreshold = fa0 ? float(0.6 * double(OtsuThreshold(fa0, voxels))) : 0.0f;
    maskIndex.assign(voxels, 0);
    maskVoxels.clear();
    for (u32 v = 0; fa0 && v < voxels; ++v)
        if (fa0[v] != 0.0f) {
            // FA0 = {0, 0.4, 0.7} gives maskVoxels {1, 2} and maskIndex {0, 0, 1}. The first mask
            // voxel shares index 0 with voxels outside, so test FA0 before relying on it.
            maskIndex[v] = u32(maskVoxels.size());
            maskVoxels.push_back(v);
        }
    odfVertices = volume.fib.directions;
    halfVertexCount = u32(odfVertices.size() / 2);
}

// Attaching comes first because the expected matrix size depends on its slot count and mask: 2
// slots and 1000 mask voxels need 2000 values per subject. One bad subject rejects the whole
// database, and subjectCount then stays 0.
bool SubjectDatabase::LoadFromFibVolume(FibVolume& volume) {
    AttachFibVolume(volume);
    ownedSubjectData.clear();
    subjectData.clear();
    subjectNames.clear();
    r2Values.clear();
    subjectCount = 0;
    MatReader& reader = volume.reader;
    const u64 need = u64(fibreCount) * maskVoxels.size();
    u32 rows = 0, cols = 0;
    for (u32 i = 0;; ++i) {
        const float* data = nullptr;
        // Numbering must have no gaps: with subject0, subject1 and subject3, only two subjects are
        // read.
        if (!reader.ReadFloatMatrix("subject" + std::to_string(i), rows, cols, data)) break;
        // Every value of the layout is read, and only those: a matrix of another size is no
        // database of this template, and a value that is no number would spread into every mapping.
        const std::string name = "subject" + std::to_string(i);
        if (u64(rows) * cols != need) {
            errorText = name + " holds " + std::to_string(u64(rows) * cols) + " values, not the " + std::to_string(need) +
                        " of the template (" + std::to_string(fibreCount) + " fibres x " +
                        std::to_string(maskVoxels.size()) + " voxels)";
            subjectData.clear();
            return false;
        }
        for (u64 k = 0; k < need; ++k)
            if (!std::isfinite(data[k])) {
                errorText = name + " holds a value that is not a finite number";
                subjectData.clear();
                return false;
            }
        subjectData.push_back(data);
    }
    subjectCount = u32(subjectData.size());
    subjectNames.assign(subjectCount, std::string());
    r2Values.assign(subjectCount, 0.0f);
    // No error text is set here; LoadFromFile supplies a general one.
    if (subjectCount == 0) return false;
    const u8* text = nullptr;
    if (reader.ReadUint8Matrix("subject_names", rows, cols, text)) {
        const size_t n = size_t(rows) * cols;
        // The text may lack a terminating zero, so the search and the copy are bounded by the
        // matrix size.
        const void* nul = memchr(text, 0, n);
        const std::string all(reinterpret_cast<const char*>(text), nul ? size_t(static_cast<const u8*>(nul) - text) : n);
        size_t start = 0;
        // Surplus lines are ignored, and subjects without a line keep an empty name.
        for (u32 i = 0; i < subjectCount && start < all.size(); ++i) {
            size_t stop = all.find('\n', start);
            if (stop == std::string::npos) stop = all.size();
            std::string line = all.substr(start, stop - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            subjectNames[i] = line;
            // Skips the line break. After a last line without one, start passes the end of the
            // text and the loop stops.
            start = stop + 1;
        }
    }
    // A short (or missing) R2 list leaves the other values at 0.
    const float* values = nullptr;
    if (reader.ReadFloatMatrix("R2", rows, cols, values))
        for (u32 i = 0; i < subjectCount && i < u64(rows) * cols; ++i) r2Values[i] = values[i];
    return true;
}

FibVolume::FibVolume() = default;

// The database points back to this volume and into its matrix data, so it is released before them.
FibVolume::~FibVolume() { subjects.reset(); }

// Only a failure in LoadFib fails the load; unusable subject data leave a reason in subjectError
// and the volume stays usable.
bool FibVolume::LoadFromFile(const std::string& path) {
    if (!LoadFib(path)) return false;
    // Most volumes carry no subjects; the database's attach (an Otsu pass and a mask over every
    // voxel) is paid only by those that do.
    subjects.reset();
    u32 rows = 0, cols = 0;
    if (!reader.FindMatrixAs("subject0", rows, cols, MatFloat)) return true;
    subjects = std::make_unique<SubjectDatabase>();
    subjectError.clear();
    if (!subjects->LoadFromFibVolume(*this)) {
        subjectError = subjects->errorText.empty() ? "no usable subject" : subjects->errorText;
        // Dropping the database means a non-null `subjects` always holds loaded subjects after
        // this call.
        subjects.reset();
    }
    return true;
}

// Fills indexImages in a fixed order: the fibre slots, then "color", then the file's other scalar
// matrices. Entries are appended, so it expects a fresh volume.
bool FibVolume::LoadFib(const std::string& path) {
    if (!reader.LoadFromFile(path)) {
        error = reader.GetErrorText();
        return false;
    }
    if (!fib.Load(reader)) {
        error = fib.error;
        return false;
    }
    voxelCount = u32(fib.geometry.VoxelCount64());
    const VolumeGeometry dimGeometry = fib.geometry;
    for (size_t i = 0; i < fib.faImages.size(); ++i) {
        IndexImage image;
        image.name = fib.faImages.size() == 1 ? "fa0" : "qa" + std::to_string(i);
        image.begin = fib.faImages[i];
        // Validate has made sure of at least voxelCount values; the view ends there even if the
        // matrix holds more.
        image.end = image.begin + voxelCount;
        image.count = voxelCount;
        image.geometry = dimGeometry;
        image.ComputeValueRange();
        indexImages.push_back(std::move(image));
    }
    // This entry has no data: its pointers are null and its count is 0, so check before reading an
    // image by position.
    IndexImage color;
    color.name = "color";
    indexImages.push_back(std::move(color));
    // Marks where the file's further images begin: three fibre slots plus "color" give 4.
    baseEntryCount = u32(indexImages.size());

    // Cannot be null here, since a successful fib.Load means at least one slot and no missing
    // anisotropy image.
    const float* fa0 = Fa0();
    u32 rows = 0, cols = 0;
    for (u32 i = 0; i < reader.GetMatrixCount(); ++i) {
        const std::string name = reader.GetMatrixName(i);
        if (name == "dimension") {
            const u16* dim = nullptr;
            // Stricter than FiberDirections::Load, which accepts a dimension of more than three
            // values.
            if (!reader.ReadUint16MatrixAt(i, rows, cols, dim) || u64(rows) * cols != 3) {
                error = "dimension does not hold 3 values";
                return false;
            }
            geometry = VolumeGeometry(dim[0], dim[1], dim[2]);
            voxelCount = u32(geometry.VoxelCount64());
        } else if (name == "voxel_size") {
            const float* size = nullptr;
            if (!reader.ReadFloatMatrixAt(i, rows, cols, size) || u64(rows) * cols != 3) {
                error = "voxel_size does not hold 3 values";
                return false;
            }
            std::copy(size, size + 3, voxelSize);
            // One zero axis discards all three sizes: 1, 1, 0 becomes 2, 2, 2.
            if (voxelSize[0] * voxelSize[1] * voxelSize[2] == 0.0f) voxelSize[0] = voxelSize[1] = voxelSize[2] = 2.0f;
        } else if (name == "trans") {
            const float* values = nullptr;
            if (!reader.ReadFloatMatrixAt(i, rows, cols, values)) continue;
            // Regions map their grids through all 16 values.
            if (u64(rows) * cols < 16) {
                error = "trans holds fewer than 16 values";
                return false;
            }
            transform.assign(values, values + 16);
        } else if (name == "image") {
            // Already listed above as a fibre slot, as are the "fa" matrices skipped below.
            continue;
        } else {
            if (!name.empty()) {
                const std::string stem = name.substr(0, name.size() - 1);
                if (stem == "index" || stem == "fa" || stem == "dir") continue;
            }
            // Only a matrix with exactly one value per voxel counts as a scalar image, which also
            // keeps the fa0 lookup below within range.
            if (reader.MatrixCountAt(i) != fib.geometry.VoxelCount64()) continue;
            const float* data = nullptr;
            if (!reader.ReadFloatMatrixAt(i, rows, cols, data)) continue;
            IndexImage image;
            image.name = name;
            image.begin = data;
            image.end = data + reader.MatrixCountAt(i);
            image.count = reader.MatrixCountAt(i);
            image.geometry = dimGeometry;
            for (const float* p = image.begin; p < image.end; ++p)
                if (*p == 0.0f && fa0[p - image.begin] != 0.0f) {
                    image.zeroInsideMask = 1;
                    break;
                }
            image.ComputeValueRange();
            indexImages.push_back(std::move(image));
        }
    }
    // FiberDirections::Load lets an empty grid through, so a depth of 0 is refused here.
    if (geometry.depth == 0) {
        error = "invalid dimension";
        return false;
    }
    return true;
}

// Makes a named index the one tracking reads by copying its pointer lists over the current ones;
// Fa0() then returns that index's first image. The ODF maps and subject data are not rebuilt. An
// unknown name changes nothing.
bool FibVolume::SelectIndex(const std::string& name) {
    const auto it = std::find(fib.indexNames.begin(), fib.indexNames.end(), name);
    if (it == fib.indexNames.end()) return false;
    const size_t k = size_t(it - fib.indexNames.begin());
    fib.faImages = fib.nameImages[k];
    fib.indexImages = fib.nameIndices[k];
    return true;
}
