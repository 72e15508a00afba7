/*
 * Runs one tracking job over a set of worker threads. The caller sets the public options, fills
 * the regions through AddRegion, and then calls Run, which splits the limit into one quota per
 * worker and gives each worker its own tracer. Workers take start points, trace from them and
 * gather tracts in a private list, which CollectTracts moves into the shared output under a lock;
 * HandOverTracts passes that output to the context. Stop, a changed cancel counter or an exception
 * in one worker ends them all at their next check between starts.
 */
#include "tracker/FiberTracker.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

/// The classic 15-bit linear congruential generator (srand(0) start), so that the voxelwise order
/// is the same on every platform and touches no process-wide state.
class ShuffleRandom {
public:
    u32 Next() {
        m_state = m_state * 214013u + 2531011u;
        // Drops the low 16 bits and keeps the next 15, so a draw lies in 0 to 32767.
        return (m_state >> 16) & 0x7FFFu;
    }

private:
    u32 m_state = 0;
};

}  // namespace

FiberTracker::FiberTracker(u32* progressCounter) : m_progress(progressCounter) {}

FiberTracker::~FiberTracker() {
    // The flag goes up before the join; otherwise the destructor would wait for whole quotas, and
    // a thread destroyed unjoined would end the process.
    Stop();
    JoinAll();
}

void FiberTracker::AddRegion(const VolumeGeometry& geometry, const std::vector<VoxelPoint>& points, u8 type) {
    const auto markInto = [&](VoxelMask& mask) {
        for (const VoxelPoint& p : points) mask.Mark(p.x, p.y, p.z);
    };
    // Each ROI or end call adds a mask of its own, while all ROA calls mark one common mask. Seed
    // points are appended as they come, so a voxel listed twice is also used twice as a start.
    switch (type) {
        case RegionRoi:
        case RegionEnd: {
            auto mask = std::make_unique<VoxelMask>(geometry);
            markInto(*mask);
            (type == RegionRoi ? regions.roi : regions.end).push_back(std::move(mask));
            break;
        }
        case RegionRoa:
            if (!regions.roa) regions.roa = std::make_unique<VoxelMask>(geometry);
            markInto(*regions.roa);
            break;
        case RegionSeed:
            regions.startPoints.insert(regions.startPoints.end(), points.begin(), points.end());
            break;
        default:
            break;
    }
}

void FiberTracker::SetCancelSource(const std::atomic<u64>* generation, u64 startValue) {
    m_cancel = generation;
    m_cancelStart = startValue;
}

bool FiberTracker::Stopped() const {
    if (m_stop.load(std::memory_order_relaxed)) return true;
    return m_cancel && m_cancel->load(std::memory_order_relaxed) != m_cancelStart;
}

std::unique_ptr<TractTracer> FiberTracker::CreateTracer(const DirectionField& field) {
    std::unique_ptr<basic_interpolation> interp;
    switch (interpolation) {
        case 1: interp = std::make_unique<trilinear_interpolation_with_gaussian_basis>(); break;
        case 2: interp = std::make_unique<nearest_direction>(); break;
        default: interp = std::make_unique<trilinear_interpolation>(); break;
    }
    return std::make_unique<TractTracer>(std::move(interp), field, parameters, regions);
}

// Shuffles forward: element i changes places with one of the elements 0 to i. The random number is
// built from 15-bit draws until its range covers k; k = 40000 needs two draws, giving 0 to
// 1073741823.
void FiberTracker::ShuffleSeeds() {
    ShuffleRandom random;
    std::vector<VoxelPoint>& s = regions.startPoints;
    for (size_t i = 1; i < s.size(); ++i) {
        const u64 k = i + 1;
        u64 r, mask;
        for (;;) {
            r = 0;
            mask = 0;
            while (mask < k - 1) {
                r = r * 0x8000u + random.Next();
                mask = mask * 0x8000u + 0x7FFFu;
            }
            // Redraws values from the incomplete last group, which would favour small remainders.
            // For k = 3 the range is 0 to 32767, so 32766 and 32767 are drawn again. When the
            // range divides evenly, every value is accepted.
            if (r / k < mask / k || mask % k == k - 1) break;
        }
        std::swap(s[i], s[size_t(r % k)]);
    }
}

void FiberTracker::Run(const DirectionField& field, i32 threadCount, u32 limit, bool wait) {
    // Turns the step from length units into voxels along each axis; it must precede the tracers,
    // which are built from these parameters.
    for (int i = 0; i < 3; ++i) parameters.stepPerAxis[i] = parameters.stepSize / field.voxelSize[i];
    // No worker at all would leave the run without an end; fewer than one counts as one.
    const u32 workers = initialDirection == InitialAllDirections ? 1u : u32(std::max(threadCount, 1));
    if (voxelwise) ShuffleSeeds();
    m_workers = workers;
    m_seedCounts.assign(workers, 0);
    m_tractCounts.assign(workers, 0);
    m_running = std::make_unique<std::atomic<u8>[]>(workers);
    for (u32 k = 0; k < workers; ++k) m_running[k].store(1);
    // The added one keeps a quota from being zero and makes up for the division's remainder: 10000
    // over 4 workers gives 2501 each, so a run may return up to 10004 tracts.
    m_quota = limit / workers + 1;
    std::vector<std::unique_ptr<TractTracer>> tracers;
    for (u32 k = 0; k < workers; ++k) tracers.push_back(CreateTracer(field));
    try {
        for (u32 k = 0; k < workers; ++k) {
            m_threads.emplace_back([this, tracer = tracers[k].release(), workers, k] {
                std::unique_ptr<TractTracer> own(tracer);
                try {
                    TrackWorker(*own, workers, k, m_quota);
                } catch (...) {
                    // An exception leaving a thread's function would end the process. The first
                    // one is kept for Run to throw again, and Stop ends the other workers early.
                    std::lock_guard<std::mutex> hold(m_errorLock);
                    if (!m_error) m_error = std::current_exception();
                    Stop();
                }
                m_running[k].store(0);
            });
        }
    } catch (...) {
        // If a thread cannot be started, those already running still use the caller's field, so
        // they are joined before the exception leaves.
        Stop();
        JoinAll();
        throw;
    }
    if (!wait) return;
    JoinAll();
    if (m_error) std::rethrow_exception(std::exchange(m_error, nullptr));
}

