#include "varnel/ThreadBarrier.h"

#include "varnel/VarnelLog.h"
#include "varnel/VarnelMemory.h"

#include "platform/AddressWait.h"
#include "platform/Clock.h"
#include "platform/Event.h"
#include "platform/Spin.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <new>

namespace {

[[noreturn]] void AllocationFailed() {
    MallocErrorExit();
}

// Counts the threads inside Arrive, so that destruction never frees what a woken thread still reads:
// on the participant's own line (no other arrival writes it), or for an index that is none of the
// barrier's, on the shared count.
class InsideGuard {
public:
    InsideGuard(SBarrierState* s, u32 index)
        : count_(s->insideOf && index < s->insideCount ? &s->insideOf[index].count : &s->inside) {
        count_->fetch_add(1, std::memory_order_seq_cst);
    }
    ~InsideGuard() { count_->fetch_sub(1, std::memory_order_seq_cst); }
    InsideGuard(const InsideGuard&) = delete;
    InsideGuard& operator=(const InsideGuard&) = delete;

private:
    std::atomic<u32>* count_;
};

// Threads inside the barrier's calls.
u32 ThreadsInside(const SBarrierState* s) {
    u32 n = s->inside.load(std::memory_order_seq_cst);
    if (s->insideOf)
        for (u32 i = 0; i < s->insideCount; ++i) n += s->insideOf[i].count.load(std::memory_order_seq_cst);
    return n;
}

// How long destruction waits for woken participants to leave before it gives up freeing.
constexpr u64 kLeaveDeadlineMs = 10000;

}  // namespace

CThreadBarrier::CThreadBarrier(u8 blockingMode)
    : state(nullptr), owner(nullptr), callback(nullptr), userData(nullptr), blocking(blockingMode) {
    state = new (std::nothrow) SBarrierState{};
    if (!state) AllocationFailed();
}

CThreadBarrier::~CThreadBarrier() {
    SBarrierState* s = state;
    bool canFree = true;
    if (s->tokens) {
        s->armed.store(0, std::memory_order_seq_cst);
        for (u32 i = 0; i < s->count; ++i)
            if (s->tokens[i]) s->tokens[i]->released.store(1, std::memory_order_release);
        for (u32 i = 0; i < s->count; ++i)
            if (s->events[i]) s->events[i]->Set();
        s->crossings.fetch_add(1, std::memory_order_seq_cst);
        platform::WakeByAddressAll(&s->crossings);
        WakeResting();
        platform::YieldThread();
        const u64 start = platform::TickCountMs();
        while (ThreadsInside(s) != 0) {
            if (platform::TickCountMs() - start > kLeaveDeadlineMs) {
                // A participant never left: its event and the table stay allocated rather than
                // being freed under it.
                LogMessage(LogError, 0, "CThreadBarrier: %u participant(s) still waiting at destruction.",
                           ThreadsInside(s));
                canFree = false;
                break;
            }
            platform::SleepMs(1);
        }
        if (canFree) {
            const u32 registered = s->registered.load();
            const u32 n = registered < s->count ? registered : s->count;
            for (u32 i = 0; i < n; ++i) {
                delete s->events[i];
                s->events[i] = nullptr;
                if (s->tokens[i]) s->tokens[i]->event = nullptr;
            }
            ::operator delete[](s->tokens, std::align_val_t(16));
            ::operator delete[](s->events, std::align_val_t(16));
            ::operator delete[](s->rejoining, std::align_val_t(16));
            s->tokens = nullptr;
            s->events = nullptr;
            s->rejoining = nullptr;
        }
    }
    if (canFree) {
        delete[] s->insideOf;
        delete s;
    }
    state = nullptr;
}

u32 CThreadBarrier::GetCapacity() { return 64; }

void CThreadBarrier::Arm() {
    SBarrierState* s = state;
    if (s->count == 0) return;
    if (s->tokens) ::operator delete[](s->tokens, std::align_val_t(16));
    if (s->events) ::operator delete[](s->events, std::align_val_t(16));
    if (s->rejoining) ::operator delete[](s->rejoining, std::align_val_t(16));
    void* table = ::operator new[](sizeof(SBarrierToken*) * s->count, std::align_val_t(16), std::nothrow);
    void* events = ::operator new[](sizeof(platform::Event*) * s->count, std::align_val_t(16), std::nothrow);
    void* rejoining = ::operator new[](sizeof(u32) * s->count, std::align_val_t(16), std::nothrow);
    if (!table || !events || !rejoining) AllocationFailed();
    memset(table, 0, sizeof(SBarrierToken*) * s->count);
    memset(events, 0, sizeof(platform::Event*) * s->count);
    s->tokens = static_cast<SBarrierToken**>(table);
    s->events = static_cast<platform::Event**>(events);
    s->rejoining = static_cast<u32*>(rejoining);
    // Made once: a thread may still be inside a call of an earlier arming (never freed before
    // destruction).
    if (!s->insideOf) {
        s->insideOf = new (std::nothrow) SBarrierState::SInside[s->count]();
        if (!s->insideOf) AllocationFailed();
        s->insideCount = s->count;
    }
    s->rejoinCount = 0;
    s->remaining.store(s->count, std::memory_order_relaxed);
    s->participating.store(s->count, std::memory_order_relaxed);
    s->armed.store(1, std::memory_order_release);
}

