/*
 * Turns the OFF and ON layer outputs into spikes, one cell of each polarity per pixel, with a pool
 * of worker threads. A step binds the inputs once, starts the workers if needed, signals each of
 * them and waits until all are done. Each worker claims chunks of cells, its own first and then
 * others', and writes potentials, spike flags and display pixels. Per-cell arrays hold all OFF
 * cells first, then all ON cells. In playback the flags come from the spike file instead and the
 * step wakes no worker.
 */
#include "RgcArray.h"

#include "pipeline/Retina.h"

#include "platform/Event.h"
#include "platform/Thread.h"

#include <algorithm>
#include <chrono>
#include <iostream>

namespace {

// A worker's wait for its start: short enough to notice a stop request quickly.
constexpr uint32_t kWorkerStartSliceMs = 150;
// The processing thread's wait for a worker's end of step, between looks at the stop request.
constexpr uint32_t kWorkerDoneSliceMs = 100;
constexpr uint32_t kWorkerStopWaitMs = 2000;

// One cell's pixel of the spike display. View 10 shows both polarities (OFF cells darken the grey
// where they fire, ON cells light it), view 9 the OFF cells alone, the others the ON cells.
inline void DrawDisplayCell(float& pixel, uint32_t polarity, int32_t view, bool spiked) {
    // The OFF cell of a pixel must be drawn before its ON cell: OFF sets 0 or 0.3, and ON
    // overwrites that with 1 only when it fired. If both fire, the pixel ends at 1.
    if (view == 10) {
        if (polarity == 0) pixel = spiked ? 0.0f : 0.3f;
        else if (spiked) pixel = 1.0f;
    } else if (view == 9) {
        if (polarity == 0) pixel = spiked ? 1.0f : 0.0f;
    } else if (polarity == 1) {
        pixel = spiked ? 1.0f : 0.0f;
    }
}

}  // namespace

// From v = -70, u = 7 and no input, next is -70 - 154 + 133 = -91 and u rises to 7.042. The input
// is capped from above only. A potential above 30 is never stored, so for a v that starts at or
// below 30 the divisor next - v is positive on a spike.
bool RgcUpdateCell(float& v, float& u, float input) {
    const float current = std::min(105.0f, input);
    const double dv = double(v);
    const float next = float(dv + (0.04 * dv + 5.0) * dv + double(current + 140.0f - u));
    const float j = -0.1f * next - u;
    if (next > 30.0f) {
        // The recovery grows only over the part of the step before the potential crossed 30.
        u = u + 0.02f * j * (30.0f - v) / (next - v) + 6.0f;
        v = -70.0f;
        return true;
    }
    u = u + 0.02f * j;
    v = next;
    return false;
}

// 128 cells and 3 workers give p2 = 128, 42 cells per chunk and one chunk per worker; three chunks
// end at cell 126, so the count is raised to 2 each. TryClaim refuses the surplus chunks past the
// last cell. Without cells there are no chunks.
RgcWorkSplit::RgcWorkSplit(uint32_t n, uint32_t workers) : cells(n), workerCount(std::max(1u, workers)) {
    uint64_t power = n == 0 ? 0 : 1;
    while (power != 0 && power < n) power *= 2;
    p2 = uint32_t(std::min<uint64_t>(power, 0xffffffffu));
    const uint32_t perWorker = p2 / workerCount;
    // At least one cell per chunk, also when there are fewer cells than workers.
    chunkSize = std::max(1u, std::min(64u, perWorker));
    chunksPerWorker = perWorker / chunkSize;
    // The grid must reach the last cell for every worker count (it ends short when the worker
    // count does not divide the power of two).
    const uint64_t chunksNeeded = (uint64_t(n) + chunkSize - 1) / chunkSize;
    if (uint64_t(workerCount) * chunksPerWorker < chunksNeeded)
        chunksPerWorker = uint32_t((chunksNeeded + workerCount - 1) / workerCount);
    slots.reset(new Slot[workerCount]);
    for (uint32_t i = 0; i < workerCount; ++i) {
        slots[i].remaining.store(int32_t(chunksPerWorker), std::memory_order_relaxed);
        slots[i].nextVictim = i + 1;
    }
}

// Call this only while no worker is claiming: nextVictim is a plain field that its worker reads
// and writes without a lock.
void RgcWorkSplit::Reset() {
    for (uint32_t i = 0; i < workerCount; ++i) {
        slots[i].remaining.store(int32_t(chunksPerWorker), std::memory_order_relaxed);
        slots[i].nextVictim = stealNeighbourFirst ? i + 2 : i + 1;
    }
}

void RgcWorkSplit::ChunkCells(uint32_t chunk, uint32_t* first, uint32_t* end) const {
    const uint64_t begin = uint64_t(chunk) * chunkSize;
    *first = uint32_t(std::min<uint64_t>(begin, cells));
    *end = uint32_t(std::min<uint64_t>(begin + chunkSize, cells));
}

