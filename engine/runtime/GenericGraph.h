#pragma once
// The system's scrolling line graph, its data half: a set of series, each a ring of the latest
// samples of one measure with running statistics (last value, minimum, maximum, sum, count).
// Samples arrive from a worker thread while the render thread draws, so every operation runs
// under the graph's lock. The window draws a graph's series as line strips (the drawing half
// lives with the window, which reads the series under Lock()).
#include "varnel/VarnelTypes.h"

#include <cfloat>
#include <mutex>
#include <vector>

/// How a caller describes a series and later hands in its samples, one per series in order.
struct SGraphSeriesDesc {
    union {
        f32 f;
        i32 i;
        u32 u;
    } value;       ///< the sample AddSample takes, by valueType
    f32 colour[4]; ///< line colour, RGBA 0..1
    u16 capacity;  ///< samples the ring keeps
    i32 valueType; ///< 0 float, 1 int32, 2 uint32
};

/// One series of a graph.
struct SGraphSeries {
    std::vector<f32> ring;    ///< the samples as floats
    u16 writeIndex = 0;       ///< slot of the next sample (the oldest once the ring is full)
    u16 capacity = 0;         ///< from the descriptor
    i32 valueType = 0;        ///< from the descriptor
    f32 colour[4] = {};       ///< from the descriptor
    f32 min = FLT_MAX;        ///< smallest sample since creation
    f32 max = -FLT_MAX;       ///< largest sample since creation
    f32 lastValue = 0.0f;     ///< the newest sample
    f64 sum = 0.0;            ///< sum of all samples
    u64 count = 0;            ///< samples since creation

    f64 Average() const { return count ? sum / f64(count) : 0.0; }
};

class CGenericGraph {
public:
    CGenericGraph() = default;
    virtual ~CGenericGraph() = default;
    CGenericGraph(const CGenericGraph&) = delete;
    CGenericGraph& operator=(const CGenericGraph&) = delete;

    /// Appends `n` series made from descs[0 .. n - 1] (a zero capacity makes an empty ring).
    void CreateSeries(u32 n, const SGraphSeriesDesc* descs);
    /// Appends descs[i].value to series i for every series (a series whose descriptor has an
    /// unknown value type is skipped).
    void AddSample(const SGraphSeriesDesc* descs);

    /// A copy of series `i`'s statistics (without its ring); a default series when there is none.
    SGraphSeries Statistics(u32 i);
    u32 SeriesCount();

    /// The lock and the series, for the drawing half.
    std::mutex& Lock() { return lock; }
    std::vector<SGraphSeries>& Series() { return series; }
    /// Set by CreateSeries and AddSample; the drawing half clears it when it rebuilt its vertices.
    bool dirty = true;

private:
    std::mutex lock;
    std::vector<SGraphSeries> series;
};
