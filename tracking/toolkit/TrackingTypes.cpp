/*
 * Loads a fibre file into the volume: the grid first, then the per-fibre matrices sorted into
 * numbered slots, then the list of index images, and last the subject database. The order matters,
 * as the later matrices are measured against the grid's voxel count. The images are plain pointers
 * into the reader's matrices, so the volume takes over the reader once they are in place. A
 * problem with the grid or the per-fibre matrices ends the load with errorText set.
 */
#include "TrackingTypes.h"

#include "Connectometry.h"
#include "MatFile.h"

#include <algorithm>

namespace tractkit {

FibVolume::FibVolume() = default;
FibVolume::~FibVolume() = default;

namespace {

// The fibre number of a per-fibre matrix ("fa3" with prefix "fa" gives 3), or -1.
int FibreOf(const std::string& name, const char* prefix) {
    // One digit exactly, so "fa12" gives -1 and slots run from 0 to 9.
    const size_t n = std::char_traits<char>::length(prefix);
    if (name.size() != n + 1 || name.compare(0, n, prefix) != 0 || name[n] < '0' || name[n] > '9')
        return -1;
    return name[n] - '0';
}

}  // namespace

bool FibVolume::LoadFromFile(const std::string& path) {
    auto r = std::make_unique<MatReader>();
    if (!r->LoadFromFile(path)) {
        errorText = r->GetErrorText();
        return false;
    }
    uint32_t rows = 0, cols = 0;
    const int16_t* dims = nullptr;
    if (!r->ReadInt16Matrix("dimension", rows, cols, dims) || uint64_t(rows) * cols != 3) {
        errorText = "cannot find dimension matrix";
        return false;
    }
    geometry = VolumeGeometry(uint16_t(dims[0]), uint16_t(dims[1]), uint16_t(dims[2]));
    geometry.Compute();
    const uint64_t voxels = geometry.VoxelCount64();
    if (voxels == 0 || voxels > UINT32_MAX) {
        errorText = "invalid dimension";
        return false;
    }
    voxelCount = uint32_t(voxels);
    const float* f = nullptr;
    if (r->ReadFloatMatrix("voxel_size", rows, cols, f) && uint64_t(rows) * cols == 3) {
        std::copy(f, f + 3, voxelSize);
        // A single zero makes the product 0, and then all three sizes become 2.
        if (voxelSize[0] * voxelSize[1] * voxelSize[2] == 0)
            voxelSize[0] = voxelSize[1] = voxelSize[2] = 2.0f;
    }
    if (r->ReadFloatMatrix("odf_vertices", rows, cols, f) && rows == 3)
        odfVertices.assign(f, f + size_t(cols) * 3);
    faImages.clear();
    dirIndexImages.clear();
    dirImages.clear();
    for (size_t i = 0; i < r->GetMatrixCount(); ++i) {
        const std::string name = r->GetMatrixName(i);
        const int fa = FibreOf(name, "fa"), index = FibreOf(name, "index"), dir = FibreOf(name, "dir");
        // A name fits at most one prefix and the others give -1, so the maximum is its number:
        // "index2" gives -1, 2, -1 and hence 2.
        const int d = std::max({fa, index, dir});
        if (d < 0)
            continue;
        // Matrices come in file order, so "fa2" may arrive first; slots 0 and 1 stay null until
        // filled, and an fa slot still null after the loop fails the load.
        if (faImages.size() <= size_t(d)) {
            faImages.resize(size_t(d) + 1, nullptr);
            dirIndexImages.resize(size_t(d) + 1, nullptr);
        }
        // Every per-voxel image must hold a value (or three) per voxel.
        const uint64_t per = dir >= 0 ? 3 : 1;
        const void* data = r->FindMatrixAs(name, rows, cols, index >= 0 ? MatInt16 : MatFloat);
        if (!data || uint64_t(rows) * cols < voxels * per) {
            errorText = "matrix " + name + " does not fit the dimension";
            return false;
        }
        if (fa >= 0)
            faImages[size_t(d)] = static_cast<const float*>(data);
        else if (index >= 0)
            dirIndexImages[size_t(d)] = static_cast<const int16_t*>(data);
        else {
            dirImages.resize(faImages.size(), nullptr);
            dirImages[size_t(d)] = static_cast<const float*>(data);
        }
    }
    if (faImages.empty() || std::find(faImages.begin(), faImages.end(), nullptr) != faImages.end()) {
        errorText = "No image data found";
        return false;
    }
    fibreCount = uint8_t(faImages.size());
    // dirImages was last sized when its latest matrix was read; padding it gives each fibre a
    // slot, null where there is none.
    if (!dirImages.empty())
        dirImages.resize(faImages.size(), nullptr);
    indexImages.clear();
    for (size_t i = 0; i < faImages.size(); ++i)
        indexImages.push_back({faImages.size() == 1 ? "fa0" : "qa" + std::to_string(i), geometry, faImages[i]});
    indexImages.push_back({"color", VolumeGeometry(), nullptr});
    // Fibre images plus the empty color entry: three fibres give 4.
    leadingCount = uint32_t(indexImages.size());
    for (size_t i = 0; i < r->GetMatrixCount(); ++i) {
        const std::string name = r->GetMatrixName(i);
        if (name == "dimension" || name == "voxel_size" || name == "R2" || name.compare(0, 7, "subject") == 0 ||
            std::max({FibreOf(name, "fa"), FibreOf(name, "index"), FibreOf(name, "dir")}) >= 0)
            continue;
        const MatMatrix& m = *r->matrices[i];
        // The lookup below goes by name, so of matrices sharing a name just the one the name index
        // holds is listed.
        if (m.ElementCount() != voxels || r->nameIndex[name] != i)
            continue;
        const float* values = static_cast<const float*>(r->FindMatrixAs(name, rows, cols, MatFloat));
        if (values)
            indexImages.push_back({name, geometry, values});
    }
    indexTable.clear();
    indexTable.push_back({faImages.size() == 1 ? "fa" : "qa", faImages, dirIndexImages});
    reader = std::move(r);
    // A file that yields no subject database still loads.
    auto db = std::make_unique<SubjectDatabase>();
    if (db->LoadFromFibVolume(*this))
        subjectDatabase = std::move(db);
    return true;
}

}  // namespace tractkit
