/*
 * Carries out one tracking call from its command line and offers it through C entry points.
 * TrackFibers checks the processor, then RunTracking parses the options, loads the volume, sets up
 * a FiberTracker with its regions, runs it to the end and hands the tracts over in a
 * TrackingContext. That context belongs to the caller, who gives it back to
 * destroy_tracking_context. A shared counter lets cancel_track_fibers end a run from another
 * thread. Refused input is reported on standard output, unless silent, and returns 0.
 */
#include "tracker/TrackFibers.h"

#include "tracker/FiberTracker.h"
#include "varnel/CpuLevel.h"
#include "varnel/VarnelLog.h"
#include "volume/FibVolume.h"
#include "volume/TrackingRegion.h"

#include <boost/any.hpp>
#include <boost/exception/exception.hpp>
#include <boost/program_options.hpp>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <unistd.h>

namespace po = boost::program_options;

namespace {

// Bumped by cancel_track_fibers; a run ends when it differs from the value it started with.
std::atomic<u64> g_cancelGeneration{0};

// A tracer holds twice the maximum length in each of its two buffers: this bounds one tracer to
// 64 MiB whatever length and step the caller asks for.
constexpr u32 kMostLengthValues = u32(1) << 22;

constexpr const char* kSse3Message = "This version of Tallowin requires CPU with SSE3 instruction set (e.g. Intel(R) 'Core 2')!";
constexpr const char* kAvxMessage =
    "This version of Tallowin requires CPU with AVX instruction set (e.g. Intel(R) 'Sandy Bridge')!";
constexpr const char* kSse3Message32 =
    "This version of Tallowin requires CPU with SSE3 instruction set (e.g. Intel(R) 'Core 2', Pentium 4, Pentium M)!";

// One row serves twice: TrackFibersOptions declares an option from it, and RunTracking loads that
// option's file as a region of the given type. A new region option needs only a new row.
struct RegionOption {
    const char* name;
    u8 type;
    const char* help;
};

constexpr RegionOption kRegionOptions[] = {
    {"roi", RegionRoi, "file for ROI regions"},
    {"roi2", RegionRoi, "file for the second ROI regions"},
    {"roi3", RegionRoi, "file for the third ROI regions"},
    {"roi4", RegionRoi, "file for the forth ROI regions"},
    {"roi5", RegionRoi, "file for the fifth ROI regions"},
    {"roa", RegionRoa, "file for ROA regions"},
    {"roa2", RegionRoa, "file for ROA regions"},
    {"roa3", RegionRoa, "file for ROA regions"},
    {"roa4", RegionRoa, "file for ROA regions"},
    {"roa5", RegionRoa, "file for ROA regions"},
    {"end", RegionEnd, "file for ending regions"},
    {"end2", RegionEnd, "file for ending regions"},
    {"seed", RegionSeed, "file for seed regions"},
};

/// One log line on standard output, flushed, unless the run is silent.
class RunLog {
public:
    explicit RunLog(bool silent) : m_silent(silent) {}
    template <class... T>
    void operator()(const T&... parts) const {
        if (m_silent) return;
        (std::cout << ... << parts) << std::endl;
    }

private:
    bool m_silent;
};

/// trunc(length x 3 / step) as a 32-bit count of coordinate values, at least 6 when taken as unsigned.
u32 LengthValues(float length, float step) {
    // Three coordinates per point: length 500 at step 1 gives 1500 values, length 10 gives 30.
    double count = std::trunc(double(length) * 3.0 / double(step));
    if (std::isnan(count)) count = 0.0;
    // Converting a double outside the integer's range is undefined, so it is clamped first; a tiny
    // step can make the quotient huge or infinite.
    count = std::fmax(-2147483648.0, std::fmin(2147483647.0, count));
    // A negative count wraps to a large one: length -10 at step 1 becomes 4294967266. As a maximum
    // length that exceeds kMostLengthValues and is refused by RunTracking.
    const u32 values = u32(i32(count));
    return values <= 6 ? 6 : values;
}

// Returns 1 only when at least one tract was made. An early return of 0 leaves both output
// pointers untouched, but a run that finishes without tracts still hands over its context, so the
// caller must look at the pointer and not at the result to know whether there is something to
// destroy.
int RunTracking(TrackingContext** contextOut, u32* progressCounter, TractList** tractListOut, int argc, char** argv) {
    const po::options_description options = TrackFibersOptions();
    po::variables_map vm;
    // Entry 0 names the program; a caller may pass fewer entries, or none at all.
    std::vector<std::string> words;
    for (int i = 1; argv && i < argc; ++i)
        if (argv[i]) words.emplace_back(argv[i]);
    // Unknown options are passed over, so a caller may send a command line that also holds options
    // meant for others. A known option with a malformed value throws, and TrackFibers reports it.
    po::store(po::command_line_parser(words).options(options).allow_unregistered().run(), vm);
    po::notify(vm);

    const RunLog log(vm["silent"].as<int>() != 0);
    // This option has no default: when it is absent, the conversion throws boost::bad_any_cast,
    // which TrackFibers turns into a message and 0.
    const std::string source = vm["source"].as<std::string>();
    // Read before the volume is loaded, so that a cancel arriving during loading still ends the
    // run at the workers' first check. Reading it just before the run would lose that cancel.
    const u64 cancelStart = g_cancelGeneration.load();

    auto volume = std::make_unique<FibVolume>();
    log("loading ", source, "...");
    if (!volume->LoadFromFile(source)) {
        log("Open file ", source, " failed");
        log("msg:", volume->error);
        if (!volume->reader.GetErrorCause().empty()) log("msg:", volume->reader.GetErrorCause());
        return 0;
    }
    for (const std::string& note : volume->reader.GetNotes()) log("note: ", note);
    // Options without a default are present only when given, so they are tested with count before
    // their value is taken.
    if (vm.count("threshold_index")) {
        const std::string index = vm["threshold_index"].as<std::string>();
        log("setting index to ", index);
        if (!volume->SelectIndex(index)) {
            log("failed...cannot find the index");
            return 0;
        }
    }

    auto tracker = std::make_unique<FiberTracker>(progressCounter);
    const float stepOption = vm["step_size"].as<float>();
    // A negative step is a multiple of the voxel size along x: -0.5 with voxels of 2 gives a step
    // of 1.
    float step = stepOption < 0.0f ? std::fabs(stepOption) * volume->voxelSize[0] : stepOption;
    // Lengths are counted in steps: a step of 0 (or no number) would divide by zero.
    if (!(step != 0.0f) || !std::isfinite(step)) {
        log("Invalid step_size:", stepOption);
        return 0;
    }
    TrackingParameters& p = tracker->parameters;
    p.stepSize = step;
    p.smoothing = vm["smoothing"].as<float>();
    const float minLength = vm["min_length"].as<float>(), maxLength = vm["max_length"].as<float>();
    // Both lengths depend on the final step, so they are worked out only after it has been
    // resolved and checked.
    p.minLength = LengthValues(minLength, step);
    p.maxLength = LengthValues(maxLength, step);
    if (p.maxLength > kMostLengthValues) {
        log("Invalid max_length:", maxLength, " (more than ", kMostLengthValues / 3, " points at step_size ", step, ")");
        return 0;
    }
    tracker->method = u8(vm["method"].as<int>());
    tracker->initialDirection = u8(vm["initial_dir"].as<int>());
    tracker->interpolation = u8(vm["interpolation"].as<int>());
    // Other values have no tracing behind them: refused rather than run to no end.
    const struct {
        const char* name;
        u8 value;
    } choices[] = {{"method", tracker->method}, {"initial_dir", tracker->initialDirection}, {"interpolation", tracker->interpolation}};
    for (const auto& c : choices)
        if (c.value > 2) {
            log("Invalid ", c.name, "=", int(c.value));
            return 0;
        }
    tracker->voxelwise = vm["seed_plan"].as<int>() != 0 ? 1 : 0;
    u32 limit = 10000;
    tracker->countTracts = 1;
    if (vm.count("fiber_count")) limit = u32(vm["fiber_count"].as<int>());
    // Read after fiber_count, so seed_count wins when both are given; the limit then counts drawn
    // start points instead of tracts.
    if (vm.count("seed_count")) {
        limit = u32(vm["seed_count"].as<int>());
        tracker->countTracts = 0;
    }
    if (tracker->countTracts)
        log("fiber_count=", limit);
    else
        log("seed_count=", limit);
    const i32 threads = vm["thread_count"].as<int>();
    if (vm.count("start_point_limit")) {
        const double total = vm["start_point_limit"].as<double>();
        // Must follow the same rule as the worker count in FiberTracker::Run, or the total would
        // be divided by the wrong number.
        const u32 workers = tracker->initialDirection == InitialAllDirections ? 1u : u32(std::max(threads, 1));
        // A total of 1000 over 4 workers gives each 251. The bound of 1e18 keeps the conversion
        // within 64 bits. A cap of 0 would mean the tracker's default, so totals of zero or less,
        // and NaN, become 1.
        tracker->seedCap = total > 0.0 ? u64(std::fmin(total, 1e18) / workers) + 1 : 1;
    }

    // Regions load in table order, whatever their order on the command line, and the first file
    // that fails ends the call before any tracking.
    for (const RegionOption& r : kRegionOptions) {
        if (!vm.count(r.name)) continue;
        const std::string file = vm[r.name].as<std::string>();
        TrackingRegion region(volume->geometry, volume->voxelSize, r.name);
        if (!region.LoadFromFile(file, volume->transform)) {
            log("Invalid file format:", file);
            if (!region.GetErrorText().empty()) log("msg:", region.GetErrorText());
            return 0;
        }
        for (const std::string& note : region.GetNotes()) log("note: ", note);
        tracker->AddRegion(volume->geometry, region.points, r.type);
        log(r.name, "=", file);
    }
    if (!vm.count("seed")) {
        log("no seeding area assigned. perform whole brain tracking");
        const float* fa0 = volume->Fa0();
        std::vector<VoxelPoint> all;
        const VolumeGeometry& g = volume->geometry;
        // Counts along with the loops, x fastest, then y, then z, which is the order of the values
        // in the array; changing the loop order would pair values with the wrong voxels.
        u64 v = 0;
        for (i32 z = 0; z < g.depth; ++z)
            for (i32 y = 0; y < g.height; ++y)
                for (i32 x = 0; x < g.width; ++x, ++v)
                    if (fa0[v] > 0.0f) all.push_back({i16(x), i16(y), i16(z)});
        // If no voxel passes, the list stays empty and every worker ends at once, so the call
        // finishes with no tracts.
        tracker->AddRegion(g, all, RegionSeed);
    }

    // The context gets a plain pointer to the volume, which this function still owns; the volume
    // must outlive the run and is detached before it is freed.
    auto context = std::make_unique<TrackingContext>(volume.get(), volume->geometry, volume->voxelSize);
    DirectionField& field = *context->directionField;
    // Without the option the threshold comes from the data: 0.6 times the Otsu threshold of the
    // volume's values, so 0.1 would give 0.06.
    field.faThreshold = vm.count("fa_threshold")
                            ? vm["fa_threshold"].as<float>()
                            : float(0.6 * double(OtsuThreshold(volume->Fa0(), volume->voxelCount)));
    const float turningAngle = vm["turning_angle"].as<float>();
    // The factor turns degrees into radians; 60 degrees gives a cosine of about 0.5. A larger
    // angle, up to 180, gives a smaller cosine.
    field.turningCosine = std::cos(0.017453292f * turningAngle);

    log("turning_angle=", turningAngle);
    log("fa_threshold=", field.faThreshold);
    log("step_size=", step);
    log("smoothing=", p.smoothing);
    log("min_length=", minLength);
    log("max_length=", maxLength);
    log("tracking_method=", int(tracker->method));
    log("initial direction=", int(tracker->initialDirection));
    log("interpolation=", int(tracker->interpolation));
    log("voxelwise=", int(tracker->voxelwise));
    log("thread_count=", threads);
    log("start tracking.");

    // Has to come before Run, since the workers compare the counter from their first pass on.
    tracker->SetCancelSource(&g_cancelGeneration, cancelStart);
    // Waits for the workers, so the tracts are complete when handed over, and an exception kept
    // from a worker is thrown here.
    tracker->Run(field, threads, limit, true);
    tracker->HandOverTracts(*context);
    // The volume goes when this call returns: nothing may keep pointing into it.
    context->DetachVolume();
    // Taken while the context is surely alive: once it is released, it belongs to the caller.
    const bool any = !context->tracts.empty();
    TrackingContext* handed = context.get();
    // Points into the context, not to a list of its own: it ends with the context and must not be
    // freed separately. A caller who takes only this pointer has no handle for destroying the
    // context.
    if (tractListOut) *tractListOut = &handed->tracts;
    if (contextOut) *contextOut = handed;
    // A context that nobody received could never be destroyed.
    if (tractListOut || contextOut) context.release();
    log("finished tracking.");
    tracker.reset();
    volume.reset();
    if (any) return 1;
    log("No tract generated. Terminating...");
    return 0;
}

}  // namespace