// Chunks go out in ascending order: with 64 per worker, owner 2 hands out 128 when the old count
// is 64, then 129. The first look keeps an exhausted counter from being lowered on every attempt;
// the second is needed because another worker may take the last chunk in between.
bool RgcWorkSplit::TryClaim(uint32_t owner, uint32_t* chunk) {
    Slot& slot = slots[owner];
    if (slot.remaining.load(std::memory_order_relaxed) <= 0) return false;
    const int32_t old = slot.remaining.fetch_sub(1, std::memory_order_acq_rel);
    if (old <= 0) return false;
    const uint32_t claimed = owner * chunksPerWorker + (chunksPerWorker - uint32_t(old));
    if (uint64_t(claimed) * chunkSize >= cells) return false;
    *chunk = claimed;
    return true;
}

// A worker empties its own run before it steals, so the whole grid gets done even when a scan
// gives up early; stealing only evens out the load.
bool RgcWorkSplit::Claim(uint32_t i, uint32_t* chunk) {
    if (TryClaim(i, chunk)) return true;
    if (stealNeighbourFirst) {
        const uint32_t neighbour = ((i & 1) ? i - 1 : i + 1) % workerCount;
        if (TryClaim(neighbour, chunk)) return true;
    }
    Slot& own = slots[i];
    const uint32_t attempts = workerCount <= 2 ? 1 : workerCount - 1;
    if (own.nextVictim >= i + workerCount) return false;
    bool failed = false;
    for (uint32_t a = 0; a < attempts; ++a) {
        const uint32_t j = own.nextVictim + a;
        if (TryClaim(j % workerCount, chunk)) {
            // Counters only fall during a step, so the victims found empty before j can be skipped
            // next time.
            if (failed) own.nextVictim = j;
            return true;
        }
        failed = true;
    }
    return false;
}

RgcArray::RgcArray(bool makeDisplay, uint32_t width, uint32_t height, uint32_t workers, const char* spikeFilePath,
                   uint8_t spikeFileMode, const std::atomic<int32_t>* view)
    : m_pView(view), m_cellsPerPolarity(width * height), m_width(width), m_height(height),
      m_makeDisplay(makeDisplay), m_workerCount(std::clamp(workers, 1u, 64u)),
      m_split(width * height, std::clamp(workers, 1u, 64u)) {
    const uint32_t n = width * height;
    m_base[0] = 0;
    m_base[1] = n;
    m_v.assign(2 * size_t(n), -70.0f);
    m_u.assign(2 * size_t(n), 7.0f);
    m_spiked.assign(2 * size_t(n), 0);
    m_targetTable.assign(2 * size_t(n), RgcTargetRecord{nullptr, 0});
    m_spikeList.assign(2 * size_t(n), 0);
    if (m_makeDisplay && n) m_display.assign(int(width), int(height), 1, 1, 0.3f);
    m_spikeFile.Open(spikeFilePath, spikeFileMode, 2 * n);
}

RgcArray::~RgcArray() { stopWorkers(); }

// On a 160 x 120 grid the ON cell at x = 3, y = 2 has index 19200 + 3 + 320 = 19523, the same
// index the spike list uses.
RgcTargetRecord* RgcArray::getCellTargets(uint8_t, uint8_t polarity, uint32_t x, uint32_t y, uint32_t* outIndex) {
    // Outside the grid there is no record to hand out.
    if (polarity > 1 || x >= m_width || y >= m_height) return nullptr;
    const uint32_t c = m_base[polarity] + x + y * m_width;
    if (outIndex) *outIndex = c;
    return &m_targetTable[c];
}

// Works in two passes: counts 2, 0, 3 make a pool of 5 entries, with the lists beginning at 0 and
// 2. The counts go back to 0 so that the engine can count up again as it fills the lists.
void RgcArray::allocateCellTargets() {
    uint64_t total = 0;
    for (const RgcTargetRecord& r : m_targetTable) total += r.count;
    if (total == 0) return;
    m_targetPool.reset(new RgcTarget[total]());
    RgcTarget* position = m_targetPool.get();
    for (RgcTargetRecord& r : m_targetTable) {
        if (r.count == 0) continue;
        r.targets = position;
        position += r.count;
        r.count = 0;
    }
}

// Needs no lock: chunks do not overlap, so a cell's state, flag and pixel belong to one worker for
// the whole step.
void RgcArray::UpdateChunk(uint32_t chunk, int32_t view) {
    uint32_t first, end;
    m_split.ChunkCells(chunk, &first, &end);
    float* display = m_makeDisplay && !m_display.is_empty() ? m_display.data() : nullptr;
    for (uint32_t k = 0; k < 2; ++k) {
        const float* input = m_inputs[k]->data();
        const uint32_t base = m_base[k];
        for (uint32_t l = first; l < end; ++l) {
            const uint32_t m = base + l;
            const bool spiked = RgcUpdateCell(m_v[m], m_u[m], m_gain * input[l]);
            m_spiked[m] = spiked;
            if (!display) continue;
            DrawDisplayCell(display[l], k, view, spiked);
        }
    }
}

