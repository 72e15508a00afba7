/*
 * Turns a mapping request into one run of the fibre tracker: the field and settings go in, the
 * start points become the seed region, and the tracts come back through a temporary context.
 */
#include "TrackerBridge.h"

#include "tracker/FiberTracker.h"

namespace tractkit {

MappingTracker FiberTrackerHook() {
    return [](const MappingTrackingRequest& r, TractList& out) {
        out.clear();
        // The list is already empty here, so such a request returns no tracts.
        if (!r.field || r.startPoints.empty())
            return;
        // A copy, so that limiting the fibre count and computing the geometry leave the caller's
        // field as it was.
        DirectionField field = *r.field;
        // The tracker reads every slot up to the fibre count.
        field.fibreCount = uint8_t(std::min<size_t>(field.faImages.size(), field.fibreCount));
        field.geometry.Compute();

        FiberTracker tracker(nullptr);
        tracker.parameters.stepSize = r.stepSize;
        tracker.parameters.smoothing = r.smoothing;
        tracker.parameters.minLength = r.minLength;
        tracker.parameters.maxLength = r.maxLength;
        tracker.countTracts = r.countFibres;
        tracker.voxelwise = r.voxelwise;
        tracker.interpolation = r.interpolation;
        tracker.method = r.method;
        tracker.initialDirection = r.initialDirection;
        tracker.AddRegion(field.geometry, r.startPoints, RegionSeed);
        tracker.Run(field, int32_t(r.threads), r.count, true);
        TrackingContext taken(nullptr, field.geometry, field.voxelSize);
        tracker.HandOverTracts(taken);
        out.swap(taken.tracts);
    };
}

}  // namespace tractkit
