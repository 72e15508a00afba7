#pragma once
// Traces one tract at a time: forward and backward from a start through the fibre field, then the
// length, region and end tests.
#include "tracker/Interpolation.h"
#include "volume/TrackingRegion.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

/// One region as a voxel grid.
class VoxelMask {
public:
    explicit VoxelMask(const VolumeGeometry& geometry);
    void Mark(i64 x, i64 y, i64 z);
    /// The position rounded to its voxel lies inside the grid and the region.
    bool Contains(const float position[3]) const;
    const VolumeGeometry& Geometry() const { return m_geometry; }

private:
    VolumeGeometry m_geometry;
    std::vector<u8> m_grid;  ///< byte of (x, y, z) at (x * height + y) * depth + z
};

/// The regions of a run.
struct TrackingRegionSet {
    std::vector<std::unique_ptr<VoxelMask>> roi;
    std::vector<std::unique_ptr<VoxelMask>> end;
    std::unique_ptr<VoxelMask> roa;
    std::vector<VoxelPoint> startPoints;

    /// The end test: each END mask must hold one of the two end points (see the tracer).
    bool AcceptsEnds(const float a[3], const float b[3]) const;
};

struct TrackingParameters {
    float stepSize = 1.0f;                      ///< millimetres
    float stepPerAxis[3] = {1.0f, 1.0f, 1.0f};  ///< step size over the voxel size of each axis
    float smoothing = 0.0f;
    u32 minLength = 6;  ///< in coordinate values, three per point
    u32 maxLength = 6;
};

/// The run's shared random generator; every draw is made holding `lock`.
class TrackingRandom {
public:
    std::mutex lock;
    /// Uniform in [0, 1): (float)x * 2^-32, drawn again while it rounds to 1.
    float Uniform();

private:
    std::mt19937 m_generator{0u};
};

enum TrackingMethod : u8 { MethodStreamline = 0, MethodRungeKutta = 1, MethodVoxel = 2 };
enum InitialDirection : u8 { InitialPrimary = 0, InitialRandom = 1, InitialAllDirections = 2 };

class TractTracer {
public:
    TractTracer(std::unique_ptr<basic_interpolation> interpolation, const DirectionField& field,
                const TrackingParameters& parameters, const TrackingRegionSet& regions);

    bool StartAt(u8 kind, const float position[3], TrackingRandom& random);
    bool Track(u8 method, bool filter);
    void StreamlineStep();
    void RungeKuttaStep();
    void VoxelStep();
    const float* OrientedPoints();

    u32 StartIndex() const { return m_start; }
    u32 EndIndex() const { return m_end; }
    float position[3] = {0.0f, 0.0f, 0.0f};
    float direction[3] = {0.0f, 0.0f, 0.0f};
    bool terminated = false;

private:
    void Step(u8 method);
    void Smooth();

    std::unique_ptr<basic_interpolation> m_interpolation;
    float m_next[3] = {0.0f, 0.0f, 0.0f};
    const DirectionField& m_field;
    const TrackingParameters& m_parameters;
    const TrackingRegionSet& m_regions;
    std::vector<float> m_points;
    std::vector<float> m_reversed;
    u32 m_start = 0;
    u32 m_end = 0;
    u32 m_fibreCursor = 0;
};
