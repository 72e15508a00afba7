// Speed of the tract toolkit's hot operations on synthetic tract sets.
#include "Connectometry.h"
#include "FeatureClustering.h"
#include "TrackingRegion.h"
#include "TractSet.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <unistd.h>

using namespace tractkit;

namespace {

// Both the saved set and the set that loads it back in BM_TrackLoad are built with this array, so
// they agree.
const float kUnit[3] = {1, 1, 1};

// n tracts of `points` points each: random walks with unit steps inside a 100³ grid.
std::unique_ptr<TractSet> RandomSet(size_t n, size_t points, uint32_t start = 1) {
    auto s = std::make_unique<TractSet>(VolumeGeometry(100, 100, 100), kUnit);
    // A fixed default start value gives the same tracts in every run, so timings of two builds
    // compare the same work.
    std::mt19937 gen(start);
    // Each axis draws its own step, so a point moves less than 1 voxel per axis and at most about
    // 1.73 in all.
    std::uniform_real_distribution<float> pos(10, 90), step(-1, 1);
    s->tracts.resize(n);
    for (Tract& t : s->tracts) {
        t.resize(points * 3);
        float p[3] = {pos(gen), pos(gen), pos(gen)};
        for (size_t k = 0; k < points; ++k)
            for (int a = 0; a < 3; ++a) {
                // The clamped value is kept as the walker's position: 98.7 with a step of 0.6
                // gives 99, and the next step starts from 99, not 99.3.
                p[a] = std::min(99.0f, std::max(0.0f, p[a] + step(gen)));
                t[k * 3 + a] = p[a];
            }
    }
    // The tracts were filled in directly, so the colour list has to be brought to the same length
    // by hand, one entry per tract.
    s->tractColors.assign(n, kDefaultTractColour);
    return s;
}

// The process id keeps two benchmark runs going at once from writing to the same file.
std::string TempName(const char* suffix) { return "/tmp/tk-bench-" + std::to_string(getpid()) + suffix; }

// Deleting every tenth of 100,000 tracts of 100 points, then undoing it.
void BM_DeleteUndo(benchmark::State& state) {
    // Setup before the state loop is not timed, though the library may call the whole function
    // several times while it settles on an iteration count.
    auto s = RandomSet(100000, 100);
    std::vector<uint32_t> list;
    for (uint32_t i = 0; i < s->tracts.size(); i += 10)
        list.push_back(i);
    for (auto _ : state) {
        s->DeleteTracts(list);
        // Undoing inside the loop gives the next iteration the full set again; without it the
        // indices in the list would soon run past the end.
        s->Undo();
        // Emptied so that redo records cannot carry over from one iteration to the next.
        s->redoRuns.clear();
    }
    // The rate counts all 100,000 tracts of the set, not just the 10,000 deleted.
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(s->tracts.size()));
}
BENCHMARK(BM_DeleteUndo)->Unit(benchmark::kMillisecond);

void BM_TrackSave(benchmark::State& state) {
    auto s = RandomSet(10000, 100);
    const std::string name = TempName(".trk");
    for (auto _ : state)
        benchmark::DoNotOptimize(s->SaveToFile(name));
    state.SetItemsProcessed(int64_t(state.iterations()) * 10000);
    remove(name.c_str());
}
BENCHMARK(BM_TrackSave)->Unit(benchmark::kMillisecond);

void BM_TrackLoad(benchmark::State& state) {
    auto s = RandomSet(10000, 100);
    const std::string name = TempName(".trk");
    // Written once ahead of the loop, so the timing covers loading alone.
    s->SaveToFile(name);
    TractSet back(s->geometry, kUnit);
    for (auto _ : state)
        benchmark::DoNotOptimize(back.LoadFromFile(name, false));
    state.SetItemsProcessed(int64_t(state.iterations()) * 10000);
    remove(name.c_str());
}
BENCHMARK(BM_TrackLoad)->Unit(benchmark::kMillisecond);

