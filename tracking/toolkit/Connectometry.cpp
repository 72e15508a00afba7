/*
 * Builds a database of per-subject values sampled at a template's fibre directions, compares them,
 * and tracks along the differences. ReadSubjectOdfValues fills one array per subject, laid out by
 * fibre slot and then mask voxel, and the mapping methods read these arrays back through Walk. A
 * mapping's two halves are lent by pointer to a DirectionField, which the tracker follows. Tract
 * lengths from null mappings then give the false discovery rate. A value of 0 means "no data"
 * throughout, and the template must be attached before a build or a mapping.
 */
#include "Connectometry.h"

#include "TrackerBridge.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <numbers>

namespace tractkit {

// Every image is assigned anew, so a mapping reused from one null iteration to the next carries
// nothing over from the previous one.
void ConnectometryMapping::Allocate(const FibVolume& volume) {
    const size_t n = volume.fib.fibreCount, V = volume.voxelCount;
    for (auto* images : {&greaterImages, &lesserImages}) {
        images->resize(n);
        for (auto& image : *images)
            image.assign(V, 0.0f);
    }
    for (auto* images : {&greaterDirIndex, &lesserDirIndex}) {
        images->resize(n);
        for (auto& image : *images)
            image.assign(V, 0);
    }
    // The pointers are taken last, after the assigns above have settled the buffers. They refer
    // into this object's own images, so they hold until the next Allocate or the end of the
    // mapping.
    greaterImagePtrs.resize(n);
    lesserImagePtrs.resize(n);
    greaterDirIndexPtrs.resize(n);
    lesserDirIndexPtrs.resize(n);
    for (size_t f = 0; f < n; ++f) {
        greaterImagePtrs[f] = greaterImages[f].data();
        lesserImagePtrs[f] = lesserImages[f].data();
        greaterDirIndexPtrs[f] = greaterDirIndex[f].data();
        lesserDirIndexPtrs[f] = lesserDirIndex[f].data();
    }
}

// The volume receives pointers and not copies of the images, so this mapping must outlive their
// use there and be published again after another Allocate.
void ConnectometryMapping::PublishToFibVolume(FibVolume& volume) const {
    FiberDirections& fib = volume.fib;
    auto publish = [&](const char* name, const std::vector<const float*>& images,
                       const std::vector<const int16_t*>& indices) {
        const auto it = std::find(fib.indexNames.begin(), fib.indexNames.end(), name);
        // The position is computed before the push_back below, which may invalidate the iterator.
        // For a new name it equals the old size, which is exactly where the three lists grow by
        // one.
        const size_t k = size_t(it - fib.indexNames.begin());
        if (it == fib.indexNames.end()) {
            fib.indexNames.push_back(name);
            fib.nameImages.emplace_back();
            fib.nameIndices.emplace_back();
        }
        fib.nameImages[k] = images;
        fib.nameIndices[k] = indices;
    };
    publish("greater mapping", greaterImagePtrs, greaterDirIndexPtrs);
    publish("lesser mapping", lesserImagePtrs, lesserDirIndexPtrs);
}

// Adds to the counts already present, which lets callers accumulate many tracking runs in one
// histogram. Its size is the caller's choice and sets the longest length told apart.
void CountTractLengths(const TractList& tracts, std::vector<int32_t>& histogram) {
    if (histogram.empty())
        return;
    for (const Tract& t : tracts) {
        const size_t points = t.size() / 3;
        if (points == 0)
            continue;
        // A tract of 9 floats has 3 points and counts in bin 2. With 200 bins, a tract of 500
        // points is clamped into bin 199.
        histogram[std::min(points - 1, histogram.size() - 1)] += 1;
    }
}

void NormalizeLengthHistogram(const std::vector<int32_t>& histogram, std::vector<float>& out) {
    out.assign(histogram.size(), 0.0f);
    double sum = 0;
    for (int32_t c : histogram)
        sum += c;
    // A histogram without any count gives a distribution of zeros rather than a division by 0.
    if (sum == 0)
        return;
    // The sum is a double, so the division is done in double precision and rounded to float once.
    for (size_t k = 0; k < histogram.size(); ++k)
        out[k] = float(histogram[k] / sum);
}

// Works in place: r is the probability not yet used up by shorter lengths. For example 0.5, 0.3,
// 0.2 becomes 1, 0.5, 0.2. An all-zero input becomes all ones, which later yields rates too high
// for a tract to be accepted.
void ToTailDistribution(std::vector<float>& values) {
    float r = 1;
    for (float& v : values) {
        const float old = v;
        v = r;
        // The clamp keeps rounding errors of the repeated subtraction from producing a small
        // negative probability.
        r = std::max(0.0f, r - old);
    }
}

SubjectDatabase::SubjectDatabase() : tracker(FiberTrackerHook()) {}

// Direction indices of the template are used directly as positions in a subject's ODFs, so the
// vertices must agree exactly, in value and order. The error text ends in "in " because
// BuildFromSubjectFiles appends the file name.
bool SubjectDatabase::CheckOdfVertices(MatReader& reader) {
    uint32_t rows = 0, cols = 0;
    const float* v = nullptr;
    if (!reader.ReadFloatMatrix("odf_vertices", rows, cols, v)) {
        errorText = "Invalid subject data format in ";
        return false;
    }
    bool same = rows == 3 && cols == odfVertices.size();
    for (size_t i = 0; same && i < odfVertices.size(); ++i)
        same = std::equal(odfVertices[i].begin(), odfVertices[i].end(), v + 3 * i);
    if (!same) {
        errorText = "Inconsistent ODF dimension in ";
        return false;
    }
    return true;
}

namespace {

// Infinities are refused as well as NaN. An empty range passes, so a missing amount of data has to
// be caught by the caller's own size checks.
bool AllFinite(const float* v, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i)
        if (!std::isfinite(v[i]))
            return false;
    return true;
}

}  // namespace

