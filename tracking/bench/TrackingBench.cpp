// Tracts per second of the tracking library on the synthetic brain volume, by thread count, called
// through dlopen with the network build's command line (Runge-Kutta steps, Gaussian interpolation).
//
//   tracking_bench [--tracts N] [--threads 1,16] [--repeat R]
#include "BrenmoorTracto.h"
#include "platform/ProgramUsage.h"

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const int exitCode = platform::CheckProgramOptions(
        argc, argv, "usage: tracking_bench [--tracts N] [--repeat R] [--threads t1,t2,...]\n",
        {{"--tracts", 1}, {"--repeat", 1}, {"--threads", 1}});
    if (exitCode >= 0) return exitCode;
    unsigned tracts = 163840, repeat = 3;
    std::vector<unsigned> threads = {1, 16};
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--tracts") tracts = unsigned(atoi(argv[i + 1]));
        else if (key == "--repeat") repeat = unsigned(atoi(argv[i + 1]));
        else if (key == "--threads") {
            threads.clear();
            std::stringstream list(argv[i + 1]);
            for (std::string n; std::getline(list, n, ',');) threads.push_back(unsigned(atoi(n.c_str())));
        }
    }
    const std::string volume = "/tmp/tracking_bench." + std::to_string(getpid()) + ".fib.bin";
    if (std::system((std::string(FIB_SYNTH) + " " + volume + " > /dev/null").c_str()) != 0) {
        fprintf(stderr, "cannot write the synthetic volume\n");
        return 1;
    }
    void* module = dlopen(TRACTO_LIBRARY, RTLD_NOW);
    if (!module) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    auto track = reinterpret_cast<TrackFibersFunction>(dlsym(module, "TrackFibers"));
    auto destroy = reinterpret_cast<DestroyTrackingContextFunction>(dlsym(module, "destroy_tracking_context"));
    printf("synthetic brain volume, %u tracts a run, best of %u\n", tracts, repeat);
    double single = 0.0;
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
            if (result != 1) fprintf(stderr, "run failed\n");
            if (rate > best) best = rate;
            destroy(context);
        }
        if (t == threads.front()) single = best;
        printf("threads %2u: %10.0f tracts/s  (x%.2f)\n", t, best, single > 0 ? best / single : 0.0);
    }
    remove(volume.c_str());
    return 0;
}
