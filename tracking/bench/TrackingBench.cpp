// Tracts per second of the tracking library on the synthetic brain volume, by thread count, called
// through dlopen with the network build's command line (Runge-Kutta steps, Gaussian interpolation).
// The volume is written into a private scratch folder that goes when the bench ends, also when it
// is interrupted (Ctrl+C, a termination request, the terminal closing).
//
//   tracking_bench [--tracts N] [--threads 1,16] [--repeat R]
#include "BrenmoorTracto.h"
#include "platform/PrivateFile.h"
#include "platform/Process.h"
#include "platform/ProgramUsage.h"
#include "platform/StopSignals.h"
#include "tools/CommandNumbers.h"

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

namespace {

// What an interruption must clean up: the scratch folder and a volume writer still running.
std::mutex g_scratchLock;
std::string g_scratch;
std::atomic<pid_t> g_writer{-1};
std::atomic<bool> g_stopping{false};

void RemoveScratch() {
    std::lock_guard<std::mutex> guard(g_scratchLock);
    platform::RemovePrivateTempDirectory(g_scratch);
    g_scratch.clear();
}

void OnStop(platform::StopSignalKind, int signal, void*) {
    g_stopping = true;
    platform::KillProcess(g_writer.exchange(-1));
    RemoveScratch();
    platform::EndProcessBySignal(signal);
}

// The synthetic volume, written by its own program into the scratch folder.
bool WriteVolume(const std::string& path) {
    const pid_t pid = platform::StartProcess(FIB_SYNTH, {"brenmoor-fib-synth", path});
    if (pid < 0) return false;
    g_writer = pid;
    int status = -1;
    while (!platform::WaitProcess(pid, 1000, &status)) {
    }
    g_writer = -1;
    return status == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* usage = "usage: tracking_bench [--tracts N] [--repeat R] [--threads t1,t2,...]\n";
    const int exitCode =
        platform::CheckProgramOptions(argc, argv, usage, {{"--tracts", 1}, {"--repeat", 1}, {"--threads", 1}});
    if (exitCode >= 0) return exitCode;
    unsigned tracts = 163840, repeat = 3;
    std::vector<unsigned> threads = {1, 16};
    for (int i = 1; i < argc; i += 2) {
        const std::string key = argv[i];
        if (i + 1 >= argc) {
            fprintf(stderr, "tracking_bench: %s takes a value\n%s", key.c_str(), usage);
            return 2;
        }
        std::string why;
        long long n = 0;
        std::vector<long long> list;
        bool ok = false;
        if (key == "--tracts") {
            ok = tracking_tools::ReadWholeNumber(key, argv[i + 1], 1, 10000000, n, why);
            tracts = unsigned(n);
        } else if (key == "--repeat") {
            ok = tracking_tools::ReadWholeNumber(key, argv[i + 1], 1, 1000, n, why);
            repeat = unsigned(n);
        } else if (key == "--threads") {
            ok = tracking_tools::ReadWholeNumberList(key, argv[i + 1], 1, 1024, list, why);
            threads.assign(list.begin(), list.end());
        } else {
            why = "unexpected word " + key;
        }
        if (!ok) {
            fprintf(stderr, "tracking_bench: %s\n%s", why.c_str(), usage);
            return 2;
        }
    }

    if (!platform::WatchStopSignals(OnStop, nullptr)) {
        fprintf(stderr, "tracking_bench: cannot watch for interruptions\n");
        return 1;
    }
    std::string why, scratch;
    {
        // Made under the lock, so that an interruption finds the folder to remove.
        std::lock_guard<std::mutex> guard(g_scratchLock);
        g_scratch = scratch = platform::MakePrivateTempDirectory("tracking_bench", &why);
    }
    if (scratch.empty()) {
        fprintf(stderr, "tracking_bench: %s\n", why.c_str());
        return 1;
    }
    const std::string volume = scratch + "/dsi.fib.bin";
    if (!WriteVolume(volume)) {
        // A writer ended by an interruption: the interruption ends the process, by its signal.
        while (g_stopping) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        fprintf(stderr, "tracking_bench: cannot write the synthetic volume %s\n", volume.c_str());
        RemoveScratch();
        return 1;
    }
    void* module = dlopen(TRACTO_LIBRARY, RTLD_NOW);
    if (!module) {
        fprintf(stderr, "tracking_bench: %s\n", dlerror());
        RemoveScratch();
        return 1;
    }
    auto track = reinterpret_cast<TrackFibersFunction>(dlsym(module, "TrackFibers"));
    auto destroy = reinterpret_cast<DestroyTrackingContextFunction>(dlsym(module, "destroy_tracking_context"));
    printf("synthetic brain volume, %u tracts a run, best of %u\n", tracts, repeat);
    fflush(stdout);
    double single = 0.0;
    int status = 0;
    for (unsigned t : threads) {
        double best = 0.0;
        for (unsigned r = 0; r < repeat; ++r) {
            char line[1024];
            snprintf(line, sizeof line,
                     "trk --silent=1 --interpolation 1 --source=%s --initial_dir=0 --method=1 --fiber_count=%u "
                     "--smoothing=%.4f --fa_threshold=%.4f --turning_angle=%.4f --step_size=%.4f --min_length=%.3f "
                     "--max_length=%.3f --thread_count=%u",
                     volume.c_str(), tracts, 0.0, 1.5, 60.0, -0.5, 25.0, 250.0, t);
            std::vector<std::string> words;
            std::stringstream split(line);
            for (std::string w; split >> w;) words.push_back(w);
            std::vector<char*> args;
            for (auto& w : words) args.push_back(w.data());
            void* reserved[3] = {};
            uint32_t progress = 0;
            TrackingContext* context = nullptr;
            TractList* list = nullptr;
            const auto begin = std::chrono::steady_clock::now();
            const int result = track(&reserved[0], &reserved[1], &context, &progress, &list, int(args.size()), args.data());
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
            const double rate = list ? double(list->size()) / seconds : 0.0;
            if (result != 1) {
                fprintf(stderr, "tracking_bench: the run of %u threads gave no tract\n", t);
                status = 1;
            }
            if (rate > best) best = rate;
            destroy(context);
        }
        if (t == threads.front()) single = best;
        printf("threads %2u: %10.0f tracts/s  (x%.2f)\n", t, best, single > 0 ? best / single : 0.0);
        fflush(stdout);
    }
    RemoveScratch();
    platform::EndStopSignalWatch();
    return status;
}
