#include "volume/TrackingRegion.h"

#include "io/MatStreamReader.h"
#include "volume/VoxelFrame.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace {

std::string GridText(const VolumeGeometry& g) {
    return std::to_string(g.width) + " x " + std::to_string(g.height) + " x " + std::to_string(g.depth);
}

/// floor(v + 0.5) as a 16-bit coordinate; false when it does not fit.
bool RoundToI16(float v, i16& out) {
    const float r = std::floor(v + 0.5f);
    if (!(r >= -32768.0f && r <= 32767.0f)) return false;
    out = i16(r);
    return true;
}

}  // namespace

void SortVoxelPoints(std::vector<VoxelPoint>& points) {
    std::stable_sort(points.begin(), points.end(), VoxelLess);
}

bool InvertMatrix4x4(const float* in, float* out) {
    std::copy(in, in + 16, out);
    float a[4][4];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) a[i][j] = in[4 * i + j];
    int perm[4] = {0, 1, 2, 3};
    for (int k = 0; k < 4; ++k) {
        int p = k;
        float largest = std::fabs(a[k][k]);
        for (int i = k + 1; i < 4; ++i)
            if (std::fabs(a[i][k]) > largest) {
                largest = std::fabs(a[i][k]);
                p = i;
            }
        if (largest == 0.0f) return false;
        if (p != k) {
            std::swap(a[p], a[k]);
            std::swap(perm[p], perm[k]);
        }
        for (int i = k + 1; i < 4; ++i) {
            a[i][k] /= a[k][k];
            for (int j = k + 1; j < 4; ++j) a[i][j] -= a[i][k] * a[k][j];
        }
    }
    for (int c = 0; c < 4; ++c) {
        float x[4];
        for (int i = 0; i < 4; ++i) {
            float s = perm[i] == c ? 1.0f : 0.0f;
            for (int j = 0; j < i; ++j) s -= a[i][j] * x[j];
            x[i] = s;
        }
        for (int i = 3; i >= 0; --i) {
            float s = x[i];
            for (int j = i + 1; j < 4; ++j) s -= a[i][j] * x[j];
            x[i] = s / a[i][i];
        }
        for (int i = 0; i < 4; ++i) out[4 * i + c] = x[i];
    }
    return true;
}

void MultiplyMatrix4x4(const float* left, const float* right, float* out) {
    float r[16];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            float s = 0.0f;
            for (int k = 0; k < 4; ++k) s += left[4 * i + k] * right[4 * k + j];
            r[4 * i + j] = s;
        }
    std::copy(r, r + 16, out);
}

TrackingRegion::TrackingRegion(const VolumeGeometry& g, const float size[3], std::string regionName)
    : geometry(g), name(std::move(regionName)) {
    geometry.Compute();
    std::copy(size, size + 3, voxelSize);
}

bool TrackingRegion::LoadFromFile(const std::string& fileName, const std::vector<float>& fibreTransform) {
    m_error.clear();
    m_notes.clear();
    const std::string suffix = fileName.size() > 4 ? fileName.substr(fileName.size() - 4) : std::string();
    modified = 1;
    points.clear();
    if (suffix == ".txt") return LoadText(fileName);
    if (suffix == ".mat") return LoadMat(fileName);
    if (suffix == ".nii" || suffix == ".hdr" || suffix == "i.gz") return LoadImage(fileName, fibreTransform);
    m_error = "a region file's name ends in .txt, .mat, .nii, .nii.gz or .hdr";
    return false;
}

bool TrackingRegion::LoadText(const std::string& fileName) {
    std::ifstream in(fileName, std::ios::binary);
    // A region that cannot be read would otherwise pass for an empty one and change the run.
    if (!in) {
        m_error = "cannot open " + fileName;
        return false;
    }
    std::vector<VoxelPoint> list;
    float x, y, z;
    while (in >> x >> y >> z) {
        VoxelPoint p;
        // Coordinates beyond the 16-bit range lie outside every grid; they are left out.
        if (RoundToI16(x, p.x) && RoundToI16(y, p.y) && RoundToI16(z, p.z)) list.push_back(p);
    }
    SortVoxelPoints(list);
    points = std::move(list);
    return true;
}