void FiberTracker::JoinAll() {
    for (std::thread& t : m_threads)
        if (t.joinable()) t.join();
    m_threads.clear();
}

void FiberTracker::TrackWorker(TractTracer& tracer, u32 workers, u32 w, u32 quota) {
    const std::vector<VoxelPoint>& starts = regions.startPoints;
    const size_t n = starts.size();
    if (n == 0) return;
    // Widened to 64 bits before multiplying: a quota of 2501 allows 2501000 draws.
    const u64 cap = seedCap ? seedCap : u64(quota) * 1000u;
    TractList own;
    // Counted in locals (the shared arrays sit on one cache line) and stored when the worker ends.
    u64 seedCount = 0, tractCount = 0;
    // Workers share the voxelwise list by stride without a lock: with 2 workers and 5 points,
    // worker 1 takes entries 1 and 3.
    u64 s = w;
    while (!Stopped()) {
        const u64 counted = countTracts ? tractCount : seedCount;
        if (counted >= quota) break;
        if (voxelwise && s >= n) break;
        if (seedCount >= cap) break;
        // Counted before the start is tried, so refused starts also use up the cap, and the quota
        // too when that counts start points.
        ++seedCount;
        bool started;
        if (voxelwise) {
            const VoxelPoint& v = starts[size_t(s)];
            const float at[3] = {float(v.x), float(v.y), float(v.z)};
            if (initialDirection == InitialRandom) {
                std::lock_guard<std::mutex> hold(m_random.lock);
                started = tracer.StartAt(initialDirection, at, m_random);
            } else {
                started = tracer.StartAt(initialDirection, at, m_random);
            }
            if (!started) {
                s += workers;
                continue;
            }
            // A primary start is tried once per voxel. For the other modes s stays, and the same
            // voxel is started again until StartAt refuses it.
            if (initialDirection == InitialPrimary) s += workers;
        } else {
            s += workers;
            std::unique_lock<std::mutex> hold(m_random.lock);
            const float u = m_random.Uniform();
            // Above 2^24 points float(n) can round up, as 16777219 does to 16777220, so the index
            // is held to the last entry below.
            const size_t i = size_t((double(float(n)) - 1.0) * double(u));
            const VoxelPoint& v = starts[std::min(i, n - 1)];
            float at[3];
            at[0] = float(v.x) - 0.5f + m_random.Uniform();
            at[1] = float(v.y) - 0.5f + m_random.Uniform();
            at[2] = float(v.z) - 0.5f + m_random.Uniform();
            // Only a random initial direction draws from the generator: the other starts leave the
            // lock to the next worker (most starts fail, so this is where the workers queue).
            if (initialDirection != InitialRandom) hold.unlock();
            started = tracer.StartAt(initialDirection, at, m_random);
        }
        if (!started) continue;
        bool traced = false;
        switch (method) {
            case MethodStreamline: traced = tracer.Track(MethodStreamline, false); break;
            case MethodRungeKutta: traced = tracer.Track(MethodRungeKutta, false); break;
            case MethodVoxel:
                // Moves the start to the nearest voxel centre, which has whole coordinates: 3.7
                // becomes 4.
                for (float& c : tracer.position) c = std::floor(c + 0.5f);
                traced = tracer.Track(MethodVoxel, true);
                break;
            default: break;
        }
        if (traced) {
            const u32 points = (tracer.EndIndex() - tracer.StartIndex()) / 3;
            const float* data = tracer.OrientedPoints();
            if (points) {
                ++tractCount;
                own.emplace_back(data, data + 3 * size_t(points));
            }
        }
        // Hands tracts over during the run when the low 12 bits of s are all ones, as at 4095 or
        // 8191; the call after the loop delivers the rest.
        if ((s & 0xFFF) == 0xFFF && !own.empty()) CollectTracts(own);
    }
    CollectTracts(own);
    m_seedCounts[w] = seedCount;
    m_tractCounts[w] = tractCount;
}

u32 FiberTracker::CollectTracts(TractList& list) {
    std::lock_guard<std::mutex> hold(m_tractLock);
    const u32 moved = u32(list.size());
    for (auto& tract : list) m_output.push_back(std::move(tract));
    list.clear();
    // The counter is the caller's plain integer, which several workers raise and the caller may
    // read meanwhile, hence the atomic access.
    if (m_progress && moved) std::atomic_ref<u32>(*m_progress).fetch_add(moved);
    return moved;
}

bool FiberTracker::HandOverTracts(TrackingContext& context) {
    if (m_output.empty()) return false;
    std::lock_guard<std::mutex> hold(m_tractLock);
    context.AddTracts(m_output);
    // Cleared so that a later call cannot hand over the same tracts again.
    m_output.clear();
    return true;
}
