// The fibre-tracking library, the tracking thread, the tract cache files and the release of the
// tract data.
#include "circuit/dsiTracking.h"

#include "circuit/TractEndpoints.h"
#include "circuit/TractMapping.h"

#include "anatomy/BrainModel.h"
#include "runtime/BasicThread.h"
#include "runtime/HomeFile.h"
#include "runtime/ModuleFatalEnd.h"
#include "runtime/OutOfMemory.h"

#include "varnel/CpuLevel.h"
#include "runtime/ProgressLine.h"
#include "runtime/RandomStreams.h"
#include "varnel/VarnelLog.h"

#include "platform/Module.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

// Traces white matter fibres with a library loaded at run time and gathers the tracts, joined by
// two cached lists, in the global TractData. BuildWhiteMatterTracts drives the whole: it frees the
// old data, has RunDsiFiberTracking bind the library and trace on a thread of its own, appends the
// cached tracts and passes the list on to be mapped. The library takes its settings as program
// arguments, so a command line is composed and then split into words. Binding must come before the
// thread starts, because the thread calls through the global entry points. FreeWhiteMatterTracts
// undoes a build and may be called when there is none.
SDsiSwitches dsiSwitches;

// ---- Command-line splitting ------------------------------------------------------------------

bool SplitCommandLine(const char* text, std::vector<std::string>* words, std::string* error) {
    // A three-state scan that builds one word at a time: blanks end a word only outside quotes,
    // and the quotes themselves are dropped. So --source='/data/my file' comes out as the single
    // word --source=/data/my file.
    enum { Between, InWord, InQuotes } state = Between;
    char quote = 0;
    std::string word;
    words->clear();
    for (const char* p = text; *p; ++p) {
        char c = *p;
        if (c == '\\') {
            // Kept unless a double quote follows; the next character then follows the rules.
            if (p[1] != '"') {
                if (state == Between) state = InWord;
                word += c;
                continue;
            }
            c = *++p;
        }
        if (state == InQuotes) {
            // The closing quote leaves the word open, so text right after it joins on: a'b c'd
            // gives the one word ab cd, and '' alone gives an empty word. The other kind of quote
            // is plain text in here.
            if (c == quote)
                state = InWord;
            else
                word += c;
            continue;
        }
        if (c == ' ' || c == '\t') {
            if (state == InWord) {
                words->push_back(word);
                word.clear();
                state = Between;
            }
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
            state = InQuotes;
            continue;
        }
        state = InWord;
        word += c;
    }
    // On this failure the words finished earlier stay in the list; the unclosed one is not added.
    if (state == InQuotes) {
        if (error) *error = "Starting quote has no ending quote.";
        return false;
    }
    // The last word has no blank behind it to end it.
    if (state == InWord) words->push_back(word);
    return true;
}

// ---- The library ------------------------------------------------------------------------------

namespace {

// Guards the override and the binding. A non-null libraryModule means that both entry points below
// are set too.
std::mutex libraryLock;
std::string libraryOverride;
void* libraryModule = nullptr;
TrackFibersFunction trackFibers = nullptr;
DestroyTrackingContextFunction destroyTrackingContext = nullptr;

}  // namespace

const char* TractographyLibraryName(u32 cpuLevel) {
    // Tested from the highest level down, so a level between two steps takes the lower build: 10
    // gives the SSE4 one, and anything under 8 the plain one.
    if (cpuLevel >= 13) return "BrenmoorTractoLib64_AVX2";
    if (cpuLevel == 12) return "BrenmoorTractoLib64_AVX";
    if (cpuLevel >= 8) return "BrenmoorTractoLib64_SSE4";
    return "BrenmoorTractoLib64";
}

void SetTractographyLibraryPath(const char* path) {
    std::lock_guard<std::mutex> guard(libraryLock);
    // Read only while nothing is bound yet, so a path set after a successful bind changes nothing.
    // Null brings back the choice by processor level.
    libraryOverride = path ? path : "";
}

