#pragma once
// Named or unnamed kernel events of the object model. A named event is shared with every other
// process that creates or opens the same name (the neuron data maps signal their readers so).
#include "varnel/VarnelObject.h"

namespace platform {
class Event;
}

class IVarnelEvent : public IVarnelObject {
public:
#ifndef VARNEL_INSTALLED_HEADER
    static const IVarnelGuid& Iid() { return IID_IVarnelEvent; }
#endif  // VARNEL_INSTALLED_HEADER
    /// Signals the event: 0, or 6 when the event has no handle.
    virtual SVarnelStatus Set() = 0;
    /// Makes the event unsignalled: 0, or 6 when the event has no handle.
    virtual SVarnelStatus Reset() = 0;
    /// Waits up to `milliseconds` (0xFFFFFFFF: no time-out): 0 when signalled, StatusNoContext on
    /// time-out or failure, 1 when the event has no handle.
    virtual SVarnelStatus Wait(u32 milliseconds) = 0;

protected:
    ~IVarnelEvent() = default;
};

/// Time-out of IVarnelEvent::Wait that never expires.
inline constexpr u32 kVarnelInfinite = 0xFFFFFFFFu;

#ifndef VARNEL_INSTALLED_HEADER
/// The private record of a CVarnelEvent.
struct SVarnelEventRecord {
    platform::Event* handle;  ///< the kernel event, null when creation failed
};

class CVarnelEvent : public VarnelImpl<IVarnelEvent> {
public:
    /// Creates the event, or opens the existing one of that name (made by this or another process;
    /// its reset mode and state then stay as they are). `name` null: an unnamed event; names up to
    /// 255 characters, "Global\X" and "X" naming the same event. On failure the event has no handle.
    CVarnelEvent(const char* name, u8 initialState, u8 manualReset);
    CVarnelEvent(const CVarnelEvent&) = delete;
    CVarnelEvent& operator=(const CVarnelEvent&) = delete;
    ~CVarnelEvent() override;

    SVarnelStatus Set() override;
    SVarnelStatus Reset() override;
    SVarnelStatus Wait(u32 milliseconds) override;
    /// Wait, but asleep in the kernel at once, without first watching the signal for a moment:
    /// for waits that are long by nature, where the watch would only take a processor from others.
    SVarnelStatus WaitAsleep(u32 milliseconds);
    /// Wait, watching the signal for up to `spinNanos` first (0: asleep at once).
    SVarnelStatus Wait(u32 milliseconds, u64 spinNanos);

    /// True when the kernel event exists.
    bool HasHandle() const { return record->handle != nullptr; }
    /// True when the constructor opened an event that existed already.
    bool Existed() const;
    /// The kernel event (null without handle), for waits on several events.
    platform::Event* Handle() const { return record->handle; }

private:
    SVarnelEventRecord* record;  ///< never null after construction
};

/// Waits for several events at once: `waitAll` 0 returns when any is signalled and stores its
/// index (the lowest signalled one) in `*index`; `waitAll` 1 returns when all are signalled at the
/// same time (taking all their signals). 0 when signalled; StatusNoContext on time-out or failure;
/// 1 for a bad argument (no events, more than 64, a null event, an event without handle, or the
/// same event twice).
SVarnelStatus WaitForVarnelEvents(CVarnelEvent* const* events, u32 count, u8 waitAll, u32 milliseconds, u32* index);
#endif  // VARNEL_INSTALLED_HEADER