// Works in three stages: collect and check the blocks and fa images, match the ODFs to voxels,
// then sample them at the template's directions. Nothing is written to the output until all checks
// have passed.
bool SubjectDatabase::ReadSubjectOdfValues(MatReader& reader, std::vector<float>& values) {
    const uint32_t voxels = geometry.VoxelCount();
    // What the subject's blocks hold must fit the template: ODFs of the template's size, images of
    // its voxels, one ODF for each voxel the subject's fa0 marks, and numbers only. A block that
    // disagrees would otherwise be read into the wrong voxels or carry NaN into every mapping.
    OdfStore store;
    uint64_t odfs = 0;
    // Blocks are numbered without gaps from odf0, and the first name that cannot be read ends the
    // loop. Each column is one ODF, so the column counts add up to the number of ODFs.
    for (uint32_t i = 0;; ++i) {
        uint32_t rows = 0, cols = 0;
        const float* data = nullptr;
        const std::string name = "odf" + std::to_string(i);
        if (!reader.ReadFloatMatrix(name, rows, cols, data))
            break;
        if (rows != halfVertexCount) {
            errorText = name + " has " + std::to_string(rows) + " rows, but an ODF of the template has " +
                        std::to_string(halfVertexCount) + " values, in ";
            return false;
        }
        if (!AllFinite(data, uint64_t(rows) * cols)) {
            errorText = name + " holds a value that is not a finite number, in ";
            return false;
        }
        store.SetBlock(i, data, rows * cols);
        odfs += cols;
    }
    std::vector<const float*> subjectFa(fibreCount);
    for (uint32_t f = 0; f < fibreCount; ++f) {
        uint32_t rows = 0, cols = 0;
        const std::string name = "fa" + std::to_string(f);
        // The product is taken in 64 bits, as two 32-bit dimensions could wrap around and appear
        // to match the voxel count.
        if (!reader.ReadFloatMatrix(name, rows, cols, subjectFa[f]) || uint64_t(rows) * cols < voxels) {
            errorText = "Inconsistent fa number in subject fib file";
            return false;
        }
        if (uint64_t(rows) * cols != voxels) {
            errorText = name + " holds " + std::to_string(uint64_t(rows) * cols) + " values for the template's " +
                        std::to_string(voxels) + " voxels, in ";
            return false;
        }
        if (!AllFinite(subjectFa[f], voxels)) {
            errorText = name + " holds a value that is not a finite number, in ";
            return false;
        }
    }
    if (store.blocks.empty()) {
        errorText = "No ODF data in the subject file:";
        return false;
    }
    store.BuildVoxelIndex(geometry, subjectFa, halfVertexCount);
    // Two conditions must both hold: as many voxels received an ODF as the blocks contain, so none
    // is left over, and no voxel marked by fa0 went without one. Comparing totals alone would let
    // one kind of mismatch hide the other.
    uint64_t marked = 0, placed = 0, uncovered = 0;
    for (uint32_t v = 0; v < voxels; ++v) {
        const bool has = v < store.hasOdf.size() && store.hasOdf[v];
        placed += has;
        if (subjectFa.empty() || subjectFa[0][v] == 0)
            continue;
        ++marked;
        uncovered += !has;
    }
    if (placed != odfs || uncovered != 0) {
        errorText = "the ODF blocks hold " + std::to_string(odfs) + " ODFs for the " + std::to_string(marked) +
                    " voxels of the subject's fa0, in ";
        return false;
    }
    const size_t M = maskVoxels.size();
    // The buffer only ever grows here. BuildFromSubjectFiles passes arrays that already have this
    // size, so they are not reallocated and the pointers it has stored stay valid.
    if (values.size() < fibreCount * M)
        values.resize(fibreCount * M, 0.0f);
    for (size_t m = 0; m < M; ++m) {
        const uint32_t v = maskVoxels[m];
        const float* odf = store.Odf(v);
        if (!odf)
            continue;
        // Subtracting the ODF's minimum removes its baseline: with a minimum of 0.2 and 0.5 at the
        // fibre's direction, the stored value is 0.3.
        const float low = *std::min_element(odf, odf + halfVertexCount);
        // The template's own anisotropy ends the loop, so the slots of a voxel are taken to be
        // filled from 0 without gaps. Entries skipped here or above keep their 0 and later count
        // as no data.
        for (uint32_t f = 0; f < fibreCount && faImages[f][v] != 0; ++f) {
            const int32_t d = dirIndexImages[f] ? dirIndexImages[f][v] : -1;
            // A direction index outside the ODF has no value here.
            if (d < 0 || uint32_t(d) >= halfVertexCount)
                continue;
            values[f * M + m] = odf[d] - low;
        }
    }
    return true;
}

