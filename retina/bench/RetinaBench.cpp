// Speed of the retina pipeline on one thread: one step is feedInput + tempStep of the whole chain
// (outer plexiform layer, contrast gain control, OFF and ON ganglion layers). The model must keep
// up with 125 steps per second when it runs free.
#include "pipeline/ContrastGainControl.h"
#include "pipeline/OPL.h"
#include "pipeline/Retina.h"

#include <benchmark/benchmark.h>

#include <random>

namespace {

void BM_RetinaStep(benchmark::State& state) {
    const int width = int(state.range(0)), height = int(state.range(1));
    Retina retina(0.01f);
    retina.opl = new LinearOPL();
    retina.opl->fatherRetina = &retina;
    retina.contrastGainControl = new ContrastGainControl();
    retina.contrastGainControl->fatherRetina = &retina;
    retina.adjustSizes(width, height);
    retina.allocateValues(false);
    std::mt19937 random(7);
    std::uniform_real_distribution<float> level(0.0f, 255.0f);
    std::vector<CImg<float>> frames(8, CImg<float>(width, height, 1, 1, 0.0f));
    for (CImg<float>& f : frames)
        for (float& v : f) v = level(random);
    size_t n = 0;
    for (auto _ : state) {
        retina.feedInput(frames[n++ % frames.size()]);
        retina.tempStep();
        benchmark::DoNotOptimize(retina.ganglionLayers[1]->poolFilter.read().data());
    }
    state.counters["frames_per_second"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

// The model's default size first.
BENCHMARK(BM_RetinaStep)->Args({320, 240})->Args({160, 120})->Args({640, 480})->Unit(benchmark::kMillisecond);