void RgcArray::redrawDisplay() {
    if (!m_makeDisplay || m_display.is_empty()) return;
    const int32_t view = m_pView ? m_pView->load(std::memory_order_relaxed) : 10;
    float* display = m_display.data();
    for (uint32_t k = 0; k < 2; ++k)
        for (uint32_t l = 0; l < m_cellsPerPolarity; ++l) {
            const bool spiked = m_spiked[m_base[k] + l] != 0;
            DrawDisplayCell(display[l], k, view, spiked);
        }
}

void RgcArray::WorkerLoop(uint32_t i) {
    platform::SetThreadPriority(platform::CurrentThreadId(), platform::PriorityHighest);
    while (!m_stopWorkers.load(std::memory_order_acquire)) {
        if (m_startEvents[i]->Wait(kWorkerStartSliceMs) != platform::WaitResult::Signalled) continue;
        // A stop request sets the start events too, so a wake does not always mean a step.
        if (m_stopWorkers.load(std::memory_order_acquire)) break;
        const int32_t view = m_pView ? m_pView->load(std::memory_order_relaxed) : 10;
        uint32_t chunk;
        while (m_split.Claim(i, &chunk)) UpdateChunk(chunk, view);
        m_doneEvents[i]->Set();
    }
    m_running.fetch_sub(1, std::memory_order_acq_rel);
}

void RgcArray::startWorkers() {
    std::lock_guard<std::mutex> guard(m_threadsLock);
    if (!m_threads.empty() || m_stopWorkers.load(std::memory_order_acquire)) return;
    for (uint32_t i = 0; i < m_workerCount; ++i) {
        m_startEvents.push_back(platform::Event::Create(nullptr, false, false));
        m_doneEvents.push_back(platform::Event::Create(nullptr, false, false));
    }
    // Set before any thread exists, because a worker lowers it when it ends. The event vectors are
    // complete by now as well; growing them while workers index them would be a race.
    m_running.store(m_workerCount);
    for (uint32_t i = 0; i < m_workerCount; ++i) m_threads.emplace_back([this, i] { WorkerLoop(i); });
}

bool RgcArray::step(Retina* retina) {
    if (m_spikeFile.mode() == RetinaSpikeFile::Playback) {
        m_spikeFile.ReadFrame(m_spiked.data());
        return true;
    }
    // Bound once, even when a layer is absent; the images must then stay at the same address for
    // later steps.
    if (!m_inputsBound) {
        for (int k = 0; k < 2; ++k) {
            const CImg<float>* bound = nullptr;
            if (retina && size_t(k) < retina->ganglionLayers.size()) bound = &retina->ganglionLayers[size_t(k)]->poolFilter.read();
            m_inputs[k] = bound;
        }
        m_inputsBound = true;
    }
    for (int k = 0; k < 2; ++k)
        if (!m_inputs[k] || m_inputs[k]->size() != size_t(m_cellsPerPolarity)) return true;  // nothing to read
    startWorkers();
    {
        std::lock_guard<std::mutex> guard(m_threadsLock);
        if (m_threads.empty()) return false;  // stopped
    }
    for (uint32_t i = 0; i < m_workerCount; ++i) m_startEvents[i]->Set();
    for (uint32_t i = 0; i < m_workerCount; ++i) {
        while (m_doneEvents[i]->Wait(kWorkerDoneSliceMs) != platform::WaitResult::Signalled)
            if (m_stopWorkers.load(std::memory_order_acquire)) return false;
    }
    // Only after every worker has reported done: one still in its claim loop would take chunks
    // again and update cells twice in the step.
    m_split.Reset();
    return true;
}

void RgcArray::requestStopWorkers() {
    m_stopWorkers.store(true, std::memory_order_release);
    std::lock_guard<std::mutex> guard(m_threadsLock);
    for (auto& e : m_startEvents) e->Set();
}

void RgcArray::stopWorkers() {
    requestStopWorkers();
    std::lock_guard<std::mutex> guard(m_threadsLock);
    if (m_threads.empty()) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWorkerStopWaitMs);
    // The lock is held during this wait; workers never take it, so they can still end.
    while (m_running.load(std::memory_order_acquire) != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (m_running.load(std::memory_order_acquire) != 0) {
        // Never seen: every wait of a worker is limited. Rather than end a thread from outside,
        // leave it be; it ends at its next look at the stop request.
        std::cerr << "Retina: " << m_running.load() << " ganglion-cell worker(s) did not end in time." << std::endl;
        for (auto& t : m_threads) t.detach();
    } else {
        for (auto& t : m_threads) t.join();
    }
    m_threads.clear();
}

// Flags 0, 1, 0, 1 give the list 1, 3 and the result 2; entries from the returned count on do not
// belong to this step.
uint32_t RgcArray::collectSpikes() {
    uint32_t n = 0;
    const size_t cells = m_spiked.size();
    for (size_t c = 0; c < cells; ++c)
        if (m_spiked[c]) m_spikeList[n++] = uint32_t(c);
    m_spikeCount = n;
    return n;
}
