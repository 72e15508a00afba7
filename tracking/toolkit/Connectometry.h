// Connectometry: a database of per-subject values sampled along the fibre directions of a common
// template, mappings that mark where a value stands above or below its comparison group (or follows
// a trend), tractography along those mappings and the false discovery rate of the tracts found.
#pragma once

#include "io/MatReader.h"
#include "TrackingTypes.h"
#include "TractSet.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tractkit {

/// One z-plane of a subject's values.
struct SliceImage {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<float> values;
};

/// Greater and lesser mappings of a database: per fibre slot an image and a direction-index image,
/// shaped like a fibre volume's anisotropy and direction-index lists.
class ConnectometryMapping {
public:
    std::vector<std::vector<float>> greaterImages;
    std::vector<std::vector<float>> lesserImages;
    std::vector<std::vector<int16_t>> greaterDirIndex;
    std::vector<std::vector<int16_t>> lesserDirIndex;
    std::vector<const float*> greaterImagePtrs;
    std::vector<const float*> lesserImagePtrs;
    std::vector<const int16_t*> greaterDirIndexPtrs;
    std::vector<const int16_t*> lesserDirIndexPtrs;

    /// Per fibre slot of the volume an image of its voxel count, all 0.
    void Allocate(const FibVolume& volume);
    /// Registers "greater mapping" and "lesser mapping" in the volume's index table (replacing the
    /// lists of entries of those names), so that FibVolume::SelectIndex can pick them.
    void PublishToFibVolume(FibVolume& volume) const;
};

/// What one tracking run on a mapping asks of the fibre tracker.
struct MappingTrackingRequest {
    const DirectionField* field = nullptr;
    std::vector<VoxelPoint> startPoints;  ///< added as one start region
    float stepSize = 1;                   ///< mm
    float smoothing = 0;
    uint32_t minLength = 6;   ///< coordinates, three per point
    uint32_t maxLength = 6;   ///< coordinates
    uint8_t countFibres = 1;  ///< the count is a number of tracts to produce
    uint8_t voxelwise = 1;
    uint8_t interpolation = 0;
    uint8_t method = 0;
    uint8_t initialDirection = 2;
    uint32_t threads = 1;
    uint32_t count = 0;
};

/// Runs one tracking request and fills the list with the tracts found (waiting for the end).
using MappingTracker = std::function<void(const MappingTrackingRequest&, TractList&)>;

/// Counts tracts by their step count (points - 1); longer tracts than the histogram holds count in
/// its last bin.
void CountTractLengths(const TractList& tracts, std::vector<int32_t>& histogram);
/// Counts divided by their sum; all 0 when the histogram holds no count.
void NormalizeLengthHistogram(const std::vector<int32_t>& histogram, std::vector<float>& out);
/// Entry k becomes the probability of at least k steps.
void ToTailDistribution(std::vector<float>& values);

/// The tracking library's subject database (its data and the reading of a database inside a fibre
/// file: AttachFibVolume, LoadFromFibVolume) with the toolkit's building, saving and analysis.
class SubjectDatabase : public ::SubjectDatabase {
public:
    /// A database whose mapping tractography runs the tracking library's fibre tracker.
    SubjectDatabase();

    /// Runs the tracking of the mapping operations (the tracking library's fibre tracker).
    MappingTracker tracker;

    // Building and access.
    bool CheckOdfVertices(MatReader& reader);
    bool ReadSubjectOdfValues(MatReader& reader, std::vector<float>& values);
    bool LoadIndividualValues(const std::string& file, std::vector<float>& values);
    bool BuildFromSubjectFiles(const std::vector<std::string>& files, const std::vector<std::string>& names);
    /// One value per subject, or nothing outside the mask or for a slot beyond the fibre count.
    void GetSubjectValues(uint32_t voxel, uint32_t slot, std::vector<float>& out) const;
    void GetSubjectSlice(uint32_t subject, uint32_t z, SliceImage& image) const;
    /// Writes the template's matrices (without the subjects of an earlier database), then the
    /// subjects, "subject_names" and "R2", gzip-compressed. False when the file was not written.
    bool SaveToFile(const std::string& name);

    // Mappings.
    bool ComputeIndividualMapping(const std::string& file, ConnectometryMapping& mapping);
    void ComputeLeaveOneOutMapping(uint32_t subject, ConnectometryMapping& mapping) const;
    /// False (and an empty mapping) for a sigma that is not positive, or an order that is not one
    /// entry per subject.
    bool ComputeTrendMapping(float sigma, const std::vector<uint32_t>& order, ConnectometryMapping& mapping) const;
    double ComputeTrendSigma(const std::vector<float>& covariate) const;
    bool ComputeCovariateTrendMapping(const std::vector<float>& covariate, ConnectometryMapping& mapping) const;

    // Tractography on mappings.
    /// A direction field over the template whose anisotropy and direction lists are the mapping's.
    void MakeMappingField(DirectionField& field, float threshold) const;
    /// False when no tracker is set.
    bool TrackMapping(const DirectionField& field, TractList& tracts) const;
    void TrackAndCountLengths(const DirectionField& field, std::vector<int32_t>& histogram) const;
    void BuildIndividualNullDistributions(float threshold, const std::vector<std::string>& files,
                                          std::vector<float>& greater, std::vector<float>& lesser);
    void BuildLeaveOneOutNullDistributions(float threshold, std::vector<float>& greater,
                                           std::vector<float>& lesser) const;
    void BuildPermutationNullDistributions(float sigma, float threshold, std::vector<int32_t>& greater,
                                           std::vector<int32_t>& lesser, uint32_t& iterations) const;
    void TrackLesserMappingWithFdr(float threshold, const ConnectometryMapping& mapping, TractList& tracts,
                                   std::vector<float>& rates) const;

private:
    template <typename Entry>
    void Walk(ConnectometryMapping& mapping, Entry entry) const;
    /// Tracks the greater and lesser lists of `count` mappings made one by one (a make that fails
    /// ends it with the outputs untouched) and normalises the two length histograms into them.
    void TrackNullMappings(float threshold, uint32_t count,
                           const std::function<bool(uint32_t, ConnectometryMapping&)>& make,
                           std::vector<float>& greater, std::vector<float>& lesser) const;
};

}  // namespace tractkit