bool BindTractographyLibrary() {
    std::lock_guard<std::mutex> guard(libraryLock);
    // Later calls end here. A failed bind leaves libraryModule null, so the next call tries again
    // from the start.
    if (libraryModule) return true;
    void* module = nullptr;
    if (!libraryOverride.empty()) {
        // A path that was set explicitly is the only one tried: no fallback to the named builds
        // follows if it fails to load.
        module = platform::LoadModule(libraryOverride);
    } else {
        const char* name = TractographyLibraryName(GetCpuLevel());
        module = platform::LoadModule(name);
        // A build with only the plain level has no per-level libraries: the plain build runs on
        // every processor the engine runs on.
        if (!module && strcmp(name, "BrenmoorTractoLib64") != 0) {
            LogMessage(LogWarning, 0, "No %s library; using the plain build of the tractography library.", name);
            module = platform::LoadModule("BrenmoorTractoLib64");
        }
    }
    if (!module) {
        LogMessage(LogFatal, 0, "Unable to load tractography library. Please ensure that BrenmoorTractoLib*.dll files are present!");
        return false;
    }
    auto* track = reinterpret_cast<TrackFibersFunction>(platform::FindSymbol(module, "TrackFibers"));
    auto* destroy = reinterpret_cast<DestroyTrackingContextFunction>(platform::FindSymbol(module, "destroy_tracking_context"));
    if (!destroy) {
        LogMessage(LogFatal, 0,
                   "Problem during loading of tractography library. Please ensure that BrenmoorTractoLib*.dll files are "
                   "not corrupted! [1]");
        return false;
    }
    if (!track) {
        LogMessage(LogFatal, 0,
                   "Problem during loading of tractography library. Please ensure that BrenmoorTractoLib*.dll files are "
                   "not corrupted! [2]");
        return false;
    }
    // Before the first call: a fatal error of the library is the user's to see, as the engine's.
    HandFatalEndToModule(module);
    // Published together, and only once both symbols were found, so a half-bound library is never
    // taken for a usable one.
    libraryModule = module;
    trackFibers = track;
    destroyTrackingContext = destroy;
    return true;
}

u32 TrackingThreadCount(const STractInputs& in) {
    // The library's threads share one generator of start points, so which tracts come out
    // depends on their timing: runs that must repeat trace on one thread.
    return InitialStateSourceReplaced() ? 1u : in.workers.count;
}

bool MakeTrackingCommandLine(const STractInputs& in, const char* source, u32 tractCount, std::string* line) {
    // The path goes in quotes, so that blanks in it do not split it; the quote is one the path
    // does not hold (a backslash before a double quote would be taken as an escape).
    char quote = 0;
    if (!strchr(source, '\''))
        quote = '\'';
    else if (!strchr(source, '"'))
        quote = '"';
    // A path that holds both kinds of quote cannot be written as one word and is refused.
    if (!quote) return false;
    // The path's length is added to a fixed allowance for the options, so a long path does not eat
    // into their room.
    std::vector<char> text(16384 + strlen(source));
    const int n = snprintf(text.data(), text.size(),
                           "trk --silent=1 --interpolation 1 --source=%c%s%c --initial_dir=0 --method=1 --fiber_count=%u "
                           "--smoothing=%.4f --fa_threshold=%.4f --turning_angle=%.4f --step_size=%.4f --min_length=%.3f "
                           "--max_length=%.3f --thread_count=%u",
                           quote, source, quote, tractCount, double(in.smoothing), double(in.faThreshold),
                           double(in.turningAngle), double(in.stepLength), double(in.minLength), double(in.maxLength),
                           TrackingThreadCount(in));
    // snprintf returns the length it needed, not the length it wrote: a result equal to the buffer
    // size already means that the last character was cut off.
    if (n < 0 || size_t(n) >= text.size()) return false;
    line->assign(text.data(), size_t(n));
    return true;
}