SVarnelStatus CThreadBarrier::Register(u32* index, SBarrierToken* token) {
    if (!index || !token) return StatusInvalidArgument;
    SBarrierState* s = state;
    const u32 i = s->registered.fetch_add(1, std::memory_order_acq_rel);
    *index = i;
    // The slot is checked before it is written: a participant beyond the announced count must not
    // write past the token table (its caller sees the index and refuses it).
    if (!s->armed.load(std::memory_order_acquire) || !s->tokens || i >= s->count) return StatusInvalidArgument;
    token->event = platform::Event::Create(nullptr, false, false).release();
    token->released.store(0, std::memory_order_relaxed);
    token->left.store(0, std::memory_order_relaxed);
    token->waits = SAdaptiveWait{};
    token->resting.store(0, std::memory_order_relaxed);
    s->events[i] = token->event;
    s->tokens[i] = token;
    return StatusOk;
}

SVarnelStatus CThreadBarrier::Arrive(u32 index, u32 arg, u64 extra) {
    SBarrierState* s = state;
    InsideGuard inside(s, index);
    if (!s->armed.load(std::memory_order_acquire)) return StatusNotReady;
    if (index >= s->count || !s->tokens[index]) return StatusInvalidArgument;
    SBarrierToken* own = s->tokens[index];
    if (own->left.load(std::memory_order_acquire)) return StatusInvalidArgument;

    // Adaptive mode waits for the crossing number to move on: read before this arrival counts,
    // since the crossing cannot complete without it.
    const u32 crossing = s->crossings.load(std::memory_order_acquire);
    if (s->remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        Complete(index, arg, extra);
        return StatusOk;
    }
    if (blocking == BarrierAdaptive)
        WaitAdaptive(own, crossing);
    else if (blocking)
        WaitBlocking(own);
    else
        WaitSpinning(own);
    return StatusOk;
}

SVarnelStatus CThreadBarrier::Leave(u32 index, u32 arg, u64 extra) {
    SBarrierState* s = state;
    InsideGuard inside(s, index);
    if (!s->armed.load(std::memory_order_acquire)) return StatusNotReady;
    if (index >= s->count || !s->tokens[index]) return StatusInvalidArgument;
    if (s->tokens[index]->left.exchange(1, std::memory_order_acq_rel)) return StatusOk;
    // From here on the crossings release a token of the barrier's own in its place: the leaver's
    // may be freed once we return. Swapped before this arrival counts, so every later crossing's
    // release sees the swap.
    s->leftToken.left.store(1, std::memory_order_relaxed);
    s->tokens[index] = &s->leftToken;
    // Fewer arrivals from the next crossing on, before this crossing can complete and re-arm.
    s->participating.fetch_sub(1, std::memory_order_acq_rel);
    if (s->remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) Complete(index, arg, extra);
    return StatusOk;
}

SVarnelStatus CThreadBarrier::Rest(u32 index, u32 arg, u64 extra) {
    SBarrierState* s = state;
    InsideGuard inside(s, index);
    if (!s->armed.load(std::memory_order_acquire)) return StatusNotReady;
    if (blocking != BarrierAdaptive || index >= s->count || !s->tokens[index]) return StatusInvalidArgument;
    SBarrierToken* own = s->tokens[index];
    if (own->left.load(std::memory_order_acquire)) return StatusInvalidArgument;
    own->resting.store(1, std::memory_order_release);
    // One arrival fewer from the next crossing on, before this crossing can complete and re-arm.
    s->participating.fetch_sub(1, std::memory_order_acq_rel);
    if (s->remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) Complete(index, arg, extra);
    // Asleep on its own word: the crossings go on without waking it.
    while (own->resting.load(std::memory_order_acquire) != 0 && s->armed.load(std::memory_order_acquire))
        platform::WaitOnAddress(&own->resting, 1, platform::kWaitForeverNanos);
    // Its next wait follows no work of its own to compare with. Stored as the wait records'
    // fields are, since a benchmark may read them while the thread runs.
    std::atomic_ref<u64>(own->waits.lastEnd).store(0, std::memory_order_relaxed);
    if (own->left.load(std::memory_order_acquire)) return StatusNotReady;
    return s->armed.load(std::memory_order_acquire) ? StatusOk : StatusNotReady;
}

