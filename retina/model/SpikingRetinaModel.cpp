/*
 * Turns video or a recorded spike file into retina spikes, one step at a time. With a camera
 * source, one thread grabs grey frames into a two-slot ring, and the processing thread takes them
 * out, feeds the pipeline, steps the cells and hands the spikes to the engine. With source type 2
 * the processing thread grabs file frames itself, or needs none when it plays spikes back. The
 * slots, the ready count and the read index are shared under m_frameLock. Callbacks belong before
 * Start, because the processing thread reads them without a lock. m_stop is never cleared, so a
 * stopped model cannot be started again.
 */
#include "SpikingRetinaModel.h"

#include "camserver/GlimmerdProtocol.h"
#include "pipeline/ContrastGainControl.h"
#include "pipeline/OPL.h"
#include "video/EyeCamCapture.h"

#include "platform/Clock.h"
#include "platform/Event.h"
#include "platform/SysInfo.h"
#include "platform/Thread.h"
#include "varnel/VarnelLog.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <pthread.h>

namespace {

// Slices of the model's waits: each ends in time to notice a stop request.
constexpr uint32_t kTriggerSliceMs = 100;
constexpr uint32_t kFrameWaitSliceMs = 100;
// This limit applies to each thread in turn, so a Stop that meets three slow threads can spend 6
// seconds in these waits alone.
constexpr uint32_t kThreadStopWaitMs = 2000;

// Counts the processors the calling thread may run on, so a host confined to 4 of 16 processors
// gets 4. The total online is used only when the affinity cannot be read.
uint32_t ProcessorCount() {
    const platform::SavedAffinity affinity = platform::SaveThreadAffinity(pthread_self());
    if (affinity.valid) return uint32_t(std::max(1, CPU_COUNT(&affinity.set)));
    return platform::OnlineProcessorCount();
}

// The cast is there because atomic_ref is used on a non-const type; the word itself is only read.
// It must be aligned as atomic_ref requires for T.
template <class T>
T LoadShared(const T* word) {
    // The engine writes these words on its own threads.
    return std::atomic_ref<T>(*const_cast<T*>(word)).load(std::memory_order_acquire);
}

}  // namespace