bool TrackingRegion::LoadMat(const std::string& fileName) {
    MatStreamReader reader;
    if (!reader.LoadFromFile(fileName)) {
        m_error = "not a readable MAT file: " + reader.GetErrorText();
        return false;
    }
    m_notes = reader.GetNotes();
    RegionImage16 image;
    reader.ReadRegionImage(image);
    if (image.geometry != geometry) {
        m_error = image.geometry.VoxelCount64() == 0 && image.values.empty()
                      ? std::string("no \"dimension\" of three values")
                      : "its dimension (" + GridText(image.geometry) + ") differs from the fibre volume's (" +
                            GridText(geometry) + ")";
        return false;
    }
    // Without an image of one value per voxel the region would silently be empty.
    if (image.values.size() != geometry.VoxelCount64()) {
        m_error = "no image of one value per voxel";
        return false;
    }
    std::vector<VoxelPoint> list;
    size_t i = 0;
    for (i32 z = 0; z < geometry.depth; ++z)
        for (i32 y = 0; y < geometry.height; ++y)
            for (i32 x = 0; x < geometry.width; ++x, ++i)
                if (image.values[i] != 0) list.push_back({i16(x), i16(y), i16(z)});
    SortVoxelPoints(list);
    points = std::move(list);
    return true;
}

namespace {

// A region image on another grid is resampled from a mask of one byte per image voxel: one far
// finer than the fibre volume's grid is refused before its data are read, so that what a region
// load holds stays a small multiple of the fibre grid, whatever a small (compressed) file claims.
constexpr u64 kRegionImageFactor = 27;  // three times finer along each axis
constexpr u64 kRegionImageFloor = u64(1) << 24;

/// The farthest (in fibre voxels) that `affine` puts a corner of a grid of `size` from where
/// `frame` has the same voxel; negative when the frame cannot be inverted.
double LargestOffset(const float affine[16], const float frame[16], const VolumeGeometry& size) {
    float inverse[16], toFrame[16];
    if (!InvertMatrix4x4(frame, inverse)) return -1.0;
    MultiplyMatrix4x4(inverse, affine, toFrame);
    double largest = 0.0;
    for (int corner = 0; corner < 8; ++corner) {
        const double c[3] = {corner & 1 ? size.width - 1.0 : 0.0, corner & 2 ? size.height - 1.0 : 0.0,
                             corner & 4 ? size.depth - 1.0 : 0.0};
        double d2 = 0.0;
        for (int i = 0; i < 3; ++i) {
            double v = toFrame[4 * i + 3];
            for (int j = 0; j < 3; ++j) v += double(toFrame[4 * i + j]) * c[j];
            d2 += (v - c[i]) * (v - c[i]);
        }
        largest = std::max(largest, std::sqrt(d2));
    }
    return largest;
}

}  // namespace

u64 TrackingRegion::MostImageVoxels(const VolumeGeometry& grid) {
    return std::max(kRegionImageFactor * grid.VoxelCount64(), kRegionImageFloor);
}

bool TrackingRegion::LoadImage(const std::string& fileName, const std::vector<float>& fibreTransform) {
    NiftiImageFile file;
    VolumeGeometry grid;
    if (!file.LoadFromFile(fileName) || !file.CheckVolume(grid)) {
        m_error = file.GetErrorText();
        return false;
    }
    // The image's axes as nibabel places it (sform, else qform, else Analyze's convention with its
    // origin), against those of the fibre volume's frame: on the same grid the image is only turned
    // to run along the fibre volume's axes; on another grid it is resampled through the two affines.
    float s[16];
    AxisOrientation imageAxes, fibreAxes;
    if (!BestImageAffine(file, s) || !OrientationOf(s, imageAxes)) {
        m_error = "the image affine gives its axes no directions";
        return false;
    }
    float frame[16];
    const bool ownTransform = VoxelFrameOf(geometry, voxelSize, fibreTransform, frame);
    OrientationOf(frame, fibreAxes);
    const AxisTurn turn = TurnBetween(imageAxes, fibreAxes);
    if (turn.TurnedGeometry(grid) == geometry) {
        if (!LoadTurnedImage(file, grid, turn)) {
            m_error = file.GetErrorText();
            return false;
        }
        // The grids' rule takes such an image voxel for voxel; where its affine has it elsewhere the
        // region may not lie where the image meant it, which the caller should hear of.
        float toImage[16], turned[16];
        turn.TurnedToImage(grid, toImage);
        MultiplyMatrix4x4(s, toImage, turned);
        const double offset = LargestOffset(turned, frame, geometry);
        if (offset > 0.05) {
            char text[96];
            snprintf(text, sizeof text, "%.3g", offset);
            m_notes.push_back("the image has the fibre volume's dimensions and is taken voxel for voxel, though its "
                              "affine places its voxels up to " + std::string(text) + " voxels from the fibre volume's " +
                              (ownTransform ? "transform" : "own frame (the volume has no transform)"));
        }
        return true;
    }
    if (!UsableTransform(fibreTransform)) {
        m_error = "its grid (" + GridText(grid) + ") differs from the fibre volume's (" + GridText(geometry) +
                  "), which has no transform to resample it through";
        return false;
    }
    float inverse[16], mapping[16];
    // Resampling through a matrix that has no inverse would place the region anywhere.
    if (!InvertMatrix4x4(s, inverse)) {
        m_error = "the image affine cannot be inverted";
        return false;
    }
    if (grid.VoxelCount64() > MostImageVoxels(geometry)) {
        m_error = "the image claims " + GridText(grid) + " voxels, more than a region of the fibre volume's " +
                  GridText(geometry) + " may be resampled from (" + std::to_string(MostImageVoxels(geometry)) +
                  " voxels); refused before its data are read";
        return false;
    }
    MaskVolume mask;
    if (!file.ReadVolumeAsMask(mask, true)) {
        m_error = file.GetErrorText();
        return false;
    }
    MultiplyMatrix4x4(inverse, fibreTransform.data(), mapping);
    LoadFromResampledImage(mask, mapping);
    return true;
}

