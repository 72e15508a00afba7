// Helpers of the toolkit's tests beside the tracking tests' shared ones (scratch folders, file
// reads and writes): typed matrix reads, MAT v4 bytes built record by record, and fibre volumes
// made in memory.
#pragma once

#include "TestFiles.h"
#include "io/MatReader.h"
#include "volume/FibVolume.h"

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace tktest {

/// A matrix of a loaded MAT file as elements of T: its data (null when absent) and shape.
template <typename T>
struct MatView {
    const T* data = nullptr;
    uint32_t rows = 0, cols = 0;
};

template <typename T>
MatView<T> ReadMat(MatReader& r, const std::string& name) {
    const uint32_t code = std::is_same_v<T, float>     ? MatFloat
                          : std::is_same_v<T, int32_t> ? MatInt32
                          : std::is_same_v<T, int16_t> ? MatInt16
                                                       : MatUint8;
    MatView<T> v;
    v.data = static_cast<const T*>(r.FindMatrixAs(name, v.rows, v.cols, code));
    return v;
}

/// Builds MAT v4 bytes record by record, as an outside writer would.
struct MatBytes {
    Bytes bytes;
    template <typename T>
    MatBytes& Record(int32_t type, int32_t rows, int32_t cols, const std::string& name, const std::vector<T>& data) {
        Bytes payload;
        Append(payload, data.data(), data.size() * sizeof(T));
        const Bytes record =
            MatRecord(u32(type), u32(rows), u32(cols), u32(name.size() + 1), name + std::string(1, '\0'), payload);
        bytes.insert(bytes.end(), record.begin(), record.end());
        return *this;
    }
    MatBytes& Raw(const void* p, size_t n) {
        Append(bytes, p, n);
        return *this;
    }
};

/// A fibre volume made in memory, owning its images: per fibre slot an anisotropy and a
/// direction-index image, the direction table, and index images beside them.
struct MemoryFib {
    FibVolume v;
    std::vector<std::vector<float>> fa;
    std::vector<std::vector<int16_t>> index;
    std::vector<std::vector<float>> images;

    MemoryFib() = default;
    MemoryFib(const MemoryFib&) = delete;
    MemoryFib& operator=(const MemoryFib&) = delete;

    void SetGrid(VolumeGeometry g, float voxelSize = 1) {
        v.geometry = g;
        v.geometry.Compute();
        v.voxelCount = uint32_t(v.geometry.VoxelCount64());
        v.fib.geometry = v.geometry;
        for (float& s : v.voxelSize)
            s = voxelSize;
    }
    /// The six axis directions: +x, +y, +z, -x, -y, -z.
    void SetAxisDirections() { v.fib.directions = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {-1, 0, 0}, {0, -1, 0}, {0, 0, -1}}; }
    /// The slots' images; the volume's views point at them.
    void SetFibres(std::vector<std::vector<float>> anisotropy, std::vector<std::vector<int16_t>> indices) {
        fa = std::move(anisotropy);
        index = std::move(indices);
        v.fib.faImages.clear();
        v.fib.indexImages.clear();
        for (size_t f = 0; f < fa.size(); ++f) {
            v.fib.faImages.push_back(fa[f].data());
            v.fib.indexImages.push_back(f < index.size() ? index[f].data() : nullptr);
        }
        v.fib.fibreCount = uint32_t(fa.size());
    }
    /// Keeps values for the volume's views. A moved list keeps its storage, so views taken earlier
    /// stay valid as more lists are kept; the reference is valid until the next call.
    std::vector<float>& Keep(std::vector<float> values) {
        images.push_back(std::move(values));
        return images.back();
    }
    /// An index image of the volume's grid that views `values`.
    void AddIndexImage(const std::string& name, const std::vector<float>& values) {
        IndexImage image;
        image.name = name;
        image.begin = values.data();
        image.end = values.data() + values.size();
        image.count = uint32_t(values.size());
        image.geometry = v.geometry;
        v.indexImages.push_back(image);
    }
};

}  // namespace tktest
