#pragma once
// The retina model behind IRetinaInterface: the pipeline, the ganglion cells, the video source,
// the frame double buffer and the capture, processing and viewer threads.
#include "ConditionVariable.h"
#include "RgcArray.h"
#include "filters/RetinaImage.h"
#include "optiloom/RetinaInterface.h"
#include "pipeline/Retina.h"
#include "video/VideoCapture.h"

#include <opencv2/core.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

/// The factory's 18 arguments.
struct SRetinaFactoryArgs {
    IRetinaInterface** outInterface;
    uint8_t showViewer;
    uint8_t showTweakBar;
    uint32_t sourceType;
    float timeStepSeconds;
    uint32_t retinaWidth;
    uint32_t retinaHeight;
    uint8_t reservedFlag;
    uint32_t captureWidth;
    uint32_t captureHeight;
    uint32_t videoFrameRate;
    const uint32_t* simulationState;
    const uint64_t* stepCounter;
    const char* sourceText;
    uint8_t useTrigger;
    platform::Event* triggerEvent;
    uint8_t spikeFileMode;
    const char* spikeFilePath;
};

/// A thread of the model that can be waited for with a time limit.
class CRetinaThread {
public:
    ~CRetinaThread();
    template <class F>
    void Start(F body) {
        finished_.store(false);
        thread_ = std::thread([this, body] {
            id_.store(std::this_thread::get_id(), std::memory_order_release);
            body();
            finished_.store(true, std::memory_order_release);
        });
    }
    bool Running() const { return thread_.joinable(); }
    /// Whether the thread's body has returned (also before it is joined).
    bool Finished() const { return finished_.load(std::memory_order_acquire); }
    /// Waits up to `ms` for the thread to end and joins it; false (the thread left running on its
    /// own, never ended from outside) when it did not end in time.
    bool JoinWithin(uint32_t ms);
    /// The thread's id, as the thread itself stored it (readable from any thread).
    std::thread::id Id() const { return id_.load(std::memory_order_acquire); }

private:
    std::thread thread_;
    std::atomic<std::thread::id> id_{};
    std::atomic<bool> finished_{true};
};

class SpikingRetinaModel : public IRetinaInterface {
public:
    explicit SpikingRetinaModel(const SRetinaFactoryArgs& args);
    ~SpikingRetinaModel() override;

    RgcTargetRecord* GetCellTargets(uint8_t population, uint8_t polarity, uint32_t x, uint32_t y,
                                    uint32_t* outCellIndex) override;
    void GetRetinaSize(uint32_t* width, uint32_t* height) override;
    void AllocateCellTargets() override;
    RgcTargetRecord* GetCellTargetsByIndex(uint8_t population, uint32_t cellIndex) override;
    RgcTargetRecord* GetCellTargetTable() override;
    uint32_t GetCellCount() override;
    void SetSpikeCallback(SubmitRetinaSpikesCallback fn, void* context) override;
    void SetVolumeTextureCallbacks(SetVolumeTextureCallback set, UpdateVolumeTextureCallback update,
                                   void* context) override;
    void SetBarrierCallbacks(LockTokenSize size, RegisterWorkerThreadForBarrier reg, ArriveAtBarrier arrive,
                             void* context) override;
    void Stop() override;
    RetinaThreadHandle GetCaptureThread() override;
    void Start() override;
    void GetDisplayImage(float** buffer, uint32_t* height, uint32_t* width) override;
    void SetBarrierLeaveCallback(LeaveBarrier leave) override;

    /// Whether the factory could build the model; an inert model never starts a thread.
    bool Usable() const { return !m_inert; }

    SubmitRetinaSpikesCallback m_pfnSubmitRetinaSpikes = nullptr;
    void* m_pSpikeContext = nullptr;
    SetVolumeTextureCallback m_pfnSetVolumeTexture = nullptr;
    UpdateVolumeTextureCallback m_pfnUpdateVolumeTexture = nullptr;
    void* m_pVolumeTextureContext = nullptr;
    LockTokenSize m_pfnLockTokenSize = nullptr;
    RegisterWorkerThreadForBarrier m_pfnRegisterWorkerThreadForBarrier = nullptr;
    ArriveAtBarrier m_pfnArriveAtBarrier = nullptr;
    LeaveBarrier m_pfnLeaveBarrier = nullptr;
    void* m_pBarrierContext = nullptr;
    uint8_t m_spikeFileMode;
    std::string m_spikeFilePath;
    std::string m_sourceText;
    const uint32_t* m_pSimulationState;
    const uint64_t* m_pStepCounter;
    float m_timeStep;
    uint32_t m_width, m_height, m_captureWidth, m_captureHeight, m_videoFrameRate;
    bool m_needResize;
    bool m_useTrigger;
    platform::Event* m_hTrigger;
    uint32_t m_sourceType;
    bool m_showViewer, m_showTweakBar;
    uint8_t m_reservedFlag;
    uint32_t m_stepsPerSecond = 120;
    std::unique_ptr<Retina> m_pRetina;
    std::unique_ptr<RgcArray> m_pRgc;
    std::unique_ptr<IVideoCapture> m_pSource;
    cv::Mat m_captureGray;       ///< grey frame as grabbed (capture size)
    cv::Mat m_retinaGray;        ///< grey frame at the retina size, when the sizes differ
    CImg<float> m_frames[2];     ///< the frame double buffer
    uint32_t m_ready = 0;
    uint32_t m_readIndex = 0;
    RetinaConditionVariable m_frameReady, m_slotFree;
    std::mutex m_frameLock;
    CRetinaThread m_captureThread, m_processingThread, m_viewerThread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_started{false};
    std::atomic<uint64_t> m_steps{0};
    std::atomic<uint64_t> m_lastVolumeStep{~uint64_t(0)};
    std::atomic<bool> m_volumeTextureAnnounced{false};
    std::atomic<int32_t> m_view{10};
    std::atomic<float> m_fps{30.0f};
    uint32_t m_viewerTexture[2] = {0, 0};
    /// Set by the viewer when it ended on its own (Escape, window closed), once the model stopped.
    std::atomic<bool> m_viewerClosed{false};

    /// Wall-clock milliseconds for pacing (replaceable by tests).
    static uint64_t NowMs();

private:
    struct SGrabState {
        uint64_t number = 0;     ///< the frame number AcquireFrame reports
        uint64_t lastTaken = 0;  ///< the newest number converted
    };
    void ProcessingThread();
    void CaptureThread();
    bool GrabGrayFrame(SGrabState& state, const cv::Mat** gray);
    void ToFloat(const cv::Mat& gray, CImg<float>& frame);
    bool WaitForRunning(uint64_t& previousTick, uint32_t period, bool freeRunning);
    void Pace(uint64_t& previousTick, uint32_t period, bool freeRunning);
    void HandOverSpikes();
    void LeaveBarrierIfRegistered();
    bool SimulationRunning() const;
    uint64_t StepCounter() const;
    void StopThreads(bool fromViewer);

    bool m_inert = false;
    std::mutex m_stopLock;                 ///< one Stop at a time
    std::unique_ptr<uint8_t[]> m_barrierToken;
    uint32_t m_participant = 0;
    bool m_registered = false;
    uint32_t m_nextPhase = 0;             ///< the phase the processing thread arrives at next
};

/// Runs the viewer window on the calling thread until Escape, the window's close or the model's
/// stop (defined by the viewer).
void RunRetinaViewer(SpikingRetinaModel* model);
