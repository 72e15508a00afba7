#pragma once
// The retina library's exported interface: the factory, its destruction, the model's interface
// and the engine callbacks it takes. The engine links the library at load time and includes this.
#include <cstdint>

namespace platform {
class Event;
}
struct SHostFatalEnd;

/// One synapse target of a ganglion cell; the engine defines and reads the contents.
struct RgcTarget {
    uint8_t bytes[8];
};
static_assert(sizeof(RgcTarget) == 8);

/// The engine's targets of one ganglion cell (2 x w x h records, indexed by cell index: OFF cells
/// first, then ON, each row-major).
struct RgcTargetRecord {
    RgcTarget* targets;  ///< this cell's entries in the array's pool; null while `count` is 0
    uint32_t count;      ///< entries; incremented atomically by the engine while it builds
};

/// Hands the engine the ascending indices of the cells that spiked in one retina step (only when
/// at least one did). The list is valid during the call only.
using SubmitRetinaSpikesCallback = uint32_t (*)(void* context, uint32_t population, uint32_t count,
                                                const uint32_t* cellIndices);
/// Announces the viewer's thalamus texture (texture B in both texture arguments, 160 x 120).
using SetVolumeTextureCallback = void (*)(uint32_t textureA, uint32_t textureB, uint32_t width, uint32_t height,
                                          void* context);
/// Asks the engine to draw layer 0 (OFF) or 1 (ON) of the thalamus into that texture.
using UpdateVolumeTextureCallback = void (*)(uint32_t layer, void* context);
/// Size in bytes of the barrier participant token the caller allocates.
using LockTokenSize = uint32_t (*)(void* context, uint8_t mode);
/// Registers the calling thread at the engine's barrier; the token lives as long as the barrier.
using RegisterWorkerThreadForBarrier = uint32_t (*)(void* context, uint32_t* outParticipantIndex, void* token);
/// Arrives at the engine's barrier: phase 0 after the retina step, 1 after the spike hand-over.
using ArriveAtBarrier = uint32_t (*)(void* context, uint32_t participantIndex, uint32_t phase);
/// Takes the registered thread out of the engine's barrier for good (counting as its arrival at
/// `phase`, the next phase it would have arrived at). Called on every way out of a lock-step
/// retina thread, so the engine never waits for a retina that is gone.
using LeaveBarrier = uint32_t (*)(void* context, uint32_t participantIndex, uint32_t phase);

/// What GetCaptureThread returns: non-null while the model has a capture thread.
using RetinaThreadHandle = void*;

class IRetinaInterface {
public:
    virtual RgcTargetRecord* GetCellTargets(uint8_t population, uint8_t polarity, uint32_t x, uint32_t y,
                                            uint32_t* outCellIndex) = 0;
    virtual void GetRetinaSize(uint32_t* width, uint32_t* height) = 0;
    virtual void AllocateCellTargets() = 0;
    virtual RgcTargetRecord* GetCellTargetsByIndex(uint8_t population, uint32_t cellIndex) = 0;
    virtual RgcTargetRecord* GetCellTargetTable() = 0;
    virtual uint32_t GetCellCount() = 0;
    virtual void SetSpikeCallback(SubmitRetinaSpikesCallback fn, void* context) = 0;
    virtual void SetVolumeTextureCallbacks(SetVolumeTextureCallback set, UpdateVolumeTextureCallback update,
                                           void* context) = 0;
    virtual void SetBarrierCallbacks(LockTokenSize size, RegisterWorkerThreadForBarrier reg, ArriveAtBarrier arrive,
                                     void* context) = 0;
    virtual void Stop() = 0;
    virtual RetinaThreadHandle GetCaptureThread() = 0;
    virtual void Start() = 0;
    virtual void GetDisplayImage(float** buffer, uint32_t* height, uint32_t* width) = 0;
    virtual ~IRetinaInterface() = default;
    /// The barrier's leave operation (same context as SetBarrierCallbacks). Set it with the other
    /// barrier callbacks, before the compute threads start.
    virtual void SetBarrierLeaveCallback(LeaveBarrier leave) = 0;
};

#define OPTILOOM_EXPORT __attribute__((visibility("default")))

extern "C" {
/// Builds the retina model (see the parameter table of the engine's network build). Writes null
/// to nothing when `outInterface` is null; otherwise always a model, an inert one (Start does
/// nothing) when it could not be built.
OPTILOOM_EXPORT void RetinaInterfaceFactory(IRetinaInterface** outInterface, uint8_t showViewer, uint8_t showTweakBar,
                                            uint32_t sourceType, float timeStepSeconds, uint32_t retinaWidth,
                                            uint32_t retinaHeight, uint8_t reservedFlag, uint32_t captureWidth,
                                            uint32_t captureHeight, uint32_t videoFrameRate,
                                            const uint32_t* simulationState, const uint64_t* stepCounter,
                                            const char* sourceText, uint8_t useTrigger, platform::Event* triggerEvent,
                                            uint8_t spikeFileMode, const char* spikeFilePath);
/// Sets `*p` to null and destroys the model it held (nothing for a null p or *p).
OPTILOOM_EXPORT void DestroyRetinaInterface(IRetinaInterface** p);
/// Takes the loading host's fatal end (kTakeHostFatalEndEntry, varnel/VarnelLog.h): the retina's
/// fatal errors then also reach the host's fatal message, and end the process as the host ends it.
OPTILOOM_EXPORT void TakeHostFatalEnd(const SHostFatalEnd* host);
}
