// The tract density image: per voxel the number of tracts that pass (or end) there, saved as an
// int32 NIfTI-1 image, optionally on a grid four times finer.
#include "io/NiftiImageFile.h"
#include "TractSet.h"
#include "volume/VoxelFrame.h"

#include <algorithm>

namespace tractkit {

void TractSet::AccumulateDensity(CountVolume& image, const float m[12], bool endPointsOnly) const {
    VolumeGeometry& g = image.geometry;
    if (image.counts.size() < g.VoxelCount64())
        return;
    std::vector<uint64_t> visited;
    auto visit = [&](const float* p) {
        const float x = m[0] * p[0] + m[1] * p[1] + m[2] * p[2] + m[3];
        const float y = m[4] * p[0] + m[5] * p[1] + m[6] * p[2] + m[7];
        const float z = m[8] * p[0] + m[9] * p[1] + m[10] * p[2] + m[11];
        const int64_t vx = RoundToVoxel(x), vy = RoundToVoxel(y), vz = RoundToVoxel(z);
        if (g.Contains(vx, vy, vz))
            visited.push_back(g.Index(vx, vy, vz));
    };
    for (const Tract& t : tracts) {
        const size_t points = t.size() / 3;
        if (t.empty())
            continue;
        visited.clear();
        if (points == 0)
            continue;
        if (endPointsOnly) {
            visit(&t[0]);
            if (points > 1)
                visit(&t[(points - 1) * 3]);
        } else {
            for (size_t k = 0; k < points; ++k)
                visit(&t[k * 3]);
        }
        // Each tract adds at most 1 to a voxel, however often it passes it.
        std::sort(visited.begin(), visited.end());
        visited.erase(std::unique(visited.begin(), visited.end()), visited.end());
        for (uint64_t v : visited)
            ++image.counts[v];
    }
}

bool TractSet::SaveDensityImage(const std::string& name, bool refine, bool endPointsOnly) const {
    const int s = refine ? 4 : 1;
    CountVolume image;
    image.geometry = VolumeGeometry(geometry.width * s, geometry.height * s, geometry.depth * s);
    const float size[3] = {voxelSize[0] / float(s), voxelSize[1] / float(s), voxelSize[2] / float(s)};
    const uint64_t voxels = image.geometry.VoxelCount64();
    // The image's byte count must fit the 32 bits a save attaches.
    if (voxels == 0 || voxels > UINT32_MAX / 4)
        return false;
    image.geometry.Compute();
    image.counts.assign(voxels, 0);
    const float transform[12] = {float(s), 0, 0, 0, 0, float(s), 0, 0, 0, 0, float(s), 0};
    AccumulateDensity(image, transform, endPointsOnly);

    NiftiImageFile nifti;
    nifti.ResetHeader();
    nifti.header.datatype = 8;
    nifti.header.bitpix = 32;
    nifti.SetDimensions(image.geometry.width, image.geometry.height, image.geometry.depth);
    nifti.SetVoxelSize(size);
    // The affine places every count where the set's tracts lie: in the fibre volume's world when it
    // has a transform (the counts stored as they are), else in the library's own frame (every
    // z-plane stored reversed in x and y, as its images always were).
    float frame[16], rows[12];
    const bool ownTransform = VoxelFrame(frame);
    ImageFileAffine(frame, s, !ownTransform, image.geometry, rows);
    nifti.SetTransform(rows);
    if (!ownTransform) {
        const size_t plane = size_t(image.geometry.width) * size_t(image.geometry.height);
        for (size_t z = 0; z < size_t(image.geometry.depth); ++z)
            std::reverse(image.counts.begin() + ptrdiff_t(z * plane), image.counts.begin() + ptrdiff_t((z + 1) * plane));
    }
    nifti.data = image.counts.data();
    nifti.dataBytes = voxels * 4;
    return nifti.SaveToFile(name);
}

}  // namespace tractkit