// Reads one subject that is not part of the database, into the same layout as the stored ones, so
// one entry index addresses both. The output is zeroed first because skipped entries are not
// written.
bool SubjectDatabase::LoadIndividualValues(const std::string& file, std::vector<float>& values) {
    MatReader reader;
    if (!reader.LoadFromFile(file)) {
        errorText = "fail to load the fib file";
        return false;
    }
    if (!CheckOdfVertices(reader)) {
        errorText = "Inconsistent ODF dimension";
        return false;
    }
    values.assign(size_t(fibreCount) * maskVoxels.size(), 0.0f);
    if (!ReadSubjectOdfValues(reader, values)) {
        errorText += file;
        return false;
    }
    return true;
}

bool SubjectDatabase::BuildFromSubjectFiles(const std::vector<std::string>& files, const std::vector<std::string>& names) {
    if (!fibVolume)
        return false;
    const uint32_t N = uint32_t(files.size());
    subjectCount = N;
    ownedSubjectData.assign(N, std::vector<float>(size_t(fibreCount) * maskVoxels.size(), 0.0f));
    // The pointer list is what the analysis reads, while ownedSubjectData holds the memory.
    // Resizing one of the owned arrays after this point would leave its pointer dangling.
    subjectData.resize(N);
    for (uint32_t i = 0; i < N; ++i)
        subjectData[i] = ownedSubjectData[i].data();
    r2Values.resize(N, 0.0f);
    for (uint32_t i = 0; i < N; ++i) {
        MatReader reader;
        if (!reader.LoadFromFile(files[i])) {
            errorText = "failed to load subject data " + files[i];
            return false;
        }
        // Both checks leave an error text that expects the file name to follow, which is why it is
        // appended here and not assigned.
        if (!CheckOdfVertices(reader) || !ReadSubjectOdfValues(reader, ownedSubjectData[i])) {
            errorText += files[i];
            return false;
        }
        uint32_t rows = 0, cols = 0;
        const float* r2 = nullptr;
        if (reader.ReadFloatMatrix("R2", rows, cols, r2) && uint64_t(rows) * cols > 0) {
            if (!std::isfinite(r2[0])) {
                errorText = "R2 is not a finite number in " + files[i];
                return false;
            }
            r2Values[i] = r2[0];
        }
    }
    // One name per subject: a shorter list leaves names empty, a longer one is cut.
    subjectNames = names;
    subjectNames.resize(N);
    return true;
}

