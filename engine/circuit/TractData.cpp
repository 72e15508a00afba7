#include "circuit/TractData.h"

#include "runtime/OutOfMemory.h"

#include <cstdlib>

STractData TractData = {};

void FreeTractViews(STractData* data) {
    free(const_cast<const f32**>(data->TractPoints));
    free(const_cast<u32*>(data->TractPointCounts));
    data->TractPoints = nullptr;
    data->TractPointCounts = nullptr;
    data->TractCount = 0;
}

void RefreshTractViews(STractData* data) {
    FreeTractViews(data);
    if (!data->Tracts) return;
    const size_t n = data->Tracts->size();
    auto* points = static_cast<const f32**>(AlignedZeroed(sizeof(const f32*) * n));
    auto* counts = static_cast<u32*>(AlignedZeroed(sizeof(u32) * n));
    for (size_t i = 0; i < n; ++i) {
        const std::vector<float>& t = (*data->Tracts)[i];
        points[i] = t.data();
        counts[i] = u32(t.size() / 3);
    }
    data->TractPoints = points;
    data->TractPointCounts = counts;
    data->TractCount = u32(n);
}