void BM_TextSave(benchmark::State& state) {
    auto s = RandomSet(10000, 100);
    const std::string name = TempName(".txt");
    for (auto _ : state)
        benchmark::DoNotOptimize(s->SaveToFile(name));
    state.SetItemsProcessed(int64_t(state.iterations()) * 10000);
    remove(name.c_str());
}
BENCHMARK(BM_TextSave)->Unit(benchmark::kMillisecond);

void BM_Density(benchmark::State& state) {
    auto s = RandomSet(10000, 100);
    // A 3 × 4 matrix, row by row with the shift last in each row, so coordinates map onto
    // themselves.
    const float identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    // One count for each of the 100³ voxels; the image is not cleared between iterations.
    CountVolume image{VolumeGeometry(100, 100, 100), std::vector<int32_t>(1000000)};
    for (auto _ : state)
        s->AccumulateDensity(image, identity, false);
    state.SetItemsProcessed(int64_t(state.iterations()) * 10000);
}
BENCHMARK(BM_Density)->Unit(benchmark::kMillisecond);

// The connectivity matrix of 1,000 regions (3³ voxel blocks) for 10,000 tracts of 100 points.
void BM_Connectivity(benchmark::State& state) {
    auto s = RandomSet(10000, 100);
    std::mt19937 gen(3);
    // Centres from 1 to 97 keep each block, one voxel either way, within 0 to 98 and so inside the
    // grid. Blocks may overlap, since centres are drawn independently.
    std::uniform_int_distribution<int> at(1, 97);
    std::vector<std::vector<VoxelPoint>> regions(1000);
    for (auto& r : regions) {
        const int x = at(gen), y = at(gen), z = at(gen);
        for (int dz = -1; dz <= 1; ++dz)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    r.push_back({int16_t(x + dx), int16_t(y + dy), int16_t(z + dz)});
    }
    std::vector<std::vector<int32_t>> matrix;
    for (auto _ : state)
        s->ComputeConnectivityMatrix(regions, matrix);
    state.SetItemsProcessed(int64_t(state.iterations()) * 10000);
}
BENCHMARK(BM_Connectivity)->Unit(benchmark::kMillisecond);

// Clusterers on 50,000 tracts of 100 points (random walks: few merges, every candidate tested).
template <typename Make>
void RunClusterer(benchmark::State& state, Make make, size_t count = 50000) {
    auto s = RandomSet(count, 100, 9);
    size_t clusters = 0;
    for (auto _ : state) {
        // Tracts add up in a clusterer, so each iteration needs a new one; building and filling it
        // is therefore timed along with Run.
        auto c = make();
        for (const Tract& t : s->tracts)
            c->AddTract(t.data(), uint32_t(t.size()));
        c->Run();
        clusters = c->clusters.size();
    }
    // Shows whether two timings did comparable work: a changed cluster count means the result
    // changed, not only the speed.
    state.counters["clusters"] = double(clusters);
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(count));
}
void BM_TractCluster(benchmark::State& state) {
    RunClusterer(state, [] { return std::make_unique<TractCluster>(100, 100, 100, 4); });
}
BENCHMARK(BM_TractCluster)->Unit(benchmark::kMillisecond);
void BM_KMeans(benchmark::State& state) {
    RunClusterer(state, [] { return std::make_unique<FeatureBasedClustering<KMeansLearner>>(10); });
}
BENCHMARK(BM_KMeans)->Unit(benchmark::kMillisecond);
// The mixture has no iteration cap; on features without structure it runs long, so 5,000 tracts.
void BM_Mixture(benchmark::State& state) {
    // Has its own loop instead of RunClusterer because it also reads the learner's iteration
    // count, which the shared helper does not report.
    auto s = RandomSet(5000, 100, 9);
    uint32_t iterations = 0;
    for (auto _ : state) {
        FeatureBasedClustering<MixtureLearner> c(10);
        for (const Tract& t : s->tracts)
            c.AddTract(t.data(), uint32_t(t.size()));
        c.Run();
        iterations = c.learner.lastIterations;
    }
    // Run time grows with the number of iterations, so read the time together with this counter.
    state.counters["em_iterations"] = double(iterations);
    state.SetItemsProcessed(int64_t(state.iterations()) * 5000);
}
BENCHMARK(BM_Mixture)->Unit(benchmark::kMillisecond);

