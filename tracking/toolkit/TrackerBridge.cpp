#include "TrackerBridge.h"

#include "tracker/FiberTracker.h"
#include "tracker/TrackingContext.h"

namespace tractkit {

MappingTracker FiberTrackerHook() {
    return [](const MappingTrackingRequest& r, TractList& out) {
        out.clear();
        if (!r.field)
            return;
        const DirectionField& f = *r.field;
        ::DirectionField field;
        field.geometry = ::VolumeGeometry(f.geometry.width, f.geometry.height, f.geometry.depth);
        std::copy(f.voxelSize, f.voxelSize + 3, field.voxelSize);
        field.fibreCount = uint8_t(std::min<size_t>(f.faImages.size(), f.fibreCount));
        field.faImages = f.faImages;
        field.indexImages = f.dirIndexImages;
        field.dirImages = f.dirImages;
        for (size_t v = 0; v + 3 <= f.odfVertices.size(); v += 3)
            field.directions.push_back({f.odfVertices[v], f.odfVertices[v + 1], f.odfVertices[v + 2]});
        field.faThreshold = f.faThreshold;
        field.turningCosine = f.turningCosine;

        ::FiberTracker tracker(nullptr);
        tracker.parameters.stepSize = r.stepSize;
        tracker.parameters.smoothing = r.smoothing;
        tracker.parameters.minLength = r.minLength;
        tracker.parameters.maxLength = r.maxLength;
        tracker.countTracts = r.countFibres;
        tracker.voxelwise = r.voxelwise;
        tracker.interpolation = r.interpolation;
        tracker.method = r.method;
        tracker.initialDirection = r.initialDirection;
        std::vector<::VoxelPoint> points(r.startPoints.size());
        for (size_t i = 0; i < points.size(); ++i)
            points[i] = {r.startPoints[i].x, r.startPoints[i].y, r.startPoints[i].z};
        tracker.AddRegion(field.geometry, points, RegionSeed);
        if (points.empty())
            return;
        tracker.Run(field, int32_t(r.threads), r.count, true);
        ::TrackingContext taken(nullptr, field.geometry, field.voxelSize);
        tracker.HandOverTracts(taken);
        out.swap(taken.tracts);
    };
}

}  // namespace tractkit
