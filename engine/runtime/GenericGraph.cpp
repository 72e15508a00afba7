/*
 * Collects samples into per-series rings and running statistics, under one lock shared with
 * whoever reads the series. CreateSeries fixes the order of the series, and AddSample then expects
 * a descriptor array at least as long, in that same order.
 */
#include "runtime/GenericGraph.h"

#include <algorithm>

void CGenericGraph::CreateSeries(u32 n, const SGraphSeriesDesc* descs) {
    std::lock_guard<std::mutex> guard(lock);
    for (u32 k = 0; k < n; ++k) {
        SGraphSeries s;
        s.capacity = descs[k].capacity;
        s.valueType = descs[k].valueType;
        std::copy(descs[k].colour, descs[k].colour + 4, s.colour);
        s.ring.assign(s.capacity, 0.0f);
        series.push_back(std::move(s));
    }
    dirty = true;
}

void CGenericGraph::AddSample(const SGraphSeriesDesc* descs) {
    std::lock_guard<std::mutex> guard(lock);
    for (size_t k = 0; k < series.size(); ++k) {
        SGraphSeries& s = series[k];
        f32 v;
        // The type comes from the descriptor passed now, not the one stored at creation; an
        // unknown type leaves the series untouched.
        switch (descs[k].valueType) {
            case 0: v = descs[k].value.f; break;
            case 1: v = f32(descs[k].value.i); break;
            case 2: v = f32(descs[k].value.u); break;
            default: continue;
        }
        if (s.capacity) {
            s.ring[s.writeIndex] = v;
            // With capacity 3 the slots run 0, 1, 2, 0, so a full ring overwrites its oldest
            // sample.
            s.writeIndex = u16(s.writeIndex + 1 == s.capacity ? 0 : s.writeIndex + 1);
        }
        s.lastValue = v;
        s.max = std::max(s.max, v);
        s.min = std::min(s.min, v);
        s.sum += v;
        s.count += 1;
    }
    dirty = true;
}

SGraphSeries CGenericGraph::Statistics(u32 i) {
    std::lock_guard<std::mutex> guard(lock);
    if (i >= series.size()) return SGraphSeries{};
    SGraphSeries copy = series[i];
    copy.ring.clear();
    return copy;
}

u32 CGenericGraph::SeriesCount() {
    std::lock_guard<std::mutex> guard(lock);
    return u32(series.size());
}