// One trend mapping (the work of one permutation besides its two trackings): 64³ voxels of which a
// quarter hold two fibres, 20 subjects.
void BM_TrendMapping(benchmark::State& state) {
    FibVolume v;
    v.geometry = VolumeGeometry(64, 64, 64);
    v.voxelCount = v.geometry.voxelCount;
    // The second half repeats the first with opposite signs, so vertex i + 3 is the opposite of
    // vertex i.
    v.fib.directions = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {-1, 0, 0}, {0, -1, 0}, {0, 0, -1}};
    std::mt19937 gen(4);
    // Starting at 0.1 keeps zeros out of the subject data; a single subject's 0 would drop that
    // element from the trend test and shrink the work.
    std::uniform_real_distribution<float> u(0.1f, 1);
    std::vector<std::vector<float>> fa(2, std::vector<float>(v.voxelCount, 0));
    std::vector<std::vector<int16_t>> index(2, std::vector<int16_t>(v.voxelCount, 0));
    for (uint32_t i = 0; i < v.voxelCount; i += 4)
        fa[0][i] = fa[1][i] = 0.5f;
    for (int f = 0; f < 2; ++f) {
        // The volume gets bare pointers, so fa and index must outlive it in use and must not be
        // resized after this.
        v.fib.faImages.push_back(fa[size_t(f)].data());
        v.fib.indexImages.push_back(index[size_t(f)].data());
    }
    v.fib.fibreCount = 2;
    tractkit::SubjectDatabase db;
    // Has to follow the image setup, because attaching derives the threshold and the mask from the
    // first anisotropy image; the mask size then sets the length of the subject data below.
    db.AttachFibVolume(v);
    db.subjectCount = 20;
    db.ownedSubjectData.assign(20, std::vector<float>(2 * db.maskVoxels.size()));
    for (auto& s : db.ownedSubjectData) {
        for (float& x : s)
            x = u(gen);
        // The outer vector already has its final size, so these pointers stay valid.
        db.subjectData.push_back(s.data());
    }
    std::vector<uint32_t> order(20);
    // A complete reversal, 19 down to 0: the mapping needs exactly one entry per subject and
    // refuses any other length.
    for (uint32_t i = 0; i < 20; ++i)
        order[i] = 19 - i;
    ConnectometryMapping m;
    for (auto _ : state)
        db.ComputeTrendMapping(8.0f, order, m);
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(2 * db.maskVoxels.size()));
}
BENCHMARK(BM_TrendMapping)->Unit(benchmark::kMillisecond);

// The surface of a ball of radius 100 in a 256³ float image (marching cubes, vertex merging, normals).
void BM_Surface256(benchmark::State& state) {
    FloatVolume v{VolumeGeometry(256, 256, 256), std::vector<float>(size_t(256) * 256 * 256)};
    for (int z = 0; z < 256; ++z)
        for (int y = 0; y < 256; ++y)
            for (int x = 0; x < 256; ++x) {
                const float d2 = float((x - 128) * (x - 128) + (y - 128) * (y - 128) + (z - 128) * (z - 128));
                // Falls evenly in squared distance from 1 at the centre to 0 at radius 100, with
                // no jump at the rim. The value 0.5 is reached at a squared distance of 5,000,
                // about 70.7 voxels out.
                v.values[size_t(x) + 256 * (size_t(y) + 256 * size_t(z))] = d2 < 10000 ? 1.0f - d2 / 10000 : 0;
            }
    size_t triangles = 0;
    for (auto _ : state) {
        RegionSurfaceModel m;
        m.BuildFromFloatVolume(v, 0.5f);
        triangles = m.surface->triangles.size();
    }
    state.counters["triangles"] = double(triangles);
}
BENCHMARK(BM_Surface256)->Unit(benchmark::kMillisecond);

}  // namespace