// ---- The tracking thread ------------------------------------------------------------------------

namespace {

/// What the tracking thread is given and hands back.
struct STrackingJob {
    // Where the run's arguments, context and tracts are kept; they outlive the job, which is a
    // local of RunDsiFiberTracking.
    STractData* Data;
    const STractInputs* Inputs;
    // Handed to the library by address and polled by the waiting thread during the run, hence the
    // atomic_ref at its reads.
    u32 Progress;
    u32 TractCount;
    // Carries the outcome of the run, since Run returns 0 on success and failure alike.
    u8 Succeeded;
    std::string SourcePath;
};

class CTrackingThread : public BasicThread {
public:
    explicit CTrackingThread(STrackingJob* job) : BasicThread(nullptr, false, ThreadCategoryOther, nullptr), job_(job) {
        SetName("DSI Tracking");
    }
    // Waits without limit, because the thread works on a job in its creator's stack frame. The job
    // is declared before the thread there, so it is destroyed after this has run.
    ~CTrackingThread() override { Stop(kThreadWaitInfinite); }

    i32 Run() override {
        STrackingJob& job = *job_;
        std::string line;
        std::vector<std::string> words;
        std::string error;
        if (!MakeTrackingCommandLine(*job.Inputs, job.SourcePath.c_str(), job.TractCount, &line) ||
            !SplitCommandLine(line.c_str(), &words, &error)) {
            LogMessage(LogError, 0, "The path of the DSI fiber data cannot be passed to the tractography library: %s",
                       job.SourcePath.c_str());
            return 0;
        }
        // The argument array is of writable char pointers, so every word gets its own buffer. The
        // buffers stay where they are when the vector grows, which keeps the pointers in argv
        // valid.
        std::vector<std::unique_ptr<char[]>> copies;
        std::vector<char*> argv;
        for (const std::string& w : words) {
            copies.push_back(std::make_unique<char[]>(w.size() + 1));
            memcpy(copies.back().get(), w.c_str(), w.size() + 1);
            argv.push_back(copies.back().get());
        }
        // Ends the array as a program's argv ends; the count passed to the library leaves this
        // entry out.
        argv.push_back(nullptr);
        TractList* tracts = nullptr;
        TrackingContext* context = nullptr;
        const int result = trackFibers(&job.Data->TrackingArg[0], &job.Data->TrackingArg[1], &context, &job.Progress, &tracts,
                                       int(words.size()), argv.data());
        // Stored whether or not the trace succeeded, so that FreeWhiteMatterTracts can release
        // what a failed run left behind.
        job.Data->Context = context;
        job.Data->Tracts = tracts;
        // The list is the library's and goes with its context; FreeWhiteMatterTracts must not
        // delete it.
        job.Data->OwnsTracts = 0;
        job.Succeeded = result != 0 && tracts;
        if (job.Succeeded)
            LogMessage(LogNormal, 0, "DSI Track: Tracked %u white matter axonal tracts     ",
                       std::min(job.Inputs->tractCount, std::atomic_ref<u32>(job.Progress).load()));
        return 0;
    }

private:
    STrackingJob* job_;
};

/// The source path as the library opens it: below the home directory when the engine has one.
std::string FibreSourcePath(const STractInputs& in) {
    const char* file = theBrainModel.dataFilePaths[FileDsiFibers];
    if (!in.homeDirectory.empty() && file[0] != '/') {
        // Trailing slashes are trimmed so that exactly one joins the parts: /data/home// and a.fib
        // give /data/home/a.fib. An absolute file path skips this and is used as it stands.
        std::string home = in.homeDirectory;
        while (!home.empty() && home.back() == '/') home.pop_back();
        return home + "/" + file;
    }
    return file;
}

}  // namespace