// The output has either subjectCount entries or none, so a caller can test for emptiness before
// using it.
void SubjectDatabase::GetSubjectValues(uint32_t voxel, uint32_t slot, std::vector<float>& out) const {
    out.clear();
    // A slot beyond the fibre count would read past the subject's values.
    if (voxel >= maskIndex.size() || slot >= fibreCount || faImages.empty() || faImages[0][voxel] == 0)
        return;
    out.resize(subjectCount);
    // Entries are ordered slot first: with 1000 mask voxels, slot 2 at mask position 5 is entry
    // 2005.
    const size_t e = size_t(slot) * maskVoxels.size() + maskIndex[voxel];
    for (uint32_t s = 0; s < subjectCount; ++s)
        out[s] = subjectData[s][e];
}

// An invalid subject or plane still yields an image of the full plane size, filled with 0, as do
// voxels outside the mask.
void SubjectDatabase::GetSubjectSlice(uint32_t subject, uint32_t z, SliceImage& image) const {
    image.width = geometry.width;
    image.height = geometry.height;
    const uint32_t plane = uint32_t(geometry.width) * uint32_t(geometry.height);
    image.values.assign(plane, 0.0f);
    if (subject >= subjectCount || z >= uint32_t(geometry.depth) || faImages.empty())
        return;
    for (uint32_t i = 0; i < plane; ++i) {
        const uint32_t v = z * plane + i;
        // The mask position alone is the entry of slot 0, so a slice shows the values of the first
        // fibre.
        if (faImages[0][v] != 0)
            image.values[i] = subjectData[subject][maskIndex[v]];
    }
}

