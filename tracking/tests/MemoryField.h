/*
 * Builds zero-filled images for each fibre and gives the tracker's field pointers into them, so a
 * voxel set later is seen through the field at once. The vectors own the memory and must not be
 * resized while the field is in use.
 */
#pragma once
// A direction field built in memory: per fibre an anisotropy and a direction for every voxel.
#include "tracker/TrackingContext.h"

#include <array>
#include <cmath>
#include <vector>

struct MemoryField {
    std::vector<std::vector<float>> fa;
    std::vector<std::vector<float>> dir;
    DirectionField field;

    MemoryField(int w, int h, int d, int fibres, float threshold = 0.1f, float turningDegrees = 60.0f) {
        field.geometry = VolumeGeometry(w, h, d);
        const size_t n = field.geometry.voxelCount;
        fa.assign(fibres, std::vector<float>(n, 0.0f));
        dir.assign(fibres, std::vector<float>(3 * n, 0.0f));
        field.fibreCount = u8(fibres);
        for (int k = 0; k < fibres; ++k) {
            field.faImages.push_back(fa[k].data());
            field.dirImages.push_back(dir[k].data());
        }
        field.faThreshold = threshold;
        // The factor turns degrees into radians; the default 60 degrees gives a cosine of 0.5.
        field.turningCosine = std::cos(0.017453292f * turningDegrees);
    }
    // x runs fastest, then y, then z: in a 4 x 3 grid, (1, 2, 1) is 1 + (2 + 1 * 3) * 4 = 21.
    u32 Index(int x, int y, int z) const { return u32(x + (y + z * field.geometry.height) * field.geometry.width); }
    /// The direction as given, not normalised.
    void SetRaw(int fibre, int x, int y, int z, float a, std::array<float, 3> d) {
        const u32 v = Index(x, y, z);
        fa[fibre][v] = a;
        for (int i = 0; i < 3; ++i) dir[fibre][3 * v + i] = d[i];
    }
    // Stores the direction at unit length, so it must not be the zero vector.
    void Set(int fibre, int x, int y, int z, float a, std::array<float, 3> d) {
        const u32 v = Index(x, y, z);
        fa[fibre][v] = a;
        const float len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        for (int i = 0; i < 3; ++i) dir[fibre][3 * v + i] = d[i] / len;
    }
};