bool RunDsiFiberTracking(SSimulationBlock* block, u32 tractCount) {
    // The temporary inputs live until the call returns, and the thread that points at them has
    // ended by then.
    return RunDsiFiberTracking(TractInputsOf(*block), tractCount);
}

bool RunDsiFiberTracking(const STractInputs& in, u32 tractCount) {
    if (!BindTractographyLibrary()) return false;
    STrackingJob job{&TractData, &in, 0, tractCount, 0, FibreSourcePath(in)};
    // A file the library cannot open is said here, by its full path: the library runs silent.
    if (FILE* f = fopen(job.SourcePath.c_str(), "rb")) {
        fclose(f);
    } else {
        LogMessage(LogError, 0, "Cannot open %s: %s", FullPath(job.SourcePath).c_str(), strerror(errno));
        return false;
    }
    LogMessage(LogNormal, 0, "Performing white matter DSI fiber tracking...");
    CTrackingThread thread(&job);
    const SThreadLayout* layout = in.workers.layout;
    // Runs on the first worker's placement if the layout has workers; otherwise the thread gets
    // none set.
    if (layout && layout->workerCount) thread.SetPlacement(layout->workers[0]);
    if (!thread.Create() || !thread.Resume()) {
        LogMessage(LogError, 0, "The DSI fiber tracking thread could not be started.");
        return false;
    }
    CProgressLine line("tracts", tractCount);
    for (;;) {
        // The wait doubles as the pace of the progress line. Reporting comes before the test of
        // done, so the final count is shown even when the thread ends during the first wait.
        const bool done = thread.Wait(1500);
        line.Report(std::atomic_ref<u32>(job.Progress).load());
        if (done) break;
    }
    line.End();
    return job.Succeeded != 0;
}

// ---- Tract cache files ------------------------------------------------------------------------

bool ParseTractCache(const u8* bytes, size_t size, TractList* tracts) {
    // Copied bytewise, since the buffer gives no alignment promise for a u32 at any offset.
    const auto u32At = [&](size_t at) {
        u32 v;
        memcpy(&v, bytes + at, 4);
        return v;
    };
    if (size < 4) return false;
    const u32 count = u32At(0);
    // Every tract takes at least its count and two points: a count beyond that is no cache.
    if (u64(count) * (4 + 24) > size - 4) return false;
    // Filled apart from the caller's list, which is touched only after the whole buffer has
    // passed: a refused cache adds nothing.
    TractList read;
    read.reserve(count);
    size_t at = 4;
    for (u32 t = 0; t < count; ++t) {
        if (size - at < 4) return false;
        const u32 points = u32At(at);
        at += 4;
        // Each point is three 4-byte floats. As at never passes size, the subtraction cannot wrap.
        if (points < 2 || u64(points) * 12 > size - at) return false;
        std::vector<float> tract(3 * size_t(points));
        memcpy(tract.data(), bytes + at, tract.size() * sizeof(float));
        at += tract.size() * sizeof(float);
        for (float v : tract)
            if (!std::isfinite(v)) return false;
        read.push_back(std::move(tract));
    }
    // The tracts must use up the buffer exactly; bytes left over mean that it is not a cache of
    // this layout.
    if (at != size) return false;
    for (auto& t : read) tracts->push_back(std::move(t));
    return true;
}

bool ReadTractCache(SSimulationBlock* block, TractList* tracts, const char* fileName) {
    SHomeDirectory home;
    BlockHomeDirectory(block, &home);
    FILE* f = OpenHomeFile(&home, fileName, "rb");
    if (!f) {
        const int error = errno;  // before the path's lookup may change it
        LogMessage(LogError, 0, "Cannot open %s: %s", HomeFullPath(&home, fileName).c_str(), strerror(error));
    }
    std::vector<u8> bytes;
    bool ok = f != nullptr;
    if (f) {
        ok = fseek(f, 0, SEEK_END) == 0;
        const long size = ok ? ftell(f) : -1;
        ok = ok && size >= 0 && fseek(f, 0, SEEK_SET) == 0;
        if (ok) {
            bytes.resize(size_t(size));
            // An empty file counts as read here and is then refused by ParseTractCache, which
            // wants at least the 4-byte count.
            ok = bytes.empty() || fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
        }
        fclose(f);
    }
    // The tracts read are appended to those already in the list.
    if (!ok || !ParseTractCache(bytes.data(), bytes.size(), tracts)) {
        LogMessage(LogFatal, 0, "Unable to load cached tracts file %s\n", fileName);
        return false;
    }
    return true;
}

