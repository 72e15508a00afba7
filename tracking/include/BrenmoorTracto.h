#pragma once
// The exported entry points of the fibre-tracking library (libBrenmoorTractoLib64*.so), as a caller
// binds them with dlsym.
//
//   int TrackFibers(void* reserved0, void* reserved1, TrackingContext** contextOut,
//                   uint32_t* progressCounter, TractList** tractListOut, int argc, char** argv);
//   void destroy_tracking_context(TrackingContext* context);
//   void cancel_track_fibers(void);
//   void TakeHostFatalEnd(const SHostFatalEnd* host);   (varnel/VarnelLog.h)
//
// TrackFibers parses argv from entry 1 on ("--name=value" or "--name value"), loads the ".fib" volume
// of --source, traces on --thread_count threads and returns 1 when the tract list holds at least one
// tract, else 0. While it runs, the workers add the tracts of every hand-over to *progressCounter
// (atomic adds; may be null). On the paths that reach the end of tracking, *tractListOut receives the
// tract list inside the new tracking context and *contextOut (when not null) the context, which the
// caller later hands to destroy_tracking_context; the list stays valid and unchanged until then.
// cancel_track_fibers asks every running TrackFibers call to finish after the tracts in hand.
// TakeHostFatalEnd, called by the host right after loading, hands the library the host's fatal
// end: a fatal error of the library (a processor below the build's level, memory that runs out)
// then also reaches the host's fatal message, and the process ends as the host ends it.
#include <cstdint>
#include <vector>

class TrackingContext;

/// Tracts in voxel coordinates of the volume: x, y, z per point, at least two points each.
using TractList = std::vector<std::vector<float>>;

/// The same list as plain records (libstdc++ layout): first, one past last, end of storage.
struct TractRecordView {
    float* first;
    float* last;
    float* storageEnd;
};
struct TractListView {
    TractRecordView* first;
    TractRecordView* last;
    TractRecordView* storageEnd;
};
static_assert(sizeof(TractList) == sizeof(TractListView) && sizeof(std::vector<float>) == sizeof(TractRecordView));

extern "C" {
using TrackFibersFunction = int (*)(void* reserved0, void* reserved1, TrackingContext** contextOut,
                                   uint32_t* progressCounter, TractList** tractListOut, int argc, char** argv);
using DestroyTrackingContextFunction = void (*)(TrackingContext* context);
using CancelTrackFibersFunction = void (*)();
}
