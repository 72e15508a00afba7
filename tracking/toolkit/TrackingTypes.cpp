#include "TrackingTypes.h"

#include "MatFile.h"

namespace tractkit {

FibVolume::FibVolume() = default;
FibVolume::~FibVolume() = default;

}  // namespace tractkit
