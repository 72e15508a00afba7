#include "volume/TrackingRegion.h"

#include "io/MatStreamReader.h"
#include "volume/VoxelFrame.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

namespace {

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
        m_error = "not a readable MAT file";
        return false;
    }
    m_notes = reader.GetNotes();
    RegionImage16 image;
    reader.ReadRegionImage(image);
    if (image.geometry != geometry) {
        m_error = "its dimension differs from the fibre volume's";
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

bool TrackingRegion::LoadImage(const std::string& fileName, const std::vector<float>& fibreTransform) {
    NiftiImageFile file;
    if (!file.LoadFromFile(fileName)) {
        m_error = file.GetErrorText();
        return false;
    }
    FloatVolume image;
    if (!file.ReadVolumeAsFloat(image)) {
        m_error = file.GetErrorText();
        return false;
    }
    // The image's axes as nibabel places it (sform, else qform, else Analyze's convention), against
    // those of the fibre volume's frame: on the same grid the image is only turned to run along the
    // fibre volume's axes; on another grid it is resampled through the two affines.
    float s[16];
    AxisOrientation imageAxes, fibreAxes;
    if (!BestImageAffine(file.header, file.IsNifti(), s) || !OrientationOf(s, imageAxes)) {
        m_error = "the image affine gives its axes no directions";
        return false;
    }
    float frame[16];
    VoxelFrameOf(geometry, voxelSize, fibreTransform, frame);
    OrientationOf(frame, fibreAxes);
    FloatVolume turned = image;
    ReorientVolume(turned, imageAxes, fibreAxes);
    if (turned.geometry == geometry) {
        LoadFromImage(turned);
        return true;
    }
    if (!UsableTransform(fibreTransform)) {
        m_error = "its grid differs from the fibre volume's, which has no transform";
        return false;
    }
    float inverse[16], mapping[16];
    // Resampling through a matrix that has no inverse would place the region anywhere.
    if (!InvertMatrix4x4(s, inverse)) {
        m_error = "the image affine cannot be inverted";
        return false;
    }
    MultiplyMatrix4x4(inverse, fibreTransform.data(), mapping);
    LoadFromResampledImage(image, mapping);
    return true;
}

void TrackingRegion::LoadFromImage(const FloatVolume& image) {
    std::vector<VoxelPoint> list;
    const VolumeGeometry& g = image.geometry;
    if (g.width >= 1 && g.height >= 1 && g.depth > 0) {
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
    const VolumeGeometry& g = image.geometry;
    const float maxX = float(g.width - 1), maxY = float(g.height - 1), maxZ = float(g.depth - 1);
    for (i32 z = 0; z < geometry.depth; ++z)
        for (i32 y = 0; y < geometry.height; ++y)
            for (i32 x = 0; x < geometry.width; ++x) {
                const float fx = float(x), fy = float(y), fz = float(z);
                const float X = std::floor(m[0] * fx + m[1] * fy + m[2] * fz + m[3] + 0.5f);
                const float Y = std::floor(m[4] * fx + m[5] * fy + m[6] * fz + m[7] + 0.5f);
                const float Z = std::floor(m[8] * fx + m[9] * fy + m[10] * fz + m[11] + 0.5f);
                if (!(X >= 0.0f && X <= maxX && Y >= 0.0f && Y <= maxY && Z >= 0.0f && Z <= maxZ)) continue;
                const size_t at = (size_t(Z) * size_t(g.height) + size_t(Y)) * size_t(g.width) + size_t(X);
                if (image.values[at] != 0.0f) list.push_back({i16(x), i16(y), i16(z)});
            }
    SortVoxelPoints(list);
    points = std::move(list);
}
