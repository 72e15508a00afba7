/*
 * Wraps a platform event in a heap record and turns the platform's wait results into status codes.
 * The record's handle stays null when creation fails, so the methods test it before use. The free
 * wait function collects the handles of several events and waits on them in one platform call.
 */
#include "varnel/VarnelEvent.h"

#include "varnel/VarnelLog.h"
#include "varnel/VarnelMemory.h"

#include "platform/Event.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

CVarnelEvent::CVarnelEvent(const char* name, u8 initialState, u8 manualReset) {
    record = new (std::nothrow) SVarnelEventRecord{nullptr};
    if (!record) {
        MallocErrorExit();
    }
    std::unique_ptr<platform::Event> event = platform::Event::Create(name, manualReset != 0, initialState != 0);
    // The object still comes to life without a handle: Set and Reset then answer StatusNotReady,
    // the waits StatusInvalidArgument.
    if (!event) {
        LogMessage(LogError, LogLastError, "CVarnelEvent::CVarnelEvent failed while creating/opening Win32 event!");
        return;
    }
    // Ownership moves to the record here, and the destructor deletes it from there.
    record->handle = event.release();
}

CVarnelEvent::~CVarnelEvent() {
    delete record->handle;
    delete record;
}

bool CVarnelEvent::Existed() const { return record->handle && record->handle->Existed(); }

SVarnelStatus CVarnelEvent::Set() {
    if (!record->handle) return StatusNotReady;
    record->handle->Set();
    return StatusOk;
}

SVarnelStatus CVarnelEvent::Reset() {
    if (!record->handle) return StatusNotReady;
    record->handle->Reset();
    return StatusOk;
}

SVarnelStatus CVarnelEvent::Wait(u32 milliseconds) {
    if (!record->handle) return StatusInvalidArgument;
    // A timeout and a failed wait both come back as StatusNoContext, so the caller cannot tell
    // them apart.
    return record->handle->Wait(milliseconds) == platform::WaitResult::Signalled ? StatusOk : StatusNoContext;
}

SVarnelStatus CVarnelEvent::WaitAsleep(u32 milliseconds) { return Wait(milliseconds, u64(0)); }

SVarnelStatus CVarnelEvent::Wait(u32 milliseconds, u64 spinNanos) {
    if (!record->handle) return StatusInvalidArgument;
    return record->handle->Wait(milliseconds, spinNanos) == platform::WaitResult::Signalled ? StatusOk : StatusNoContext;
}

SVarnelStatus WaitForVarnelEvents(CVarnelEvent* const* events, u32 count, u8 waitAll, u32 milliseconds, u32* index) {
    // The upper bound protects the fixed array below, which has room for kMaxWaitEvents handles.
    if (!events || count == 0 || count > platform::kMaxWaitEvents) return StatusInvalidArgument;
    platform::Event* handles[platform::kMaxWaitEvents];
    for (u32 i = 0; i < count; ++i) {
        if (!events[i] || !events[i]->Handle()) return StatusInvalidArgument;
        handles[i] = events[i]->Handle();
    }
    size_t which = 0;
    switch (platform::WaitForEvents(handles, count, waitAll != 0, milliseconds, &which)) {
        case platform::WaitResult::Signalled:
            // The index is written on this path only; after a timeout or failure the caller's
            // variable keeps its old value.
            if (index) *index = u32(which);
            return StatusOk;
        case platform::WaitResult::TimedOut:
            return StatusNoContext;
        case platform::WaitResult::Failed:
            // errno is still the one left by the wait, so no other call may come between.
            return errno == EINVAL ? StatusInvalidArgument : StatusNoContext;
    }
    return StatusNoContext;
}