void CThreadBarrier::Dismiss(u32 index) {
    SBarrierState* s = state;
    if (!s->tokens || index >= s->count || !s->tokens[index]) return;
    SBarrierToken* t = s->tokens[index];
    if (t->resting.load(std::memory_order_acquire) == 0) return;
    for (u32 i = 0; i < s->rejoinCount; ++i) {
        if (s->rejoining[i] != index) continue;
        s->rejoining[i] = s->rejoining[--s->rejoinCount];
        s->participating.fetch_sub(1, std::memory_order_acq_rel);
        break;
    }
    // As for a participant that left: the barrier no longer reads its token.
    t->left.store(1, std::memory_order_release);
    s->leftToken.left.store(1, std::memory_order_relaxed);
    s->tokens[index] = &s->leftToken;
    t->resting.store(0, std::memory_order_release);
    platform::WakeByAddressAll(&t->resting);
}

void CThreadBarrier::Rejoin(u32 index) {
    SBarrierState* s = state;
    if (!s->tokens || index >= s->count || !s->tokens[index]) return;
    if (s->tokens[index]->resting.load(std::memory_order_acquire) == 0) return;
    for (u32 i = 0; i < s->rejoinCount; ++i)
        if (s->rejoining[i] == index) return;
    s->rejoining[s->rejoinCount++] = index;
    // Counted in before the crossing re-arms, so that the next crossing waits for it.
    s->participating.fetch_add(1, std::memory_order_acq_rel);
}

bool CThreadBarrier::IsResting(u32 index) const {
    const SBarrierState* s = state;
    return s->tokens && index < s->count && s->tokens[index] &&
           s->tokens[index]->resting.load(std::memory_order_acquire) != 0;
}

void CThreadBarrier::Disarm() {
    state->armed.store(0, std::memory_order_release);
    WakeResting();
}

void CThreadBarrier::WakeResting() {
    SBarrierState* s = state;
    if (!s->tokens) return;
    for (u32 i = 0; i < s->count; ++i) {
        SBarrierToken* t = s->tokens[i];
        if (t && t->resting.exchange(0, std::memory_order_acq_rel) != 0) platform::WakeByAddressAll(&t->resting);
    }
}

// The last arrival of a crossing: the serial end, then everybody else goes on.
void CThreadBarrier::Complete(u32 index, u32 arg, u64 extra) {
    SBarrierState* s = state;
    if (callback) callback(arg, index, userData, extra);
    // Re-armed before anybody is released, so a released participant may arrive again at once.
    s->remaining.store(s->participating.load(std::memory_order_acquire), std::memory_order_release);
    if (blocking == BarrierAdaptive) {
        // Those asked back, taken off the list before anybody is released (the next crossing's
        // last arrival reads the list again); the list is rare and short.
        std::vector<SBarrierToken*> back;
        if (s->rejoinCount) {
            back.reserve(s->rejoinCount);
            for (u32 i = 0; i < s->rejoinCount; ++i) back.push_back(s->tokens[s->rejoining[i]]);
            s->rejoinCount = 0;
        }
        // One wake for all who parked; those still spinning see the number move. The number goes
        // up before the parked count is read, and a participant counts itself parked before it
        // looks at the number: one of the two always sees the other.
        s->crossings.fetch_add(1, std::memory_order_seq_cst);
        if (s->parked.load(std::memory_order_seq_cst) != 0) platform::WakeByAddressAll(&s->crossings);
        // Those asked back go on only now: their next arrival belongs to the next crossing.
        for (SBarrierToken* t : back) {
            t->resting.store(0, std::memory_order_release);
            platform::WakeByAddressAll(&t->resting);
        }
        if (releasedCallback) releasedCallback(arg, index, userData, extra);
        return;
    }
    for (u32 i = 0; i < s->count; ++i)
        if (i != index && s->tokens[i]) s->tokens[i]->released.store(1, std::memory_order_release);
    for (u32 i = 0; i < s->count; ++i)
        if (i != index && s->events[i]) s->events[i]->Set();
    if (releasedCallback) releasedCallback(arg, index, userData, extra);
}

