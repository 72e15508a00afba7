// trk_cli: loads a build of the tracking library by file name, as the engine does, and calls
// TrackFibers with the command line that follows ("trk" stands in entry 0). Its own report goes to
// REPORT (the library writes to standard output itself):
//   result R / tracts N / progress P / then one line per tract: points, first x, last x, and 1 when
//   x never decreases along it.
// TRK_CANCEL_AFTER_MS=n calls cancel_track_fibers n milliseconds after the start.
//
//   trk_cli LIBRARY REPORT [--option=value ...]
#include "BrenmoorTracto.h"
#include "platform/ProgramUsage.h"
#include "tools/CommandNumbers.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    // What follows LIBRARY and REPORT is the tracking call's own command line, which it checks itself.
    const char* usage = "usage: trk_cli LIBRARY REPORT [tracking options ...]\n";
    if (const int exitCode = platform::CheckProgramOptions(std::min(argc, 3), argv, usage); exitCode >= 0)
        return exitCode;
    if (argc < 3) {
        fputs(usage, stderr);
        return 2;
    }
    long long wait = -1;
    if (const char* ms = getenv("TRK_CANCEL_AFTER_MS")) {
        std::string why;
        if (!tracking_tools::ReadWholeNumber("TRK_CANCEL_AFTER_MS", ms, 0, 3600000, wait, why)) {
            fprintf(stderr, "trk_cli: %s\n", why.c_str());
            return 2;
        }
    }
    void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 2;
    }
    auto destroy = reinterpret_cast<DestroyTrackingContextFunction>(dlsym(module, "destroy_tracking_context"));
    auto track = reinterpret_cast<TrackFibersFunction>(dlsym(module, "TrackFibers"));
    auto cancel = reinterpret_cast<CancelTrackFibersFunction>(dlsym(module, "cancel_track_fibers"));
    if (!destroy || !track) {
        fprintf(stderr, "missing export\n");
        return 2;
    }
    std::vector<std::string> words{"trk"};
    for (int i = 3; i < argc; ++i) words.push_back(argv[i]);
    std::vector<char*> args;
    for (auto& w : words) args.push_back(w.data());
    args.push_back(nullptr);

    std::thread canceller;
    if (wait >= 0 && cancel)
        canceller = std::thread([cancel, wait] {
            std::this_thread::sleep_for(std::chrono::milliseconds(wait));
            cancel();
        });
    void* reserved[3] = {};
    uint32_t progress = 0;
    TrackingContext* context = nullptr;
    TractList* tracts = nullptr;
    const int result = track(&reserved[0], &reserved[1], &context, &progress, &tracts, int(words.size()), args.data());
    if (canceller.joinable()) canceller.join();

    FILE* report = fopen(argv[2], "w");
    if (!report) return 2;
    fprintf(report, "result %d\ntracts %zu\nprogress %u\n", result, tracts ? tracts->size() : size_t(0), progress);
    if (tracts)
        for (const auto& t : *tracts) {
            const size_t points = t.size() / 3;
            bool rising = true;
            for (size_t p = 1; p < points; ++p) rising = rising && t[3 * p] >= t[3 * (p - 1)];
            fprintf(report, "tract %zu %g %g %d\n", points, points ? t[0] : 0.0f, points ? t[3 * (points - 1)] : 0.0f,
                    rising ? 1 : 0);
        }
    fclose(report);
    destroy(context);
    dlclose(module);
    return 0;
}