// Destroying a joinable std::thread would terminate the process, so it is joined or, on its own
// thread, detached, since a thread cannot join itself. This join has no time limit, unlike
// JoinWithin.
CRetinaThread::~CRetinaThread() {
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

// std::thread has no timed join, so this polls the flag that the body's wrapper sets last. The
// steady clock keeps the limit unaffected by changes to the system time.
bool CRetinaThread::JoinWithin(uint32_t ms) {
    if (!thread_.joinable()) return true;
    if (thread_.get_id() == std::this_thread::get_id()) return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!finished_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Read once more after the loop, because the body may have finished just as the time ran out.
    // Once the flag is set, the join has almost nothing left to wait for.
    if (!finished_.load(std::memory_order_acquire)) return false;
    thread_.join();
    return true;
}

uint64_t SpikingRetinaModel::NowMs() { return platform::TickCountMs(); }

// The two strings are copied, with null becoming empty. The simulation state, step counter and
// trigger are kept as plain pointers, so they must outlive the model's threads.
SpikingRetinaModel::SpikingRetinaModel(const SRetinaFactoryArgs& a)
    : m_spikeFileMode(a.spikeFileMode), m_spikeFilePath(a.spikeFilePath ? a.spikeFilePath : ""),
      m_sourceText(a.sourceText ? a.sourceText : ""), m_pSimulationState(a.simulationState),
      m_pStepCounter(a.stepCounter), m_timeStep(a.timeStepSeconds), m_width(a.retinaWidth),
      m_height(a.retinaHeight), m_captureWidth(a.captureWidth), m_captureHeight(a.captureHeight),
      m_videoFrameRate(a.videoFrameRate), m_useTrigger(a.useTrigger != 0), m_hTrigger(a.triggerEvent),
      m_sourceType(a.sourceType), m_showViewer(a.showViewer != 0), m_showTweakBar(a.showTweakBar != 0),
      m_reservedFlag(a.reservedFlag) {
    bindConditionApi();
    initCondition(m_frameReady);
    initCondition(m_slotFree);
    m_needResize = m_width != m_captureWidth || m_height != m_captureHeight;
    // The pixel limit is inclusive: 8192 x 8192 is exactly 2^26 and passes. The product is taken
    // in 64 bits because 65536 x 65536 would wrap to 0 in 32. Writing the time step test as a
    // negated comparison rejects NaN as well as zero and negative values.
    try {
        // A model whose images cannot be made must never start the threads that would use them.
        if (m_width == 0 || m_height == 0 || m_captureWidth == 0 || m_captureHeight == 0 ||
            uint64_t(m_width) * m_height > (uint64_t(1) << 26) || !(m_timeStep > 0.0f))
            throw std::bad_alloc();
        m_captureGray.create(int(m_captureHeight), int(m_captureWidth), CV_8UC1);
        if (m_needResize) m_retinaGray.create(int(m_height), int(m_width), CV_8UC1);
        // Both slots get their final size here; ToFloat later writes straight into their memory
        // and relies on that size.
        for (CImg<float>& frame : m_frames) frame.assign(int(m_width), int(m_height), 1, 1, 0.0f);
        m_pRetina = std::make_unique<Retina>(m_timeStep);
        m_pRetina->opl = new LinearOPL();
        m_pRetina->opl->fatherRetina = m_pRetina.get();
        m_pRetina->contrastGainControl = new ContrastGainControl();
        // ContrastGainControl::allocateValues reads the geometry through this pointer, so it has
        // to be set before the values are allocated.
        m_pRetina->contrastGainControl->fatherRetina = m_pRetina.get();
        m_pRetina->adjustSizes(int(m_width), int(m_height));
        m_pRetina->allocateValues(false);
        const uint32_t workers = std::min(64u, ProcessorCount());
        m_pRgc = std::make_unique<RgcArray>(true, m_width, m_height, workers, m_spikeFilePath.c_str(), m_spikeFileMode,
                                            &m_view);
    } catch (const std::exception&) {
        std::cerr << "SpikingRetinaModel:  Fatal error encountered while initializing!" << std::endl;
        // The null m_pRgc is what the getters test, so on an inert model they return null or 0
        // instead of failing.
        m_pRgc.reset();
        m_pRetina.reset();
        m_inert = true;
    }
}

// Stop comes first because the threads use the source and the cells that are freed next. On an
// inert model it returns at once and both pointers are already null.
SpikingRetinaModel::~SpikingRetinaModel() {
    Stop();
    m_pSource.reset();
    m_pRgc.reset();
}

RgcTargetRecord* SpikingRetinaModel::GetCellTargets(uint8_t population, uint8_t polarity, uint32_t x, uint32_t y,
                                                    uint32_t* outCellIndex) {
    return m_pRgc ? m_pRgc->getCellTargets(population, polarity, x, y, outCellIndex) : nullptr;
}

void SpikingRetinaModel::GetRetinaSize(uint32_t* width, uint32_t* height) {
    if (width) *width = m_width;
    if (height) *height = m_height;
}

void SpikingRetinaModel::AllocateCellTargets() {
    if (m_pRgc) m_pRgc->allocateCellTargets();
}

// The population is ignored: the index runs over the whole table. An index at or past its end
// gives null, and so does any index into an empty table.
RgcTargetRecord* SpikingRetinaModel::GetCellTargetsByIndex(uint8_t, uint32_t cellIndex) {
    if (!m_pRgc || cellIndex >= m_pRgc->m_targetTable.size()) return nullptr;
    return &m_pRgc->m_targetTable[cellIndex];
}

RgcTargetRecord* SpikingRetinaModel::GetCellTargetTable() {
    return m_pRgc && !m_pRgc->m_targetTable.empty() ? m_pRgc->m_targetTable.data() : nullptr;
}

// Two cells per pixel, so 128 x 128 gives 32768. The constructor's limit keeps the product at 2^27
// or less, well inside 32 bits.
uint32_t SpikingRetinaModel::GetCellCount() { return m_pRgc ? m_width * 2 * m_height : 0; }

void SpikingRetinaModel::SetSpikeCallback(SubmitRetinaSpikesCallback fn, void* context) {
    m_pfnSubmitRetinaSpikes = fn;
    m_pSpikeContext = context;
}

void SpikingRetinaModel::SetVolumeTextureCallbacks(SetVolumeTextureCallback set, UpdateVolumeTextureCallback update,
                                                   void* context) {
    m_pfnSetVolumeTexture = set;
    m_pfnUpdateVolumeTexture = update;
    m_pVolumeTextureContext = context;
}

// Only the triggered mode uses these. The processing thread ends if the size or registration
// callback is null; without an arrival callback it leaves the barrier right after registering and
// steps on without it.
void SpikingRetinaModel::SetBarrierCallbacks(LockTokenSize size, RegisterWorkerThreadForBarrier reg,
                                             ArriveAtBarrier arrive, void* context) {
    m_pfnLockTokenSize = size;
    m_pfnRegisterWorkerThreadForBarrier = reg;
    m_pfnArriveAtBarrier = arrive;
    m_pBarrierContext = context;
}

void SpikingRetinaModel::SetBarrierLeaveCallback(LeaveBarrier leave) { m_pfnLeaveBarrier = leave; }

// The handle is the address of a member, so it is valid no longer than the model. It is null
// before Start, with source type 2, and once the thread has been joined.
RetinaThreadHandle SpikingRetinaModel::GetCaptureThread() {
    return m_captureThread.Running() ? static_cast<RetinaThreadHandle>(&m_captureThread) : nullptr;
}

// Hands out the cell array's own image memory, not a copy. With no image the pointer and both
// sizes are cleared together; each output may be null.
void SpikingRetinaModel::GetDisplayImage(float** buffer, uint32_t* height, uint32_t* width) {
    const bool have = m_pRgc && !m_pRgc->m_display.is_empty();
    if (buffer) *buffer = have ? m_pRgc->m_display.data() : nullptr;
    if (height) *height = have ? m_height : 0;
    if (width) *width = have ? m_width : 0;
}

void SpikingRetinaModel::Start() {
    if (m_inert || m_processingThread.Running() || m_stop.load()) return;
    // Source type 2 has no capture thread: its frames are grabbed by the processing thread, one
    // for each step.
    if (m_sourceType != 2) m_captureThread.Start([this] { CaptureThread(); });
    m_processingThread.Start([this] { ProcessingThread(); });
}

// Ends the threads in dependency order: raise the flag, wake the waits, release the workers, join,
// and only then close the source. The lock serialises callers, and a later call finds the joined
// threads no longer joinable.
void SpikingRetinaModel::Stop() {
    std::lock_guard<std::mutex> once(m_stopLock);
    if (m_inert) return;
    // The viewer's thread cannot join itself, so a Stop made from it skips that wait. A viewer
    // that never started has a default id, which matches no running thread.
    const bool fromViewer = m_viewerThread.Id() == std::this_thread::get_id();
    // The first stop of a retina that stepped (or was stepping) says how far it got.
    const bool report = m_processingThread.Running() && (!m_processingThread.Finished() || m_steps.load() > 0);
    {
        // Under the lock, so that a thread about to wait cannot miss it; then every wait wakes.
        std::lock_guard<std::mutex> guard(m_frameLock);
        m_stop.store(true, std::memory_order_release);
    }
    wakeAllConditions(m_frameReady);
    wakeAllConditions(m_slotFree);
    // The workers first: a step under way returns at once, so the processing thread ends too.
    if (m_pRgc) m_pRgc->requestStopWorkers();
    // The processing thread creates the source and starts the viewer, so it is joined before
    // either of them is dealt with below.
    for (CRetinaThread* t : {&m_processingThread, &m_captureThread}) {
        if (t->Running() && !t->JoinWithin(kThreadStopWaitMs))
            std::cerr << "Retina: a thread did not end within " << kThreadStopWaitMs << " ms." << std::endl;
    }
    // Follows the joins because the processing thread is the one that starts the workers and calls
    // step.
    if (m_pRgc) m_pRgc->stopWorkers();
    if (!fromViewer && m_viewerThread.Running() && !m_viewerThread.JoinWithin(kThreadStopWaitMs))
        std::cerr << "Retina: the viewer did not end within " << kThreadStopWaitMs << " ms." << std::endl;
    if (m_pSource) m_pSource->Close();
    // In lock-step its steps are the simulation's.
    if (report) std::cout << "Retina: stopped after " << m_steps.load() << " steps." << std::endl;
}

// Without a state word the simulation counts as running; with one, only the value 1 does.
bool SpikingRetinaModel::SimulationRunning() const {
    return !m_pSimulationState || LoadShared(m_pSimulationState) == 1;
}

// The fallback of 1 lets a model without a counter pass the wait for the first simulation step.
uint64_t SpikingRetinaModel::StepCounter() const { return m_pStepCounter ? LoadShared(m_pStepCounter) : 1; }

// Sleeps off what is left of the period when free-running. With a period of 8 ms and 3 ms elapsed
// it sleeps 5; a late step does not sleep, and its delay is not made up later. In triggered mode
// it only records the time, as the barrier sets the pace.
void SpikingRetinaModel::Pace(uint64_t& previousTick, uint32_t period, bool freeRunning) {
    const uint64_t now = NowMs();
    const uint64_t elapsed = now - previousTick;
    previousTick = now;
    if (freeRunning && elapsed < period) {
        platform::SleepMs(uint32_t(period - elapsed));
        // The next period counts from the end of this one, so that a step is never shorter than
        // the period (counting from before the sleep let every other step go unpaced).
        previousTick = now + (period - elapsed);
    }
}

bool SpikingRetinaModel::WaitForRunning(uint64_t& previousTick, uint32_t period, bool freeRunning) {
    while (!SimulationRunning()) {
        if (m_stop.load(std::memory_order_acquire)) return false;
        Pace(previousTick, period, freeRunning);
        // Pace does not sleep in triggered mode, so this keeps the loop from spinning.
        platform::SleepMs(1);
    }
    return !m_stop.load(std::memory_order_acquire);
}

// Blocks until the source has a frame newer than the last one taken, and returns false only on a
// stop. The result points to one of the model's own images and is overwritten by the next grab.
bool SpikingRetinaModel::GrabGrayFrame(SGrabState& state, const cv::Mat** gray) {
    for (;;) {
        if (m_stop.load(std::memory_order_acquire)) return false;
        bool got = false;
        if (m_pSource) {
            const cv::Mat* frame = m_pSource->AcquireFrame(&state.number);
            // A source without a frame (no camera, an empty file, a server not yet started) has
            // no new frame.
            if (frame && !frame->empty() && state.number > state.lastTaken) {
                if (frame->channels() == 4)
                    cv::cvtColor(*frame, m_captureGray, cv::COLOR_BGRA2GRAY);
                else if (frame->channels() == 3)
                    cv::cvtColor(*frame, m_captureGray, cv::COLOR_BGR2GRAY);
                else
                    frame->copyTo(m_captureGray);
                // Numbers may jump: after 7, another 7 is passed over and 9 is accepted without 8
                // ever being seen. As the count starts at 0, a frame numbered 0 is not taken.
                state.lastTaken = state.number;
                got = true;
            }
            // Each acquire is paired with a release, even when the frame was null or old. The
            // conversion comes before it, while the source's pixels are still held.
            m_pSource->ReleaseFrame(frame);
        }
        if (got) break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Tests the size that actually arrived instead of m_needResize, since a source may deliver
    // something other than the size it was asked for.
    if (m_captureGray.cols != int(m_width) || m_captureGray.rows != int(m_height)) {
        cv::resize(m_captureGray, m_retinaGray, cv::Size(int(m_width), int(m_height)), 0, 0, cv::INTER_LINEAR);
        *gray = &m_retinaGray;
    } else {
        *gray = &m_captureGray;
    }
    return true;
}

// Wraps the slot's memory in a matrix header, so the conversion writes into it without a copy.
// This works because the size and type match exactly; otherwise OpenCV would allocate new memory
// and leave the slot unchanged. Grey values are not scaled: 200 becomes 200.0.
void SpikingRetinaModel::ToFloat(const cv::Mat& gray, CImg<float>& frame) {
    cv::Mat view(int(m_height), int(m_width), CV_32F, frame.data());
    gray.convertTo(view, CV_32F, 1.0, 0.0);
}

// The producer of the ring. It grabs without the lock, so a slow camera does not hold up a step,
// and takes the lock only to store. When both slots are full it waits instead of overwriting a
// frame.
void SpikingRetinaModel::CaptureThread() {
    platform::SetThreadPriority(platform::CurrentThreadId(), platform::PriorityAboveNormal);
    if (platform::OnlineProcessorCount() > 1) {
        // The odd-numbered processors; a camera server's capture thread keeps to the even ones.
        platform::PlaceThread(pthread_self(), 0, 0xaaaaaaaau, -1);
        platform::SleepMs(1);
    }
    SGrabState state;
    while (!m_stop.load(std::memory_order_acquire)) {
        // The processing thread creates m_pSource. Its release store to m_started pairs with this
        // acquire, which makes the opened source visible here.
        if (!m_started.load(std::memory_order_acquire)) {
            platform::SleepMs(1);
            continue;
        }
        const cv::Mat* gray = nullptr;
        if (!GrabGrayFrame(state, &gray)) break;
        std::unique_lock<std::mutex> lock(m_frameLock);
        while (m_ready == 2 && !m_stop.load(std::memory_order_acquire)) waitCondition(m_slotFree, lock, kFrameWaitSliceMs);
        if (m_stop.load(std::memory_order_acquire)) break;
        // Picks the slot after the filled ones: with the read index at 1, an empty ring writes
        // slot 1 and a ring holding one frame writes slot 0.
        ToFloat(*gray, m_frames[(m_ready + m_readIndex) % 2]);
        ++m_ready;
        lock.unlock();
        wakeOneCondition(m_frameReady);
    }
}

// Runs on the processing thread after a completed step. A step without spikes makes no callback,
// and the count is cleared once the engine has had the list.
void SpikingRetinaModel::HandOverSpikes() {
    if (!m_pfnSubmitRetinaSpikes) return;
    if (m_spikeFileMode == RetinaSpikeFile::Record) m_pRgc->recordSpikes();
    const uint32_t n = m_pRgc->collectSpikes();
    if (n) m_pfnSubmitRetinaSpikes(m_pSpikeContext, 0, n, m_pRgc->m_spikeList.data());
    m_pRgc->m_spikeCount = 0;
}

// Clearing the flag first makes a second call harmless, which matters because both the setup and
// the thread's exit call this. The phase tells the barrier which arrival it would have waited for
// next.
void SpikingRetinaModel::LeaveBarrierIfRegistered() {
    if (!m_registered) return;
    m_registered = false;
    if (m_pfnLeaveBarrier) m_pfnLeaveBarrier(m_pBarrierContext, m_participant, m_nextPhase);
}

// Waits for the simulation, sets up once, then repeats: take an input, step the cells, pass the
// barrier, hand over the spikes, pace. Setup waits for the trigger or the first simulation step,
// so no camera is opened before then.
void SpikingRetinaModel::ProcessingThread() {
    platform::SetThreadPriority(platform::CurrentThreadId(), platform::PriorityAboveNormal);
    // Integer division: 1000 / 120 gives 8 ms, so free-running steps may come at up to 125 a
    // second.
    const uint32_t period = 1000 / m_stepsPerSecond;
    const bool freeRunning = !m_useTrigger;
    const bool cameraMode = m_sourceType != 2;
    const bool filePlayback = !cameraMode && m_spikeFileMode == RetinaSpikeFile::Playback;
    uint64_t previousTick = 0, startTick = 0;
    bool setUp = false, first = true;
    SGrabState fileGrab;
    while (!m_stop.load(std::memory_order_acquire)) {
        if (!WaitForRunning(previousTick, period, freeRunning)) break;
        if (!setUp) {
            if (m_useTrigger) {
                bool triggered = false;
                while (!triggered && !m_stop.load(std::memory_order_acquire))
                    triggered = m_hTrigger && m_hTrigger->Wait(kTriggerSliceMs) == platform::WaitResult::Signalled;
                if (!triggered && !m_hTrigger) platform::SleepMs(kTriggerSliceMs);
                if (m_stop.load(std::memory_order_acquire)) break;
                if (!m_pfnLockTokenSize) {
                    std::printf("**** Unexpected error:  m_pfnLockTokenSize = nullptr!\n");
                    std::fflush(stdout);
                    break;
                }
                // The token is a member because the barrier is given its address. It is
                // zero-filled and at least 64 bytes, whatever size the callback reports.
                if (!m_barrierToken) {
                    const uint32_t size = std::max<uint32_t>(m_pfnLockTokenSize(m_pBarrierContext, 1), 64);
                    m_barrierToken.reset(new uint8_t[size]());
                }
                if (!m_pfnRegisterWorkerThreadForBarrier) {
                    std::printf("**** Unexpected error:  m_pfnRegisterWorkerThreadForBarrier = nullptr!\n");
                    std::fflush(stdout);
                    break;
                }
                m_pfnRegisterWorkerThreadForBarrier(m_pBarrierContext, &m_participant, m_barrierToken.get());
                m_registered = true;
                m_nextPhase = 0;
                // A participant that will never arrive must not be counted.
                if (!m_pfnArriveAtBarrier) LeaveBarrierIfRegistered();
            } else if (StepCounter() == 0) {
                // The engine has not stepped yet. Starting the loop again also rechecks the
                // running state and the stop flag.
                Pace(previousTick, period, freeRunning);
                platform::SleepMs(1);
                continue;
            }
            if (m_sourceType == 0)
                m_pSource = std::make_unique<CVideoCapture_CV_Native>();
            else if (m_sourceType == 1)
                m_pSource = std::make_unique<CVideoCapture_EyeCam>();
            else if (m_sourceType == 2 && !filePlayback)
                m_pSource = std::make_unique<CVideoCapture_CV_FileSource>();
            else if (m_sourceType > 2)
                std::printf("VideoCapture:  Unknown input source type!\n");
            if (m_pSource)
                m_pSource->Open(m_sourceText.c_str(), m_captureWidth, m_captureHeight,
                                m_sourceType == 2 ? float(m_videoFrameRate) : 0.0f, m_timeStep);
            if (m_showViewer) m_viewerThread.Start([this] { RunRetinaViewer(this); });
            // Has to follow Open, because it lets the capture thread start grabbing from the
            // source.
            m_started.store(true, std::memory_order_release);
            setUp = true;
        }
        if (first) {
            // Time spent on setup is left out of the frame rate and of the first step's pacing.
            startTick = NowMs();
            previousTick = startTick;
            m_pRgc->startWorkers();
            first = false;
        }

        bool stepped = false, turnedAway = false;
        // In camera mode the lock is held through the step and the barrier, so the ring cannot
        // change while frame points into it. Meanwhile the capture thread can grab, but not store.
        std::unique_lock<std::mutex> lock(m_frameLock, std::defer_lock);
        const CImg<float>* frame = nullptr;
        bool haveInput = true;
        if (cameraMode) {
            lock.lock();
            while (m_ready == 0 && !m_stop.load(std::memory_order_acquire)) waitCondition(m_frameReady, lock, kFrameWaitSliceMs);
            // The wait ends with an empty ring only on a stop.
            if (m_ready == 0) {
                lock.unlock();
                wakeOneCondition(m_slotFree);
                haveInput = false;
            } else {
                frame = &m_frames[m_readIndex];
            }
        } else if (!filePlayback) {
            const cv::Mat* gray = nullptr;
            if (GrabGrayFrame(fileGrab, &gray)) {
                // No capture thread exists in this mode, so slot 0 is used without the lock.
                ToFloat(*gray, m_frames[0]);
                frame = &m_frames[0];
            } else {
                haveInput = false;
            }
        }
        if (haveInput) {
            if (frame) m_pRetina->feedInput(*frame);
            // The cells integrate the retina's outputs from before this step's update.
            const bool cellsDone = m_pRgc->step(m_pRetina.get());
            if (frame) m_pRetina->tempStep();
            // False when a stop cut the step short. No arrival is made then, and the loop ends
            // with m_nextPhase unchanged.
            if (cellsDone) {
                if (m_registered && m_pfnArriveAtBarrier) {
                    // A barrier that turns the arrival away has ended with the simulation: this
                    // step belongs to no simulation step, so it is neither handed over nor counted.
                    turnedAway = m_pfnArriveAtBarrier(m_pBarrierContext, m_participant, 0) != 0;
                    m_nextPhase = 1;
                }
                if (!turnedAway) {
                    // The spikes are delivered between the arrivals for phase 0 and phase 1, so
                    // m_nextPhase is 1 during the hand-over and returns to 0 after it.
                    HandOverSpikes();
                    m_steps.fetch_add(1, std::memory_order_acq_rel);
                    if (m_registered && m_pfnArriveAtBarrier) {
                        m_pfnArriveAtBarrier(m_pBarrierContext, m_participant, 1);
                        m_nextPhase = 0;
                    }
                    stepped = true;
                }
            }
            if (cameraMode) {
                // Frees the slot even if the barrier turned the step away. The capture thread's
                // next slot stays the same: (1 + 0) % 2 before, (0 + 1) % 2 after.
                m_readIndex = (m_readIndex + 1) % 2;
                --m_ready;
                lock.unlock();
                wakeOneCondition(m_slotFree);
            }
        }
        if (turnedAway) break;
        const uint64_t steps = m_steps.load(std::memory_order_relaxed);
        // Every 15 steps the average since the start is stored, not a recent rate: 240 steps in
        // 2000 ms give 120.
        if (stepped && steps % 15 == 0) {
            const uint64_t now = NowMs();
            if (now > startTick) m_fps.store(float(double(steps) / double(now - startTick) * 1000.0));
        }
        Pace(previousTick, period, freeRunning);
    }
    // Every way out: the engine's barrier stops counting this thread.
    LeaveBarrierIfRegistered();
}

// The caller owns the result and gives it back through DestroyRetinaInterface. A model is returned
// even when its setup failed; it is then inert.
extern "C" OPTILOOM_EXPORT void RetinaInterfaceFactory(
    IRetinaInterface** outInterface, uint8_t showViewer, uint8_t showTweakBar, uint32_t sourceType,
    float timeStepSeconds, uint32_t retinaWidth, uint32_t retinaHeight, uint8_t reservedFlag, uint32_t captureWidth,
    uint32_t captureHeight, uint32_t videoFrameRate, const uint32_t* simulationState, const uint64_t* stepCounter,
    const char* sourceText, uint8_t useTrigger, platform::Event* triggerEvent, uint8_t spikeFileMode,
    const char* spikeFilePath) {
    if (!outInterface) return;
    const SRetinaFactoryArgs args{outInterface, showViewer, showTweakBar, sourceType, timeStepSeconds, retinaWidth,
                                  retinaHeight, reservedFlag, captureWidth, captureHeight, videoFrameRate,
                                  simulationState, stepCounter, sourceText, useTrigger, triggerEvent, spikeFileMode,
                                  spikeFilePath};
    *outInterface = new SpikingRetinaModel(args);
}

extern "C" OPTILOOM_EXPORT void TakeHostFatalEnd(const SHostFatalEnd* host) { InstallHostFatalEnd(host); }

// Accepts a null argument or an already cleared pointer. The caller's pointer is cleared before
// the delete, which stops the threads.
extern "C" OPTILOOM_EXPORT void DestroyRetinaInterface(IRetinaInterface** p) {
    if (!p || !*p) return;
    IRetinaInterface* model = *p;
    *p = nullptr;
    delete model;
}