bool TrackingRegion::LoadTurnedImage(NiftiImageFile& file, const VolumeGeometry& grid, const AxisTurn& turn) {
    // The points come straight from the runs of voxels as they are read: no copy of the image, turned
    // or not, is ever held.
    std::vector<VoxelPoint> list;
    const i64 size[3] = {grid.width, grid.height, grid.depth};
    const bool ok = file.ReadVolumeRuns([&](const float* values, u64 first, u64 count) {
        i64 at[3] = {i64(first % u64(size[0])), i64(first / u64(size[0]) % u64(size[1])),
                     i64(first / (u64(size[0]) * u64(size[1])))};
        for (u64 i = 0; i < count; ++i) {
            if (values[i] != 0.0f) {
                i64 c[3];
                turn.TurnedVoxel(at, size, c);
                list.push_back({i16(c[0]), i16(c[1]), i16(c[2])});
            }
            if (++at[0] == size[0]) {
                at[0] = 0;
                if (++at[1] == size[1]) {
                    at[1] = 0;
                    ++at[2];
                }
            }
        }
    });
    if (!ok) return false;
    if (!std::is_sorted(list.begin(), list.end(), VoxelLess)) SortVoxelPoints(list);
    points = std::move(list);
    return true;
}

namespace {

template <class T>
void PointsOfResampledImage(const VolumeGeometry& region, const VolumeGeometry& g, const std::vector<T>& values,
                            const float* m, std::vector<VoxelPoint>& list) {
    if (values.size() < g.VoxelCount64()) return;
    const float maxX = float(g.width - 1), maxY = float(g.height - 1), maxZ = float(g.depth - 1);
    for (i32 z = 0; z < region.depth; ++z)
        for (i32 y = 0; y < region.height; ++y)
            for (i32 x = 0; x < region.width; ++x) {
                const float fx = float(x), fy = float(y), fz = float(z);
                const float X = std::floor(m[0] * fx + m[1] * fy + m[2] * fz + m[3] + 0.5f);
                const float Y = std::floor(m[4] * fx + m[5] * fy + m[6] * fz + m[7] + 0.5f);
                const float Z = std::floor(m[8] * fx + m[9] * fy + m[10] * fz + m[11] + 0.5f);
                if (!(X >= 0.0f && X <= maxX && Y >= 0.0f && Y <= maxY && Z >= 0.0f && Z <= maxZ)) continue;
                const size_t at = (size_t(Z) * size_t(g.height) + size_t(Y)) * size_t(g.width) + size_t(X);
                if (values[at] != T(0)) list.push_back({i16(x), i16(y), i16(z)});
            }
}

}  // namespace

void TrackingRegion::LoadFromImage(const FloatVolume& image) {
    std::vector<VoxelPoint> list;
    const VolumeGeometry& g = image.geometry;
    if (g.width >= 1 && g.height >= 1 && g.depth > 0 && image.values.size() >= g.VoxelCount64()) {
        size_t i = 0;
        for (i32 z = 0; z < g.depth; ++z)
            for (i32 y = 0; y < g.height; ++y)
                for (i32 x = 0; x < g.width; ++x, ++i)
                    if (image.values[i] != 0.0f) list.push_back({i16(x), i16(y), i16(z)});
    }
    SortVoxelPoints(list);
    points = std::move(list);
}

void TrackingRegion::LoadFromResampledImage(const FloatVolume& image, const float* m) {
    std::vector<VoxelPoint> list;
    PointsOfResampledImage(geometry, image.geometry, image.values, m, list);
    SortVoxelPoints(list);
    points = std::move(list);
}

void TrackingRegion::LoadFromResampledImage(const MaskVolume& image, const float* m) {
    std::vector<VoxelPoint> list;
    PointsOfResampledImage(geometry, image.geometry, image.values, m, list);
    SortVoxelPoints(list);
    points = std::move(list);
}
