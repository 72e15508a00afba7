#pragma once
// Where the voxels of a grid lie in world coordinates (millimetres, x to the right, y to the front,
// z up: the world of NIfTI affines and of track files' voxel-to-RAS matrices), and which way the
// axes of an image run in that world. Matrices are 4 x 4 in row order.
//
// A fibre volume with a transform places its voxel (x, y, z) at transform . (x, y, z, 1). One
// without places it in the library's own frame: x to the left, y to the back, z up (the voxel
// order "LPS" of its track files), with voxel (width - 1, height - 1, 0) at the origin, which is
// where the images it has always written (planes reversed, positive diagonal) put it.
#include "io/NiftiImageFile.h"
#include "io/VolumeGeometry.h"

#include <string>
#include <vector>

/// Which world axis each voxel axis of an affine follows (0 x, 1 y, 2 z) and in which sense (+1 or
/// -1), as nibabel's io_orientation finds it: the closest rotation of the affine, each voxel axis
/// taking the largest remaining world component in turn.
struct AxisOrientation {
    int axis[3] = {0, 1, 2};
    int sign[3] = {1, 1, 1};
    bool operator==(const AxisOrientation& o) const;
};

/// False when the affine's 3 x 3 part is singular (or not finite): its axes give no directions.
bool OrientationOf(const float affine[16], AxisOrientation& out);
/// The letters of the directions the voxel axes point to ("LPS", "RAS", ...).
std::string AxisCodes(const AxisOrientation& o);
/// The orientation that a track file's voxel order names (three of R/L, A/P, S/I, any case);
/// false for anything else.
bool OrientationFromCodes(const char* codes, AxisOrientation& out);

/// The library's own frame of a grid (see above).
void DefaultVoxelFrame(const VolumeGeometry& geometry, const float voxelSize[3], float out[16]);
/// True when `transform` holds 16 values whose matrix can be inverted.
bool UsableTransform(const std::vector<float>& transform);
/// The volume's transform when it is usable, else the library's own frame. Returns whether the
/// transform was taken.
bool VoxelFrameOf(const VolumeGeometry& geometry, const float voxelSize[3], const std::vector<float>& transform,
                  float out[16]);

/// The voxel-to-world rows (3 x 4) of an image written on a grid `scale` times finer than the
/// fibre volume's (image voxel r lies at fibre voxel r / scale), whose file holds each z-plane
/// reversed in x and y when `reversedPlanes` is set: what places every stored voxel at the world
/// position of `frame` that the library means for it.
void ImageFileAffine(const float frame[16], int scale, bool reversedPlanes, const VolumeGeometry& image,
                     float out[12]);

/// The affine that nibabel gives the image of a file's header (`get_best_affine`): the sform when
/// its code is set, else the quaternion qform when its code is set, else Analyze's convention (x to
/// the left, always for a header without NIfTI magic) placed by the header's origin field as SPM
/// reads it. False when the form chosen gives its axes no directions (a singular or broken matrix).
bool BestImageAffine(const NiftiImageFile& file, float out[16]);
/// Analyze's convention for a grid and its voxel sizes, as nibabel's Spm2AnalyzeHeader makes it: x
/// reversed, voxel `origin` - 1 (the field counts from 1) at the world's origin when the origin is
/// set and every coordinate lies between -size and twice the size (both excluded), else the grid
/// centred on the world's origin. `origin` may be null (not set).
void AnalyzeBaseAffine(const i32 dims[3], const float zooms[3], const i16* origin, float out[16]);

/// How the voxel axes of an image whose axes follow `from` are turned to follow `to`: axis t of the
/// turned grid is image axis `source[t]`, reversed when `reversed[t]`. The anatomy is the same; the
/// voxels are only numbered along other axes.
struct AxisTurn {
    int source[3] = {0, 1, 2};
    bool reversed[3] = {false, false, false};

    /// The turned grid of an image grid.
    VolumeGeometry TurnedGeometry(const VolumeGeometry& image) const;
    /// The turned voxel of image voxel `at` of a grid of `size`.
    void TurnedVoxel(const i64 at[3], const i64 size[3], i64 out[3]) const;
    /// The affine (4 x 4, row order) from turned voxel coordinates to the image's own.
    void TurnedToImage(const VolumeGeometry& image, float out[16]) const;
};
AxisTurn TurnBetween(const AxisOrientation& from, const AxisOrientation& to);