// The lowest processor level a build runs on, with the message for a processor below it. The AVX
// builds share one message for 32 and 64 bits, while the others have one for each. The return
// after the switch answers for a value outside the enumeration.
CpuRequirement CpuRequirementOf(TractoBuild build) {
    switch (build) {
        case TractoBuild::Plain64:
        case TractoBuild::Sse4_64: return {5, kSse3Message};
        case TractoBuild::Avx64:
        case TractoBuild::Avx2_64:
        case TractoBuild::Avx32:
        case TractoBuild::Avx2_32: return {12, kAvxMessage};
        case TractoBuild::Plain32:
        case TractoBuild::Sse4_32: return {5, kSse3Message32};
    }
    return {5, kSse3Message};
}

// The macros are tested from the most demanding build down, so the higher one decides when several
// are defined. With none defined the build counts as the plain one.
TractoBuild ThisTractoBuild() {
#if defined(BRENMOOR_TRACTO_AVX2)
    return TractoBuild::Avx2_64;
#elif defined(BRENMOOR_TRACTO_AVX)
    return TractoBuild::Avx64;
#elif defined(BRENMOOR_TRACTO_SSE4)
    return TractoBuild::Sse4_64;
#else
    return TractoBuild::Plain64;
#endif
}

// Builds the table that RunTracking parses against. The types given here must match the as<...>
// calls there exactly, because a value stored as int and read as float throws rather than
// converts.
po::options_description TrackFibersOptions() {
    po::options_description d("fiber tracking options");
    auto add = d.add_options();
    add("help", "help message");
    add("silent", po::value<int>()->default_value(0), "silent (0:no, 1:yes)");
    add("action", po::value<std::string>(), "rec:diffusion reconstruction trk:fiber tracking");
    add("source", po::value<std::string>(), "assign the .fib file name");
    add("method", po::value<int>()->default_value(0), "tracking methods (0:streamline, 1:rk4)");
    add("initial_dir", po::value<int>()->default_value(0), "initial direction (0:primary, 1:random 2:all directions)");
    add("interpolation", po::value<int>()->default_value(0), "interpolation methods (0:trilinear, 1:gaussian radial)");
    add("seed_plan", po::value<int>()->default_value(0), "seeding methods (0:subvoxel, 1:voxelwise)");
    add("thread_count", po::value<int>()->default_value(1), "number of thread (default:1)");
    add("output", po::value<std::string>(), "output file name");
    add("export", po::value<std::string>(), "export additional information (e.g. --export=stat,tdi)");
    for (const RegionOption& r : kRegionOptions) add(r.name, po::value<std::string>(), r.help);
    add("threshold_index", po::value<std::string>(), "index for thresholding");
    add("step_size", po::value<float>()->default_value(1), "the step size in minimeter (default:1)");
    add("turning_angle", po::value<float>()->default_value(60), "the turning angle in degrees (default:60)");
    add("fa_threshold", po::value<float>(), "the fa threshold (default:0.03)");
    add("smoothing", po::value<float>()->default_value(0), "smoothing fiber tracts, from 0 to 1. (default:0)");
    add("min_length", po::value<float>()->default_value(10), "minimum fiber length in minimeter (default:10)");
    add("max_length", po::value<float>()->default_value(500), "maximum fiber length in minimeter (default:500)");
    add("fiber_count", po::value<int>(), "terminate tracking if fiber count is reached (default:10000)");
    add("seed_count", po::value<int>(), "terminate tracking if seeding count is reached  (default:10000)");
    add("start_point_limit", po::value<double>(),
        "give up after drawing this many start points in all (default:1000 x the count per thread)");
    return d;
}

