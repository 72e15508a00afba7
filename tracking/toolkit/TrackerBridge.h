// The tracking library's fibre tracker behind the toolkit's mapping tractography.
#pragma once

#include "Connectometry.h"

namespace tractkit {

/// Runs each request with the tracking library's FiberTracker: the field and the start points are
/// handed over as they are, the run waits for its workers, and the tracts come back in the list.
MappingTracker FiberTrackerHook();

}  // namespace tractkit
