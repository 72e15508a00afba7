#pragma once
// Kernel-style events: automatic or manual reset, waits with a time-out, waits for several.
// A named event lives in POSIX shared memory, so other processes that use the same name
// reach the same event.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

/// Time-out value that never expires.
inline constexpr uint32_t kWaitInfinite = 0xFFFFFFFFu;
/// Most events one WaitForEvents call accepts.
inline constexpr size_t kMaxWaitEvents = 64;

enum class WaitResult {
    Signalled,  ///< the event (or the events) were signalled
    TimedOut,   ///< the time-out passed first
    Failed,     ///< bad arguments or a broken event (errno tells why)
};

struct SEventState;

class Event {
public:
    /// Creates an event, or opens the existing one when `name` is already in use by this or another
    /// process (then `manualReset` and `initialState` are those of the existing event). A null or
    /// empty name makes a private event of this process. Returns null with errno set on failure.
    static std::unique_ptr<Event> Create(const char* name, bool manualReset, bool initialState);

    /// Opens an existing named event; null with errno = ENOENT when there is none.
    static std::unique_ptr<Event> Open(const char* name);

    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    /// Closes this handle; the last handle of a named event in any process removes its name.
    ~Event();

    /// Signals the event: wakes every waiter (manual reset) or one waiter (automatic reset).
    void Set();
    /// Makes the event unsignalled.
    void Reset();
    /// Waits until the event is signalled (and takes the signal of an automatic-reset event).
    /// A waiter first watches the signal for a short moment before it sleeps in the kernel.
    WaitResult Wait(uint32_t timeoutMs);
    /// The same, watching the signal for up to `watchNanos` (within the time-out) before it
    /// sleeps: at first on the spot, then giving up its processor between looks to any thread that
    /// is ready to run. For waits that are usually short and whose wake-up latency matters (the
    /// compute threads at their barrier).
    WaitResult Wait(uint32_t timeoutMs, uint64_t watchNanos);
    /// Whether the event is signalled now, without taking the signal.
    bool IsSignalled() const;

    /// True for a manual-reset event.
    bool IsManualReset() const;
    /// True when Create opened an event that existed already.
    bool Existed() const { return existed_; }
    /// The shared-memory name ("" for a private event).
    const std::string& SharedName() const { return sharedName_; }
    /// Removes the name of a named event now, while it stays usable through every handle already
    /// open (in any process); from then on the name opens nothing, and a Create of it makes a new,
    /// unrelated event. Nothing for a private event or a name already removed.
    void RemoveName();

private:
    friend WaitResult WaitForEvents(Event* const* events, size_t count, bool waitAll, uint32_t timeoutMs,
                                    size_t* signalledIndex);
    Event() = default;
    SEventState* state_ = nullptr;
    size_t mappedSize_ = 0;  ///< bytes mapped for a named event, 0 for a private one
    bool existed_ = false;
    std::string sharedName_;
};

/// Waits for any (`waitAll` false) or all (`waitAll` true) of up to kMaxWaitEvents events. With
/// any, `*signalledIndex` receives the lowest index that was signalled and only that event's
/// signal is taken; with all, the signals of all events are taken together once all are
/// signalled at the same time. The same event twice in one call is refused (Failed, EINVAL).
WaitResult WaitForEvents(Event* const* events, size_t count, bool waitAll, uint32_t timeoutMs,
                         size_t* signalledIndex);

/// The shared-memory name of an event or mapping name: a leading "Global\" or "Local\" is dropped,
/// every character other than letters, digits, '.', '_' and '-' becomes '_', and the result starts
/// with '/'. Empty for a null or empty name.
std::string SharedObjectName(const char* name);

}  // namespace platform