// The C boundary: no exception may leave it, so each is turned into a line on standard output and
// a result of 0, except exhausted memory, which ends the process. The first two arguments are
// ignored. These lines appear even when the run is silent.
extern "C" int TrackFibers(void*, void*, TrackingContext** contextOut, u32* progressCounter, TractList** tractListOut,
                           int argc, char** argv) {
    const CpuRequirement need = CpuRequirementOf(ThisTractoBuild());
    // Checked before any tracking work, so that an unsuitable processor gets a message instead of
    // failing on an instruction it lacks.
    if (GetCpuLevel() < need.minimumLevel) {
        fputs(need.message, stderr);
        fflush(stderr);
        EndProcessAtOnceAfterLine(need.message, -1);  // on the engine's tracking thread: its other threads still run
    }
    // The order of the handlers matters: the Boost option and cast errors and bad_alloc also
    // derive from std::exception, so the general handler must come after them or it would take
    // them all.
    try {
        return RunTracking(contextOut, progressCounter, tractListOut, argc, argv);
    } catch (const po::error&) {
        std::cout << "program terminated due to boost exception:" << std::endl;
    } catch (const boost::bad_any_cast&) {
        std::cout << "program terminated due to boost exception:" << std::endl;
    } catch (const boost::exception&) {
        std::cout << "program terminated due to boost exception:" << std::endl;
    } catch (const std::bad_alloc& e) {
        // Out of memory is not bad input: the process ends as every other allocation failure
        // ends it (at once, since the caller's threads still run), after the library's line.
        std::cout << "program terminated due to exception:" << e.what() << std::endl;
        fputs("malloc() error!\n", stderr);
        fflush(nullptr);
        EndProcessAtOnceAfterLine("malloc() error!", -1);
    } catch (const std::exception& e) {
        std::cout << "program terminated due to exception:" << e.what() << std::endl;
    } catch (...) {
        std::cout << "program terminated due to unkown exception" << std::endl;
    }
    return 0;
}

// Frees the context inside the library that created it, together with the tract list handed out by
// TrackFibers. A null pointer does nothing.
extern "C" void destroy_tracking_context(TrackingContext* context) { delete context; }

// Ends every run that has already read the counter, including several at once. A call made before
// a run starts has no effect on it, and no flag needs resetting between runs.
extern "C" void cancel_track_fibers() { g_cancelGeneration.fetch_add(1); }

extern "C" void TakeHostFatalEnd(const SHostFatalEnd* host) { InstallHostFatalEnd(host); }