namespace {

// Names of an earlier database inside a template: its subjects, their names and R2 values.
bool IsSubjectMatrix(const std::string& name) {
    if (name == "subject_names" || name == "R2")
        return true;
    // Requires at least one character after the prefix, and digits only: "subject12" matches,
    // while "subject" and "subject_mask" do not and stay in the output.
    if (name.size() <= 7 || name.compare(0, 7, "subject") != 0)
        return false;
    return std::all_of(name.begin() + 7, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool SubjectDatabase::SaveToFile(const std::string& name) {
    if (!fibVolume)
        return false;
    MatReader& writer = fibVolume->reader;
    // A template that was itself a database carries subjects of its own: they are left out, or a
    // reload would mix the two.
    if (!writer.OpenForWrite(name, true, IsSubjectMatrix)) {
        writer.CloseOutput();
        return false;
    }
    const int32_t M = int32_t(maskVoxels.size());
    // Each subject is written with one row per fibre slot and one column per mask voxel, numbered
    // from 0 without gaps.
    for (uint32_t s = 0; s < subjectCount; ++s)
        writer.WriteMatrix("subject" + std::to_string(s), subjectData[s], int32_t(fibreCount), M);
    std::string names;
    // Every name ends in a newline, including missing ones, so the line number always equals the
    // subject number.
    for (uint32_t s = 0; s < subjectCount; ++s)
        names += (s < subjectNames.size() ? subjectNames[s] : std::string()) + "\n";
    writer.WriteMatrix("subject_names", reinterpret_cast<const uint8_t*>(names.data()), 1, int32_t(names.size()));
    writer.WriteMatrix("R2", r2Values.data(), 1, int32_t(r2Values.size()));
    return writer.CloseOutput();
}

// Shared loop of all mappings: entry receives the index of a value in the subject arrays, returns
// the side it belongs to and sets the value to store. The mapping must have been allocated, since
// its image count limits the slots written.
template <typename Entry>
void SubjectDatabase::Walk(ConnectometryMapping& mapping, Entry entry) const {
    const size_t M = maskVoxels.size();
    const size_t slots = mapping.greaterImages.size();
    // Counters per voxel pack the results towards slot 0. If fibre 0 gives nothing and fibre 1 is
    // greater, fibre 1 lands in greater slot 0, so the first image, from which TrackMapping takes
    // its start points, shows every voxel with a result.
    std::vector<uint8_t> nextGreater(geometry.voxelCount, 0), nextLesser(geometry.voxelCount, 0);
    for (size_t m = 0; m < M; ++m) {
        const uint32_t v = maskVoxels[m];
        // Stops at the first fibre that does not exceed the threshold, which relies on the slots
        // being ordered by falling anisotropy.
        for (uint32_t f = 0; f < fibreCount && faImages[f][v] > faThreshold; ++f) {
            float value = 0;
            const int where = entry(f * M + m, value);  // 1 greater, -1 lesser, 0 none
            if (where == 0)
                continue;
            const int16_t dir = dirIndexImages[f] ? dirIndexImages[f][v] : 0;
            uint8_t& next = where > 0 ? nextGreater[v] : nextLesser[v];
            if (next >= slots)
                continue;
            if (where > 0) {
                mapping.greaterImages[next][v] = value;
                mapping.greaterDirIndex[next][v] = dir;
            } else {
                mapping.lesserImages[next][v] = value;
                mapping.lesserDirIndex[next][v] = dir;
            }
            ++next;
        }
    }
}

namespace {

// The percentile rule: where the value under test stands among the group's non-zero values.
int Percentile(float o, const std::vector<float>& group, float& value) {
    if (o == 0)
        return 0;
    uint32_t t = 0, below = 0, above = 0;
    for (float g : group) {
        if (g == 0)
            continue;
        ++t;
        below += g < o;
        above += g > o;
    }
    if (below > t / 2) {
        value = float(below) / float(t + 1);
        return 1;
    }
    if (above > t / 2) {
        value = float(above) / float(t + 1);
        return -1;
    }
    return 0;
}

}  // namespace

// The file is loaded before the mapping is allocated, so a failed load leaves the mapping as it
// was.
bool SubjectDatabase::ComputeIndividualMapping(const std::string& file, ConnectometryMapping& mapping) {
    std::vector<float> individual;
    if (!fibVolume || !LoadIndividualValues(file, individual))
        return false;
    mapping.Allocate(*fibVolume);
    std::vector<float> group(subjectCount);
    Walk(mapping, [&](size_t e, float& value) {
        for (uint32_t s = 0; s < subjectCount; ++s)
            group[s] = subjectData[s][e];
        return Percentile(individual[e], group, value);
    });
    return true;
}

// Treats one database subject as the individual and the remaining ones as its group. Leaving it in
// the group would make it part of its own reference. A subject out of range gives an empty
// mapping.
void SubjectDatabase::ComputeLeaveOneOutMapping(uint32_t subject, ConnectometryMapping& mapping) const {
    if (!fibVolume)
        return;
    mapping.Allocate(*fibVolume);
    if (subject >= subjectCount)
        return;
    std::vector<float> group;
    Walk(mapping, [&](size_t e, float& value) {
        group.clear();
        for (uint32_t s = 0; s < subjectCount; ++s)
            if (s != subject)
                group.push_back(subjectData[s][e]);
        return Percentile(subjectData[subject][e], group, value);
    });
}

// A Mann-Kendall trend test per entry: order lists the subjects by rising covariate, and sigma is
// the standard deviation of S without a trend, as ComputeTrendSigma gives it.
bool SubjectDatabase::ComputeTrendMapping(float sigma, const std::vector<uint32_t>& order,
                                          ConnectometryMapping& mapping) const {
    if (!fibVolume)
        return false;
    mapping.Allocate(*fibVolume);
    // A sigma of 0 (all subjects share one covariate value) has no normal distribution to refer to.
    if (!(sigma > 0) || order.size() != subjectCount ||
        std::any_of(order.begin(), order.end(), [&](uint32_t s) { return s >= subjectCount; }))
        return false;
    const uint32_t N = subjectCount;
    std::vector<float> v(N);
    Walk(mapping, [&](size_t e, float& value) {
        for (uint32_t s = 0; s < N; ++s) {
            v[s] = subjectData[order[s]][e];
            // One subject without data drops the whole entry, because sigma was derived for the
            // full number of subjects.
            if (v[s] == 0)
                return 0;
        }
        // S counts rising pairs minus falling ones. Four steadily rising values give S = 6; with
        // sigma 2.94, z = 5 / 2.94 = 1.70 and the stored value is about 0.955. Moving S one step
        // towards 0 is the usual continuity correction.
        int64_t S = 0;
        for (uint32_t i = 0; i < N; ++i)
            for (uint32_t j = i + 1; j < N; ++j)
                S += (v[j] > v[i]) - (v[j] < v[i]);
        if (S == 0)
            return 0;
        const float z = float(S >= 1 ? S - 1 : S + 1) / sigma;
        // The standard normal's upper tail beyond |z|: Q(x) = erfc(x / sqrt 2) / 2.
        double d = 0;
        if (!std::isinf(z))
            d = 0.5 * std::erfc(std::fabs(double(z)) / std::numbers::sqrt2);
        value = float(1 - d);
        return S > 0 ? 1 : -1;
    });
    return true;
}

// Variance of S with the correction for ties. Four distinct values give 4 × 3 × 13 / 18 = 8.67, so
// sigma is 2.94. One tied pair takes 2 × 1 × 9 = 18 off the numerator. If all four are equal the
// numerator is 0, and ComputeTrendMapping refuses the result.
double SubjectDatabase::ComputeTrendSigma(const std::vector<float>& covariate) const {
    const double N = subjectCount;
    std::vector<float> sorted(covariate);
    std::sort(sorted.begin(), sorted.end());
    double ties = 0;
    for (size_t i = 0; i < sorted.size();) {
        size_t j = i;
        while (j < sorted.size() && sorted[j] == sorted[i])
            ++j;
        const double k = double(j - i);
        if (k > 1)
            ties += k * (k - 1) * (2 * k + 5);
        i = j;
    }
    return std::sqrt((N * (N - 1) * (2 * N + 5) - ties) / 18);
}

bool SubjectDatabase::ComputeCovariateTrendMapping(const std::vector<float>& covariate,
                                                   ConnectometryMapping& mapping) const {
    // The size is checked before the sort, whose comparison indexes the covariate by subject
    // number. The mapping is still cleared, so a refused call does not leave old results in it.
    if (covariate.size() != subjectCount) {
        if (fibVolume)
            mapping.Allocate(*fibVolume);
        return false;
    }
    std::vector<uint32_t> order(subjectCount);
    for (uint32_t s = 0; s < subjectCount; ++s)
        order[s] = s;
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return covariate[a] < covariate[b]; });
    return ComputeTrendMapping(float(ComputeTrendSigma(covariate)), order, mapping);
}

// Prepares all that stays the same between mappings. The anisotropy and index images are left
// unset until PointAt supplies them.
void SubjectDatabase::MakeMappingField(DirectionField& field, float threshold) const {
    field = DirectionField();
    if (fibVolume) {
        field.geometry = fibVolume->geometry;
        field.geometry.Compute();
        std::copy(fibVolume->voxelSize, fibVolume->voxelSize + 3, field.voxelSize);
        field.fibreCount = uint8_t(fibVolume->fib.fibreCount);
        field.dirImages = fibVolume->fib.dirImages;
        field.directions = fibVolume->fib.directions;
    }
    field.faThreshold = threshold;
    field.turningCosine = 0.5f;
}

// Starts from every voxel whose first image exceeds the threshold. The result is built in a
// separate list and swapped in, and without a tracker the caller gets an empty list.
bool SubjectDatabase::TrackMapping(const DirectionField& field, TractList& tracts) const {
    tracts.clear();
    if (!tracker)
        return false;
    MappingTrackingRequest r;
    r.field = &field;
    const VolumeGeometry& g = field.geometry;
    const float* fa0 = field.faImages.empty() ? nullptr : field.faImages[0];
    uint32_t i = 0;
    for (int32_t z = 0; fa0 && z < g.depth; ++z)
        for (int32_t y = 0; y < g.height; ++y)
            for (int32_t x = 0; x < g.width; ++x, ++i)
                if (fa0[i] > field.faThreshold)
                    r.startPoints.push_back({int16_t(x), int16_t(y), int16_t(z)});
    r.stepSize = field.voxelSize[0];
    r.smoothing = 0;
    r.minLength = 6;
    // The limit counts coordinates, three per point: a voxel size of 2 gives 750, or 250 points 2
    // mm apart. A voxel size of 0 makes the quotient infinite, and the range check then falls back
    // to 6 before the cast.
    const double longest = std::trunc(1500.0 / double(field.voxelSize[0]));
    r.maxLength = longest > 6 && longest < 4294967295.0 ? uint32_t(longest) : 6;
    // Ten tracts are requested per start point, multiplied in 64 bits and capped so that the count
    // cannot wrap.
    r.count = uint32_t(std::min<uint64_t>(uint64_t(r.startPoints.size()) * 10, UINT32_MAX));
    TractList out;
    tracker(r, out);
    tracts.swap(out);
    return true;
}

void SubjectDatabase::TrackAndCountLengths(const DirectionField& field, std::vector<int32_t>& histogram) const {
    TractList tracts;
    TrackMapping(field, tracts);
    CountTractLengths(tracts, histogram);
}

namespace {

// Copies the pointer lists only, so it has to be called again after the mapping is remade, and the
// mapping must stay alive while the field is tracked.
void PointAt(DirectionField& field, const ConnectometryMapping& m, bool greater) {
    field.faImages = greater ? m.greaterImagePtrs : m.lesserImagePtrs;
    field.indexImages = greater ? m.greaterDirIndexPtrs : m.lesserDirIndexPtrs;
}

}  // namespace

void SubjectDatabase::TrackNullMappings(float threshold, uint32_t count,
                                        const std::function<bool(uint32_t, ConnectometryMapping&)>& make,
                                        std::vector<float>& greater, std::vector<float>& lesser) const {
    // Lengths of 199 steps and more share the last bin, so the resulting distributions always have
    // 200 entries.
    std::vector<int32_t> g(200, 0), l(200, 0);
    DirectionField field;
    MakeMappingField(field, threshold);
    ConnectometryMapping mapping;
    for (uint32_t i = 0; i < count; ++i) {
        if (!make(i, mapping))
            return;
        PointAt(field, mapping, true);
        TrackAndCountLengths(field, g);
        PointAt(field, mapping, false);
        TrackAndCountLengths(field, l);
    }
    NormalizeLengthHistogram(g, greater);
    NormalizeLengthHistogram(l, lesser);
}

// Each file is compared with the whole database in turn. A file that cannot be loaded ends the
// run, with the reason left in errorText.
void SubjectDatabase::BuildIndividualNullDistributions(float threshold, const std::vector<std::string>& files,
                                                       std::vector<float>& greater, std::vector<float>& lesser) {
    TrackNullMappings(
        threshold, uint32_t(files.size()),
        [&](uint32_t i, ConnectometryMapping& m) { return ComputeIndividualMapping(files[i], m); }, greater, lesser);
}

void SubjectDatabase::BuildLeaveOneOutNullDistributions(float threshold, std::vector<float>& greater,
                                                        std::vector<float>& lesser) const {
    TrackNullMappings(
        threshold, subjectCount,
        [&](uint32_t s, ConnectometryMapping& m) {
            ComputeLeaveOneOutMapping(s, m);
            return true;
        },
        greater, lesser);
}

// Adds raw counts to the caller's histograms, which must already have their bins, as an empty one
// counts nothing. The loop runs until iterations reaches 1000, so a caller that passes in a
// partial count only gets the remaining rounds.
void SubjectDatabase::BuildPermutationNullDistributions(float sigma, float threshold, std::vector<int32_t>& greater,
                                                        std::vector<int32_t>& lesser, uint32_t& iterations) const {
    srand(unsigned(time(nullptr)));
    std::vector<uint32_t> order(subjectCount);
    for (uint32_t s = 0; s < subjectCount; ++s)
        order[s] = s;
    DirectionField field;
    MakeMappingField(field, threshold);
    ConnectometryMapping mapping;
    while (iterations <= 999) {
        // A Fisher-Yates shuffle: position i swaps with one of positions 0 to i, itself included.
        // Shuffling the order breaks the link between covariate and values while leaving sigma as
        // it is.
        for (uint32_t i = 1; i < subjectCount; ++i)
            std::swap(order[i], order[uint32_t(rand()) % (i + 1)]);
        ComputeTrendMapping(sigma, order, mapping);
        PointAt(field, mapping, true);
        TrackAndCountLengths(field, greater);
        PointAt(field, mapping, false);
        TrackAndCountLengths(field, lesser);
        ++iterations;
    }
}

// Accepted tracts and their rates are appended in step, so entry k of one belongs to entry k of
// the other provided both lists start out equally long.
void SubjectDatabase::TrackLesserMappingWithFdr(float threshold, const ConnectometryMapping& mapping,
                                                TractList& tracts, std::vector<float>& rates) const {
    DirectionField field;
    MakeMappingField(field, threshold);
    PointAt(field, mapping, false);
    TractList found;
    TrackMapping(field, found);
    if (found.empty())
        return;
    std::vector<float> nullGreater, tail;
    // Only the lesser null distribution is used, as the tracts found come from the lesser mapping.
    BuildLeaveOneOutNullDistributions(threshold, nullGreater, tail);
    ToTailDistribution(tail);
    size_t longest = 0;
    for (const Tract& t : found)
        if (t.size() >= 3)
            longest = std::max(longest, t.size() / 3 - 1);
    std::vector<uint32_t> perLength(longest + 1, 0);
    for (const Tract& t : found)
        if (t.size() >= 3)
            ++perLength[t.size() / 3 - 1];
    std::vector<float> rate(longest + 1, 1.0f);
    uint64_t c = 0;
    // Runs from the longest length down, so c is the number of tracts with at least L steps.
    // Testing before the decrement lets the unsigned L reach 0 and stop.
    for (size_t L = longest + 1; L-- > 0;) {
        if (perLength[L] == 0)
            continue;
        c += perLength[L];
        // Expected null tracts over observed ones: with 10 tracts found, 4 of them at least L
        // steps long and a null tail of 0.1, the rate is 10 × 0.1 / 4 = 0.25. Lengths beyond the
        // null histogram have no estimate and get 1, which rejects them.
        rate[L] = L < tail.size() ? float(double(found.size()) * tail[L] / double(c)) : 1.0f;
    }
    for (Tract& t : found) {
        if (t.size() < 3)
            continue;
        const float r = rate[t.size() / 3 - 1];
        if (r < 0.5f) {
            rates.push_back(r);
            tracts.push_back(std::move(t));
        }
    }
}

}  // namespace tractkit
