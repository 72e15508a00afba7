// Speed of the retina pipeline on one thread: one step is feedInput + tempStep of the whole chain
// (outer plexiform layer, contrast gain control, OFF and ON ganglion layers); and of the ganglion
// cells on T workers. The model must keep up with 125 steps per second when it runs free.
#include "model/RgcArray.h"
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

namespace {

// One step of the 2 x 320 x 240 ganglion cells on T workers (the pipeline's outputs held still).
void BM_GanglionStep(benchmark::State& state) {
    const uint32_t workers = uint32_t(state.range(0));
    Retina retina(0.01f);
    retina.opl = new LinearOPL();
    retina.opl->fatherRetina = &retina;
    retina.contrastGainControl = new ContrastGainControl();
    retina.contrastGainControl->fatherRetina = &retina;
    retina.adjustSizes(320, 240);
    retina.allocateValues(false);
    CImg<float> frame(320, 240, 1, 1, 0.0f);
    cimg_forXY(frame, x, y) frame(x, y) = float((x * 7 + y * 3) % 256);
    for (int k = 0; k < 5; ++k) {
        retina.feedInput(frame);
        retina.tempStep();
    }
    RgcArray cells(true, 320, 240, workers, nullptr, 0, nullptr);
    for (auto _ : state) benchmark::DoNotOptimize(cells.step(&retina));
    state.counters["steps_per_second"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_GanglionStep)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->Unit(benchmark::kMicrosecond)->UseRealTime();
