#pragma once
// A synthetic fibre-orientation volume (".fib") of a brain-shaped head: callosal arcs, association,
// projection, thalamic and optic bundles in both hemispheres, on a grid in the frame of the synthetic brain
// data set (x left to right, y back to front, z up, millimetres).
//
// Bundle voxels carry up to three fibre populations ("fa0".."fa2", "index0".."index2" into
// "odf_vertices", a subdivided icosahedron), with the bundle anisotropy (default 3, above the network
// build's threshold of 1.5) falling off towards the bundle's edge; other brain voxels carry the
// background anisotropy (default 0.5) so that whole-brain start points cover the brain. The same
// options give the same file.
#include <string>

struct SyntheticFibOptions {
    double voxel = 2.0;       ///< mm per voxel, 1 to 8
    double qa = 3.0;          ///< anisotropy on a bundle's axis
    double background = 0.5;  ///< anisotropy of the other brain voxels
    double radius = 4.0;      ///< mm, a bundle's radius: more than 0, at most 20
    /// The grid's axes are those a network build's tract transform expects of a measured fibre volume
    /// (voxel x towards the left, y backwards, z up) instead of the data set's; with 1.5 mm voxels
    /// the tracts traced in it land on the synthetic brain's surfaces.
    bool engineFrame = false;
};

enum class FibSynthResult { Written, BadOptions, WriteFailed };

/// Writes the volume to `path` in the form its name asks for (".gz" gzip, ".bin" bzip2, else plain,
/// as the tracking library reads it). `message` receives a one-line summary when written, else the
/// reason.
FibSynthResult WriteSyntheticFib(const std::string& path, const SyntheticFibOptions& options, std::string& message);
