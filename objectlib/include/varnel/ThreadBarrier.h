#pragma once
// The meeting point of all compute threads of a simulation: every participant arrives once per
// crossing; the last one to arrive runs the callback alone and then releases the others.
#include "varnel/AdaptiveWait.h"
#include "varnel/VarnelObject.h"

#include <atomic>

namespace platform {
class Event;
}

/// Runs on the last arriver of a crossing while every other participant waits.
/// `arg` and `extra` are the values that thread passed to Arrive, `index` is its participant index.
using BarrierCallback = void (*)(u32 arg, u32 index, void* userData, u64 extra);

/// How the participants of a barrier wait for the last of them.
enum ThreadBarrierMode : u8 {
    BarrierSpinning = 0,  ///< the spin stages first, then asleep on the participant's event
    BarrierBlocking = 1,  ///< asleep on the participant's event at once
    BarrierAdaptive = 2,  ///< a spin that each participant learns from its recent waits, then parked
};

/// A participant's part of the barrier; lives in the participant's own memory as long as the
/// barrier. Zero-filled memory is a valid token before Register.
struct SBarrierToken {
    std::atomic<u8> released{0};       ///< set by the last arriver to release this participant
    std::atomic<u8> left{0};           ///< set by Leave: the participant arrives no more
    std::atomic<u32> resting{0};       ///< adaptive mode: 1 while the participant sits crossings out (Rest)
    platform::Event* event = nullptr;  ///< automatic reset, unnamed; made by Register
    SAdaptiveWait waits{};             ///< adaptive mode: what this participant's waits cost
};
// A compute thread gives a token buffer of the barrier's capacity in bytes (GetCapacity).
static_assert(sizeof(SBarrierToken) <= 64);

struct alignas(64) SBarrierState {
    SBarrierToken** tokens;        ///< `count` token pointers by participant index; made by Arm
    u32 count;                     ///< participants per crossing; set by the creator before Arm
    std::atomic<u32> registered;   ///< participants registered so far
    std::atomic<u32> remaining;    ///< participants still to arrive in this crossing
    std::atomic<u8> armed;         ///< 1 after Arm, 0 once destruction began
    std::atomic<u8> noSpin;        ///< waiters sleep at once: no spin stages, no adaptive spin
    std::atomic<u32> inside;       ///< threads inside Arrive for no participant of the barrier's own
                                   ///< (destruction waits for them to leave, as for insideOf)
    platform::Event** events;      ///< each participant's event by index, so that releasing never
                                   ///< reads a token again once its participant may have gone on
    std::atomic<u32> participating;  ///< arrivals per crossing: `count` at Arm, less those that left
    SBarrierToken leftToken;         ///< stands in for the tokens of participants that left
    // Adaptive mode: parked participants sleep on the crossing number, which every release
    // advances, so that one wake reaches them all.
    alignas(64) std::atomic<u32> crossings;  ///< releases so far
    std::atomic<u32> parked;                 ///< participants asleep on `crossings`
    u32* rejoining;                          ///< participants that Rejoin asked back, by index; made by Arm
    u32 rejoinCount;                         ///< entries of `rejoining` (changed only by the callback)
    /// Per participant index, on a line of its own: 1 while a thread is inside Arrive, Leave or Rest
    /// for it (destruction waits for every one to leave); made by Arm. A participant's count is
    /// its own, so that arriving writes no line another arrival writes but `remaining`.
    struct alignas(64) SInside {
        std::atomic<u32> count;
    };
    SInside* insideOf;
    u32 insideCount;  ///< entries of insideOf (the count at the first Arm; later indices use `inside`)
};

class IThreadBarrier : public IVarnelObject {
public:
    static const IVarnelGuid& Iid() { return IID_IThreadBarrier; }
    /// 64.
    virtual u32 GetCapacity() = 0;
    /// Takes the next participant index into `*index` and binds `token` to it: 0. An index that is
    /// not below the participant count is still reported in `*index` but not bound: 1.
    virtual SVarnelStatus Register(u32* index, SBarrierToken* token) = 0;
    /// Arrives at the barrier and returns once the crossing is complete: 0. 1 for an index that
    /// was never registered; 6 when the barrier is not armed.
    virtual SVarnelStatus Arrive(u32 index, u32 arg, u64 extra) = 0;

protected:
    ~IThreadBarrier() = default;
};