void CThreadBarrier::WaitBlocking(SBarrierToken* token) {
    // Asleep on the event at once. A signal left over from an earlier crossing wakes us with
    // `released` still 0: wait again.
    while (!token->released.load(std::memory_order_acquire)) {
        if (token->event)
            token->event->Wait(platform::kWaitInfinite, 0);
        else
            platform::YieldThread();  // the event could not be made: poll
    }
    token->released.store(0, std::memory_order_relaxed);
    if (token->event) token->event->Reset();
}

void CThreadBarrier::WaitSpinning(SBarrierToken* token) {
    if (token->released.load(std::memory_order_acquire)) {
        token->released.store(0, std::memory_order_relaxed);
        if (token->event) token->event->Reset();
        return;
    }
    const bool noSpin = state->noSpin.load(std::memory_order_relaxed) != 0;
    const u32 pauseEnd = noSpin ? 0 : kBarrierPauseIterations;
    const u32 longPauseEnd = noSpin ? 0 : kBarrierLongPauseIterations;
    const u32 yieldEnd = noSpin ? 0 : kBarrierYieldIterations;
    bool waited = false;
    for (u32 i = 0;; ++i) {
        if (i < pauseEnd) {
            platform::CpuPause();
        } else if (i < longPauseEnd) {
            for (int k = 0; k < 5; ++k) platform::CpuPause();
        } else if (i < yieldEnd) {
            platform::YieldThread();
        } else if (i == yieldEnd && !noSpin) {
            platform::YieldThread();  // the last chance before sleeping
        } else if (token->event) {
            // From here on every look at the flag that finds it clear sleeps again, so a stale
            // signal costs one extra wake-up instead of a busy loop at full speed. Without
            // spinning not even the event's short watch comes first.
            if (noSpin)
                token->event->Wait(platform::kWaitInfinite, 0);
            else
                token->event->Wait(platform::kWaitInfinite);
            waited = true;
        } else {
            platform::YieldThread();
        }
        if (token->released.load(std::memory_order_acquire)) break;
    }
    token->released.store(0, std::memory_order_relaxed);
    if (!waited && token->event) token->event->Reset();
}

void CThreadBarrier::WaitAdaptive(SBarrierToken* token, u32 crossing) {
    SBarrierState* s = state;
    const u64 arrived = platform::MonotonicNanos();
    const u64 spin = s->noSpin.load(std::memory_order_relaxed) ? 0 : AdaptiveSpinNanos(token->waits);
    auto released = [&] { return s->crossings.load(std::memory_order_acquire) != crossing; };
    bool ownTaken = false;
    if (spin) {
        // On the spot at first, then giving the processor away between looks. A look that comes
        // far later than the one before, with the waiter switched off its processor meanwhile,
        // means another thread ran here: it wants this processor, so the waiter parks now. A gap
        // without a switch is a virtual machine's host holding the processor back, which parking
        // would only make worse: the parked processor halts, and the host is slow to give it back.
        // The switches are counted once the wait has gone on for a moment (a count is a call to
        // the kernel, which a crossing that comes at once would wait for) and before every yield:
        // a yield that lets another thread run for a moment is no sign by itself, only a late
        // look with a switch in it.
        u64 switches = 0;
        bool counting = false;
        u64 now = arrived;
        for (u32 i = 1; !released(); ++i) {
            if (now - arrived < kSpinOnTheSpotNanos) {
                platform::CpuPause();
                if ((i & 15) != 0) continue;
            } else {
                switches = platform::ThreadPreemptions();
                counting = true;
                platform::YieldThread();
            }
            const u64 t = platform::MonotonicNanos();
            if (counting && t - now > kTakenGapNanos && platform::ThreadPreemptions() != switches) ownTaken = true;
            if (!counting && t - arrived >= kCountSwitchesAfterNanos) {
                switches = platform::ThreadPreemptions();
                counting = true;
            }
            now = t;
            if (ownTaken || now - arrived >= spin) break;
        }
    }
    bool parked = false;
    while (!released()) {
        s->parked.fetch_add(1, std::memory_order_seq_cst);
        // The kernel sleeps only while the number is still this crossing's.
        if (s->crossings.load(std::memory_order_seq_cst) == crossing) {
            platform::WaitOnAddress(&s->crossings, crossing, platform::kWaitForeverNanos);
            parked = true;
        }
        s->parked.fetch_sub(1, std::memory_order_seq_cst);
    }
    RecordAdaptiveWait(&token->waits, arrived, platform::MonotonicNanos(), parked, ownTaken);
}
