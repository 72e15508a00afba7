#pragma once
// The tracking entry: option table, processor check and the exported functions.
#include "../include/BrenmoorTracto.h"
#include "varnel/VarnelTypes.h"

#include <boost/program_options/options_description.hpp>

/// The builds of the library, each with the processor level it needs and the text it ends with.
enum class TractoBuild { Plain64, Sse4_64, Avx64, Avx2_64, Plain32, Sse4_32, Avx32, Avx2_32 };

struct CpuRequirement {
    u32 minimumLevel;
    const char* message;  ///< written without a line end
};

CpuRequirement CpuRequirementOf(TractoBuild build);
/// This build's flavour (chosen when the library is compiled).
TractoBuild ThisTractoBuild();

/// The option table of TrackFibers.
boost::program_options::options_description TrackFibersOptions();

struct SHostFatalEnd;

extern "C" {
__attribute__((visibility("default"))) int TrackFibers(void* reserved0, void* reserved1, TrackingContext** contextOut,
                                                       u32* progressCounter, TractList** tractListOut, int argc,
                                                       char** argv);
__attribute__((visibility("default"))) void destroy_tracking_context(TrackingContext* context);
__attribute__((visibility("default"))) void cancel_track_fibers();
/// Takes the loading host's fatal end (kTakeHostFatalEndEntry of the log): the library's fatal
/// errors are then shown and ended as the host's own.
__attribute__((visibility("default"))) void TakeHostFatalEnd(const SHostFatalEnd* host);
}
