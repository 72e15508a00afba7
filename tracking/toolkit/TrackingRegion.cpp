/*
 * Edits, measures and saves a set of voxels kept sorted in voxel order. Adding and removing use
 * set operations that need both lists sorted, and membership tests are binary searches, so code
 * that changes the points has to keep that order. Shifting can leave points outside the grid,
 * which is why statistics and rasterizing test each point again. Saving writes the points
 * themselves as text, or paints them into a byte mask for the .mat and NIfTI forms.
 */
#include "TrackingRegion.h"

#include "io/NiftiImageFile.h"
#include "TextIo.h"
#include "io/MatStreamReader.h"
#include "volume/VoxelFrame.h"

#include <algorithm>
#include <cmath>

namespace tractkit {

TrackingRegion::TrackingRegion(const VolumeGeometry& g, const float vs[3]) : ::TrackingRegion(g, vs) {}

void TrackingRegion::AddPoints(std::vector<VoxelPoint>& list, bool remove) {
    for (size_t i = 0; i < list.size();) {
        if (geometry.Contains(list[i].x, list[i].y, list[i].z)) {
            ++i;
        } else {
            // The last point fills the gap and is tested next, as i stays put; the order lost here
            // is restored by the sort below.
            list[i] = list.back();
            list.pop_back();
        }
    }
    if (list.empty())
        return;
    std::sort(list.begin(), list.end(), VoxelLess);
    std::vector<VoxelPoint> result;
    if (remove) {
        std::vector<VoxelPoint> common;
        std::set_intersection(points.begin(), points.end(), list.begin(), list.end(), std::back_inserter(common),
                              VoxelLess);
        std::set_difference(points.begin(), points.end(), common.begin(), common.end(), std::back_inserter(result),
                            VoxelLess);
    } else if (points.empty()) {
        result.swap(list);
    } else {
        result.reserve(points.size() + list.size());
        std::set_union(points.begin(), points.end(), list.begin(), list.end(), std::back_inserter(result), VoxelLess);
    }
    // The list may name a voxel twice and the union keeps both copies: {A} with {B, B} gives A, B,
    // B, which becomes A, B here.
    result.erase(std::unique(result.begin(), result.end()), result.end());
    points.swap(result);
    modified = 1;
}

bool TrackingRegion::Contains(const VoxelPoint& p) const {
    const auto it = std::lower_bound(points.begin(), points.end(), p, VoxelLess);
    return it != points.end() && *it == p;
}

bool TrackingRegion::Intersects(const std::vector<VoxelPoint>& list) const {
    for (const VoxelPoint& p : list)
        if (Contains(p))
            return true;
    return false;
}

void TrackingRegion::Flip(int axis) {
    modified = 1;
    const int32_t size = axis == 0 ? geometry.width : axis == 1 ? geometry.height : geometry.depth;
    for (VoxelPoint& p : points) {
        int16_t& c = axis == 0 ? p.x : axis == 1 ? p.y : p.z;
        // With a size of 10, coordinate 2 becomes 7, and a second flip brings it back to 2.
        c = int16_t(size - c - 1);
    }
    // Mirroring reverses the order along the axis; searches need the voxel order back.
    std::sort(points.begin(), points.end(), VoxelLess);
}

void TrackingRegion::Shift(const VoxelPoint& offset) {
    const float f[3] = {float(offset.x), float(offset.y), float(offset.z)};
    surfaceModel.Translate(f);
    // The same offset for all points keeps their order as long as no coordinate wraps, so there is
    // no sort here.
    for (VoxelPoint& p : points) {
        p.x = int16_t(p.x + offset.x);
        p.y = int16_t(p.y + offset.y);
        p.z = int16_t(p.z + offset.z);
    }
}

void TrackingRegion::GetStatistics(const FibVolume& volume, std::vector<float>& out) const {
    const float n = float(points.size());
    out.push_back(n);
    out.push_back(n * voxelSize[0] * voxelSize[1] * voxelSize[2]);
    if (points.empty())
        return;
    float sum[3] = {0, 0, 0};
    int16_t hi[3] = {INT16_MIN, INT16_MIN, INT16_MIN}, lo[3] = {INT16_MAX, INT16_MAX, INT16_MAX};
    for (const VoxelPoint& p : points) {
        const int16_t c[3] = {p.x, p.y, p.z};
        for (int k = 0; k < 3; ++k) {
            sum[k] += float(c[k]);
            hi[k] = std::max(hi[k], c[k]);
            lo[k] = std::min(lo[k], c[k]);
        }
    }
    for (int k = 0; k < 3; ++k)
        out.push_back(sum[k] / n);
    for (int k = 0; k < 3; ++k)
        out.push_back(float(hi[k]));
    for (int k = 0; k < 3; ++k)
        out.push_back(float(lo[k]));
    for (uint32_t j = 0; j < volume.indexImages.size(); ++j) {
        // Entry 0 is measured, then those from baseEntryCount on: with a count of 3, entries 1 and
        // 2 are passed over.
        if (j >= 1 && j < volume.baseEntryCount)
            continue;
        const IndexImage& image = volume.indexImages[j];
        const uint64_t count = image.geometry.VoxelCount64();
        float s = 0, s2 = 0;
        for (const VoxelPoint& p : points) {
            // A point moved outside the grid reads nothing (its value counts as 0).
            if (!image.begin || !geometry.Contains(p.x, p.y, p.z))
                continue;
            const uint64_t i = geometry.Index(p.x, p.y, p.z);
            // The index comes from the region's grid, so it is checked against the image's own
            // voxel count before reading.
            if (i >= count)
                continue;
            const float v = image.begin[i];
            s += v;
            s2 += v * v;
        }
        // Points that read nothing still count in n. Values 1 and 3 give s = 4 and s2 = 10, so the
        // mean is 2 and the deviation sqrt(5 - 4) = 1; the clamp keeps a difference rounded below
        // zero out of the root.
        const float m = s / n;
        out.push_back(m);
        out.push_back(std::sqrt(std::max(0.0f, s2 / n - m * m)));
    }
}

void TrackingRegion::Rasterize(ByteVolume& out, uint8_t value) const {
    out = ByteVolume(geometry);
    for (const VoxelPoint& p : points)
        if (out.geometry.Contains(p.x, p.y, p.z))
            out.data[size_t(out.geometry.Index(p.x, p.y, p.z))] = value;
}

bool TrackingRegion::SaveToFile(const std::string& fileName, const std::vector<float>& transform) const {
    // "a.nii.gz" ends in "i.gz"; a name of four characters or fewer gets an empty suffix and is
    // refused.
    const std::string suffix = fileName.size() > 4 ? fileName.substr(fileName.size() - 4) : std::string();
    if (suffix == ".txt") {
        CheckedFile out;
        if (!out.Open(fileName))
            return false;
        for (const VoxelPoint& p : points) {
            out.Int(p.x, ' ');
            out.Int(p.y, ' ');
            out.Int(p.z, ' ');
            out.Char('\n');
        }
        return out.Close();
    }
    const bool mat = suffix == ".mat";
    if (!mat && suffix != ".nii" && suffix != "i.gz")
        return false;
    if (!transform.empty() && transform.size() < 12)
        return false;
    const uint64_t voxels = geometry.VoxelCount64();
    // Tested before the mask is allocated; it also lets the count fit the 32-bit column number of
    // the .mat matrix.
    if (voxels > INT32_MAX)
        return false;
    ByteVolume mask;
    Rasterize(mask, 255);
    if (mat) {
        const int32_t dims[3] = {geometry.width, geometry.height, geometry.depth};
        MatStreamReader writer;
        writer.AddInt32Matrix("dimension", dims, 1, 3);
        writer.AddUint8Matrix("image", mask.data.data(), 1, int32_t(voxels));
        return writer.SaveToFile(fileName);
    }
    NiftiImageFile nifti;
    nifti.ResetHeader();
    nifti.SetVoxelSize(voxelSize);
    // The mask's affine places every voxel where the region lies: through the transform when one
    // is given, else in the library's own frame (planes stored reversed, as its masks always were).
    std::vector<float> frameTransform;
    if (!transform.empty()) {
        frameTransform.assign(transform.begin(), transform.begin() + 12);
        frameTransform.insert(frameTransform.end(), {0.0f, 0.0f, 0.0f, 1.0f});
    }
    // ownTransform steers both the affine and the bytes: the planes are reversed exactly when the
    // affine is built for reversed planes, since changing one alone would save the region
    // mirrored.
    float frame[16], rows[12];
    const bool ownTransform = VoxelFrameOf(geometry, voxelSize, frameTransform, frame);
    ImageFileAffine(frame, 1, !ownTransform, geometry, rows);
    nifti.SetTransform(rows);
    if (!ownTransform)
        mask.ReversePlanes();
    nifti.header.datatype = 2;
    nifti.header.bitpix = 8;
    nifti.SetDimensions(geometry.width, geometry.height, geometry.depth);
    // The image points into the mask's buffer, so the mask has to live until SaveToFile returns.
    nifti.data = mask.data.data();
    nifti.dataBytes = voxels;
    nifti.extension[0] = 1;
    return nifti.SaveToFile(fileName);
}

}  // namespace tractkit
