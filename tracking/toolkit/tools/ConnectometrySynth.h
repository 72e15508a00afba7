// A synthetic connectometry data set: a template fibre file and one gzip-compressed file per
// subject, with a trend planted along a tube of the template.
//
// The template is 16 × 10 × 6 voxels of 2 mm. Inside the box x 1-14, y 1-8, z 1-4, fibre slot 0 runs
// along x (anisotropy 0.6) and, where y is even, slot 1 along y (0.3). The 12 ODF vertices are the
// axes and the face diagonals, each with its opposite; an ODF holds the first six. Every subject's
// ODF has about 1 along x and 0.2 elsewhere, with noise; in the tube y 4-5, z 2-3 the x value grows
// by `trendStep` per subject, so the covariate 20 + 5 × subject rises with it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tractkit {

struct ConnectometrySet {
    std::string templateFile;
    std::vector<std::string> subjectFiles;
    std::vector<std::string> subjectNames;
    std::vector<float> covariate;
};

/// Writes the set into dir (which must exist); false when a file could not be written.
bool WriteConnectometrySet(const std::string& dir, uint32_t subjects, float trendStep, uint32_t randomStart,
                           ConnectometrySet& out);

/// Whether voxel (x, y, z) of the template lies in the planted tube.
inline bool InTrendTube(int x, int y, int z) { return x >= 1 && x <= 14 && y >= 4 && y <= 5 && z >= 2 && z <= 3; }

}  // namespace tractkit