class CThreadBarrier : public VarnelImpl<IThreadBarrier> {
public:
    /// `blocking` a ThreadBarrierMode: 1 waiting participants sleep on their event at once; 0 they
    /// go through the spin stages first; 2 each spins as long as its recent waits suggest, then
    /// parks (under SetNoSpin the last two sleep at once too).
    explicit CThreadBarrier(u8 blocking);
    CThreadBarrier(const CThreadBarrier&) = delete;
    CThreadBarrier& operator=(const CThreadBarrier&) = delete;
    /// Wakes every waiting participant, then closes the participants' events.
    ~CThreadBarrier() override;

    u32 GetCapacity() override;
    SVarnelStatus Register(u32* index, SBarrierToken* token) override;
    SVarnelStatus Arrive(u32 index, u32 arg, u64 extra) override;
    /// Takes registered participant `index` out of every crossing from the current one on, as a
    /// participant whose thread ends while the others go on (a lock-step retina that stops). Counts
    /// as its arrival at the crossing in progress; when that was the last arrival missing, the
    /// crossing completes here (the callback gets `arg` and `extra`). 0; 0 again for a participant
    /// that left already; 1 for an index never registered; 6 when the barrier is not armed.
    /// The barrier no longer reads the participant's token once Leave has returned, so its owner may
    /// free it then. Arrive refuses the participant (1) after.
    SVarnelStatus Leave(u32 index, u32 arg, u64 extra);
    /// Adaptive mode: participant `index` sits out the crossings from the current one on, asleep,
    /// until the callback calls Rejoin for it, and then takes part again from the crossing after
    /// the one whose callback rejoined it. Counts as its arrival at the crossing in progress (which
    /// may complete here). Returns once it takes part again: 0; 6 when the barrier is (or gets)
    /// disarmed or destroyed meanwhile; 1 for an index never registered, one that left, or a
    /// barrier in another mode.
    SVarnelStatus Rest(u32 index, u32 arg, u64 extra);
    /// From the callback only: resting participant `index` takes part again from the next crossing
    /// on (its Rest returns once this crossing is released). Nothing for one that is not resting
    /// or was asked back already.
    void Rejoin(u32 index);
    /// From the callback only: resting participant `index` takes no further part (as one that
    /// left); its Rest returns 6. Nothing for one that is not resting.
    void Dismiss(u32 index);
    /// Whether participant `index` is resting.
    bool IsResting(u32 index) const;
    /// Refuses every later arrival (6), and wakes the resting participants, whose Rest returns 6:
    /// the crossing in progress completes as usual. From the callback, or when no crossing runs.
    void Disarm();

    /// Allocates the token table for `state->count` participants and arms the barrier (nothing when
    /// the count is 0).
    void Arm();
    /// Sets the participant count (before Arm).
    void SetParticipantCount(u32 count) { state->count = count; }
    /// Makes waiters sleep at once (while the window records, say).
    void SetNoSpin(bool noSpin) { state->noSpin.store(noSpin ? 1 : 0, std::memory_order_relaxed); }

    SBarrierState* state;       ///< 64-byte aligned, zero-filled at construction
    void* owner;                ///< kept for the creator; the barrier never reads it
    BarrierCallback callback;   ///< the serial end of a crossing, null until set
    /// Called by the last arriver of a crossing once it has released the others (null: nothing),
    /// with the callback's arguments: work of the crossing's end that need not hold them.
    BarrierCallback releasedCallback = nullptr;
    void* userData;             ///< handed to the callback
    u8 blocking;                ///< a ThreadBarrierMode, set at construction

private:
    void Complete(u32 index, u32 arg, u64 extra);
    void WaitBlocking(SBarrierToken* token);
    void WaitSpinning(SBarrierToken* token);
    void WaitAdaptive(SBarrierToken* token, u32 crossing);
    void WakeResting();
};

/// Spin schedule of a spinning waiter (iteration limits).
inline constexpr u32 kBarrierPauseIterations = 20000;
inline constexpr u32 kBarrierLongPauseIterations = 25000;
inline constexpr u32 kBarrierYieldIterations = 25003;
