#pragma once
// A fibre-orientation volume (".fib"): per-voxel anisotropy and direction of up to ten fibre
// populations, their direction table, ODFs, scalar index images and optional subject data.
#include "io/MatReader.h"
#include "io/VolumeGeometry.h"

#include <array>
#include <memory>
#include <string>
#include <vector>

class FibVolume;

/// Threshold estimate of a scalar image (between-class variance over a 256-bin histogram).
float OtsuThreshold(const float* values, u64 count);

/// One scalar image of a volume: a view of matrix data, never a copy.
struct IndexImage {
    std::string name;
    const float* begin = nullptr;
    const float* end = nullptr;
    u32 count = 0;
    VolumeGeometry geometry;
    u8 zeroInsideMask = 0;  ///< some voxel holds 0 here while FA0 does not
    float maximum = 0.0f;
    float minimum = 0.0f;
    std::vector<u32> buffer;  ///< filled only by the tract analysis toolkit
    VolumeGeometry bufferGeometry;

    void ComputeValueRange();
};

/// The orientation distribution functions of a volume and which voxel holds which.
class OdfStore {
public:
    const float* single = nullptr;  ///< the "odfs" block
    u32 singleCount = 0;
    std::vector<u32> rowIndex;  ///< per voxel: 1-based row of the single block, 0 for none
    VolumeGeometry rowGeometry;
    std::vector<const float*> blocks;  ///< per block number, null where absent
    std::vector<u32> blockCounts;
    std::vector<u32> voxelBlock;    ///< per voxel: block number
    std::vector<u32> voxelOffset;   ///< per voxel: first value of its ODF in that block
    VolumeGeometry mapGeometry;
    std::vector<u8> hasOdf;         ///< per voxel: an ODF of the blocks was handed to it
    u32 halfCount = 0;

    void SetBlock(u32 number, const float* data, u32 count);
    /// Hands the single block's rows and the ODFs of the blocks, in block and row order, to the
    /// voxels whose FA0 is not 0, in voxel order (an all-zero ODF goes to the next voxel whatever
    /// its anisotropy).
    void BuildVoxelIndex(const VolumeGeometry& geometry, const std::vector<const float*>& fa, u32 half);
    /// The ODF (half count values) that the blocks give a voxel, or null when it has none.
    const float* Odf(u32 voxel) const;
};

/// Fibre directions, anisotropies and the further per-fibre indices of a volume.
class FiberDirections {
public:
    std::vector<const float*> dirImages;   ///< empty without "dir" matrices
    std::vector<const i16*> indexImages;   ///< positions in the direction table
    std::vector<std::vector<i16>> zeroIndexBuffers;
    OdfStore odf;
    std::vector<std::string> indexNames;
    std::vector<std::vector<const float*>> nameImages;
    std::vector<std::vector<const i16*>> nameIndices;
    std::vector<const float*> faImages;  ///< the anisotropy images that tracking reads
    VolumeGeometry geometry;
    std::vector<std::array<float, 3>> directions;
    std::vector<std::array<u16, 3>> faces;
    u32 fibreCount = 0;
    u32 halfCount = 0;
    std::string error;

    bool Load(MatReader& reader);
    void SetFiberCount(u32 d);

private:
    bool Validate();

    // Element counts beside the pointers, for the checks against the grid.
    std::vector<u64> m_faCounts, m_indexCounts, m_dirCounts;
    std::vector<std::vector<u64>> m_nameCounts;
};

/// Connectometry data of a volume: for each subject one value per fibre slot and mask voxel of the
/// template, in slot-major order (slot f, mask position m at f x M + m, M the mask voxel count).
/// The analysis toolkit builds, saves and analyses it; here it is read from the volume's file.
class SubjectDatabase {
public:
    std::string errorText;
    FibVolume* fibVolume = nullptr;  ///< the template, not owned
    VolumeGeometry geometry;
    u32 fibreCount = 0;
    std::vector<const i16*> dirIndexImages;
    std::vector<const float*> faImages;
    std::vector<u32> maskIndex;   ///< per voxel: its position in maskVoxels (0 outside the mask)
    std::vector<u32> maskVoxels;  ///< voxels whose FA0 is not 0, ascending
    std::vector<std::array<float, 3>> odfVertices;
    u32 halfVertexCount = 0;
    float faThreshold = 0.0f;
    std::vector<std::string> subjectNames;
    u32 subjectCount = 0;
    std::vector<std::vector<float>> ownedSubjectData;  ///< values of a database built from subject files
    std::vector<const float*> subjectData;             ///< per subject: into ownedSubjectData or the file
    std::vector<float> r2Values;

    SubjectDatabase();
    ~SubjectDatabase();
    /// Takes the template's grid, fibre slots, mask, threshold (0.6 x the Otsu threshold of FA0) and
    /// direction table.
    void AttachFibVolume(FibVolume& volume);
    /// Attaches, then points the subject data at the matrices "subject0", "subject1", ... up to the
    /// first missing one, with the names of "subject_names" (a line each) and the values of "R2".
    /// False (with the error text set for a matrix too small for the template) when there is no
    /// usable subject.
    bool LoadFromFibVolume(FibVolume& volume);
};

class FibVolume {
public:
    std::string error;
    MatReader reader;
    FiberDirections fib;
    VolumeGeometry geometry;
    float voxelSize[3] = {1.0f, 1.0f, 1.0f};
    std::vector<float> transform;  ///< empty, or 4 x 4 in row order (voxel to world)
    u32 voxelCount = 0;
    std::vector<IndexImage> indexImages;
    u32 baseEntryCount = 0;
    std::unique_ptr<SubjectDatabase> subjects;
    /// Why the file's subject data were left out (the volume loads without them); empty otherwise.
    std::string subjectError;

    FibVolume();
    ~FibVolume();

    bool LoadFromFile(const std::string& path);
    bool LoadFib(const std::string& path);
    bool SelectIndex(const std::string& name);

    const float* Fa0() const { return fib.faImages.empty() ? nullptr : fib.faImages[0]; }
};