bool WriteTractCache(const char* path, const TractList& tracts) {
    FILE* f = fopen(path, "wb");
    if (!f) return false;
    // Layout that ParseTractCache reads: the tract count, then for each tract its point count and
    // its x, y, z floats, in the machine's byte order. Tracts need two points or more to be read
    // back.
    const u32 count = u32(tracts.size());
    bool ok = fwrite(&count, 4, 1, f) == 1;
    for (const std::vector<float>& t : tracts) {
        const u32 points = u32(t.size() / 3);
        ok = ok && fwrite(&points, 4, 1, f) == 1 && fwrite(t.data(), sizeof(float), 3 * size_t(points), f) == 3 * size_t(points);
    }
    // fclose stands first so that the file is closed even after a failed write, and its own result
    // counts because buffered data may only reach the disk here.
    return fclose(f) == 0 && ok;
}

// ---- The tract build ----------------------------------------------------------------------------

void BuildWhiteMatterTracts(SSimulationBlock* block) {
    LogMessage(LogNormal, 0, "Performing voxelization of the white matter tracts...");
    FreeWhiteMatterTracts(block);
    const STractInputs in = TractInputsOf(*block);
    if (!RunDsiFiberTracking(in, in.tractCount)) {
        // The library made no tract or could not read its input: nothing to build on.
        LogMessage(LogFatal, 0, "Unable to open DSI fiber data!\n");
        return;
    }
    STractData& d = TractData;
    // Taken before the caches are appended, so it marks the border in the list: with 1000 traced,
    // entries 0 to 999 are traced and the cached ones start at 1000, brainstem first, then visual.
    d.TracedCount = u32(d.Tracts->size());
    if (!ReadTractCache(block, d.Tracts, kBrainstemTractCache) || !ReadTractCache(block, d.Tracts, kVisualTractCache)) return;
    if (MapWhiteMatterTracts(in)) KeepWhiteMatterTractCount(block, d.RecordCount);
    theBrainModel.LoadVisualPathwayMaps(d.Records, d.RecordCount);
}

void FreeWhiteMatterTracts(SSimulationBlock* block) {
    STractData& d = TractData;
    if (d.Tracts) {
        // With a context the tracts go along with it; only a list marked as owned, and without a
        // context, is deleted directly.
        if (d.Context && destroyTrackingContext)
            destroyTrackingContext(d.Context);
        else if (d.OwnsTracts)
            delete d.Tracts;
    }
    // Every pointer and count is cleared after its release, so a second call finds nothing left to
    // free.
    d.Tracts = nullptr;
    d.Context = nullptr;
    d.OwnsTracts = 0;
    FreeTractViews(&d);
    free(d.Records);
    free(d.BrainstemInfo);
    free(d.ThalamusMarks);
    free(d.BrainstemMarks);
    d.Records = nullptr;
    d.BrainstemInfo = nullptr;
    d.ThalamusMarks = nullptr;
    d.BrainstemMarks = nullptr;
    d.RecordCount = d.BrainstemInfoCount = d.UnfilteredCount = d.TracedCount = 0;
    FreeVisualTractLists();
    FreeTractEndpointGrids();
    // A null block frees the global data without touching the count kept for a block.
    if (block) KeepWhiteMatterTractCount(block, 0);
}
