#pragma once
// One tracking run: the regions, the run parameters, worker threads that draw start points and
// trace from them, and the list of accepted tracts.
#include "tracker/TractTracer.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

enum TrackingRegionType : u8 { RegionRoi = 0, RegionRoa = 1, RegionEnd = 2, RegionSeed = 3 };

class FiberTracker {
public:
    explicit FiberTracker(u32* progressCounter);
    ~FiberTracker();
    FiberTracker(const FiberTracker&) = delete;
    FiberTracker& operator=(const FiberTracker&) = delete;

    TrackingRegionSet regions;
    TrackingParameters parameters;
    u8 countTracts = 1;  ///< 1: the quota counts tracts; 0: it counts drawn start points
    u8 voxelwise = 0;
    u8 interpolation = 0;
    u8 method = 0;
    u8 initialDirection = 0;
    /// Start points a worker may draw before it gives up (0: 1000 x its quota), so that a run in
    /// which no start point can yield a tract still ends.
    u64 seedCap = 0;

    void AddRegion(const VolumeGeometry& geometry, const std::vector<VoxelPoint>& points, u8 type);
    /// Runs the workers; with `wait` it returns when all of them have ended.
    void Run(const DirectionField& field, i32 threadCount, u32 limit, bool wait);
    std::unique_ptr<TractTracer> CreateTracer(const DirectionField& field);
    u32 CollectTracts(TractList& list);
    bool HandOverTracts(TrackingContext& context);
    /// Asks running workers to end after the tract in hand.
    void Stop() { m_stop.store(true, std::memory_order_relaxed); }
    /// Workers also end when `*generation` moves away from `startValue` (a caller's cancel).
    void SetCancelSource(const std::atomic<u64>* generation, u64 startValue);

    u32 WorkerCount() const { return m_workers; }
    u64 SeedCount(u32 worker) const { return m_seedCounts[worker]; }
    u64 TractCount(u32 worker) const { return m_tractCounts[worker]; }
    /// The start points in the order the workers use them (after the voxelwise shuffle).
    const std::vector<VoxelPoint>& StartPoints() const { return regions.startPoints; }
    /// The quota of each worker of the last run.
    u32 Quota() const { return m_quota; }

    void TrackWorker(TractTracer& tracer, u32 workers, u32 index, u32 quota);

private:
    bool Stopped() const;
    void ShuffleSeeds();
    void JoinAll();

    u32* m_progress;
    std::vector<std::thread> m_threads;
    u32 m_workers = 0;
    u32 m_quota = 0;
    std::vector<u64> m_seedCounts;
    std::vector<u64> m_tractCounts;
    std::unique_ptr<std::atomic<u8>[]> m_running;
    std::atomic<bool> m_stop{false};
    const std::atomic<u64>* m_cancel = nullptr;
    u64 m_cancelStart = 0;
    std::mutex m_tractLock;
    TrackingRandom m_random;
    TractList m_output;
    std::mutex m_errorLock;
    std::exception_ptr m_error;
};
