#pragma once
// The ON and OFF ganglion cells: one spiking cell of each polarity per retina pixel, updated once
// per retina step from the ganglion layers' outputs by a pool of workers that share the cells in
// chunks and steal from each other.
#include "SpikeFile.h"
#include "filters/RetinaImage.h"
#include "optiloom/RetinaInterface.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {
class Event;
}
class Retina;

/// One update of a ganglion cell (potential v, recovery u) driven by `input`; true when it spiked.
bool RgcUpdateCell(float& v, float& u, float input);

/// Who updates which cells in a step: chunks of at most 64 cells, each worker owning a run of
/// chunks; a worker with nothing left steals from its neighbour, then from the others.
struct RgcWorkSplit {
    struct alignas(128) Slot {
        std::atomic<int32_t> remaining{0};  ///< chunks of this worker not yet claimed
        uint32_t nextVictim = 0;            ///< where this worker's stealing scan begins
    };

    /// For `cells` cells per polarity and `workers` workers (1 to 64).
    RgcWorkSplit(uint32_t cells, uint32_t workers);
    /// Claims the next chunk for worker `i`; false when none is left anywhere.
    bool Claim(uint32_t i, uint32_t* chunk);
    /// Makes every chunk claimable again (after a step).
    void Reset();
    /// Cells of `chunk`: [*first, *end).
    void ChunkCells(uint32_t chunk, uint32_t* first, uint32_t* end) const;

    uint32_t cells;             ///< N
    uint32_t workerCount;       ///< T
    uint32_t p2;                ///< smallest power of two >= N (0 for N = 0)
    uint32_t chunkSize;         ///< min(64, P2 / T), at least 1
    uint32_t chunksPerWorker;   ///< (P2 / T) / chunkSize, more when that grid ends before the last cell
    bool stealNeighbourFirst = true;
    std::unique_ptr<Slot[]> slots;

private:
    bool TryClaim(uint32_t owner, uint32_t* chunk);
};

class RgcArray {
public:
    /// `view` selects what the display image shows (the model's view value); null: 10.
    RgcArray(bool makeDisplay, uint32_t width, uint32_t height, uint32_t workers, const char* spikeFilePath,
             uint8_t spikeFileMode, const std::atomic<int32_t>* view);
    virtual ~RgcArray();
    RgcArray(const RgcArray&) = delete;
    RgcArray& operator=(const RgcArray&) = delete;

    virtual RgcTargetRecord* getCellTargets(uint8_t population, uint8_t polarity, uint32_t x, uint32_t y,
                                            uint32_t* outIndex);
    /// Sizes the engine's target lists from the counts it left in the records (see the interface).
    void allocateCellTargets();

    /// Starts the workers (before the first step).
    void startWorkers();
    /// One step: a frame of the spike file in playback, else every cell updated once from the
    /// retina's current OFF and ON outputs. False when the workers were stopped meanwhile.
    bool step(Retina* retina);
    /// Asks the workers to end (a step under way returns false).
    void requestStopWorkers();
    /// Asks the workers to end and waits up to 2000 ms for them.
    void stopWorkers();
    /// Appends the spike flags to the recording.
    void recordSpikes() { m_spikeFile.WriteFrame(m_spiked.data()); }
    /// Fills m_spikeList with the ascending indices of the cells that spiked; their number.
    uint32_t collectSpikes();
    /// Redraws the display image from the spike flags (for the view), as the workers do.
    void redrawDisplay();

    const std::atomic<int32_t>* m_pView;
    uint32_t m_base[2];
    uint32_t m_cellsPerPolarity;
    uint32_t m_width, m_height;
    std::vector<float> m_v, m_u;
    std::vector<uint8_t> m_spiked;
    std::vector<RgcTargetRecord> m_targetTable;
    std::unique_ptr<RgcTarget[]> m_targetPool;
    std::vector<uint32_t> m_spikeList;
    uint32_t m_spikeCount = 0;
    CImg<float> m_display;
    bool m_makeDisplay;
    float m_gain = 0.5f;
    const CImg<float>* m_inputs[2] = {nullptr, nullptr};
    bool m_inputsBound = false;
    uint32_t m_workerCount;
    RgcWorkSplit m_split;
    std::atomic<bool> m_stopWorkers{false};
    RetinaSpikeFile m_spikeFile;

private:
    void WorkerLoop(uint32_t i);
    void UpdateChunk(uint32_t chunk, int32_t view);
    std::vector<std::unique_ptr<platform::Event>> m_startEvents, m_doneEvents;
    std::vector<std::thread> m_threads;
    std::mutex m_threadsLock;  ///< the processing thread starts the workers, Stop ends them
    std::atomic<uint32_t> m_running{0};
};
