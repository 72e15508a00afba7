// Glimmerd: the camera capture server. Fills the two frame slots of a shared section that its
// client created, numbering each frame by the capture attempt that produced it, until the client
// asks it to stop or stops taking frames.
//
//   Glimmerd <section> <terminate event> <mutex> <resolution code> <frame rate>
#include "CameraProvider.h"
#include "camserver/GlimmerdProtocol.h"

#include "platform/Clock.h"
#include "platform/Event.h"
#include "platform/NamedMutex.h"
#include "platform/ProgramUsage.h"
#include "platform/SharedMemory.h"
#include "platform/SysInfo.h"
#include "platform/Thread.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace {

struct SCaptureContext {
    ICameraProvider* camera;
    uint32_t colourMode = 1;
    uint32_t resolutionCode;
    float frameRate;
    platform::Event* terminateEvent;
    platform::NamedMutex* mutex;
    platform::SharedMemory* section;
};

// A line with the time prefix on standard output and the text on standard error.
void TimedLine(const char* text) {
    const platform::UtcTime t = platform::UtcNow();
    std::fflush(stderr);
    std::printf("[%02d%02d%02d%02d%02d%02d%01d] ", t.year % 2000, t.month, t.day, t.hour, t.minute, t.second,
                t.millisecond / 100);
    std::fflush(stdout);
    std::fputs(text, stderr);
    std::fflush(stderr);
}

// Decimal text; anything else reads as 0.
uint32_t ReadNumber(const char* text) { return uint32_t(std::strtoul(text, nullptr, 10)); }

void CaptureThread(SCaptureContext* context) {
    if (platform::OnlineProcessorCount() > 1) {
        // The even-numbered processors; the retina's capture thread keeps to the odd ones.
        platform::PlaceThread(pthread_self(), 0, 0x55555555u, -1);
        platform::SleepMs(1);
    }
    auto* base = static_cast<uint8_t*>(context->section->Data());
    auto* header = reinterpret_cast<GlimmerdSharedHeader*>(base);
    ICameraProvider& camera = *context->camera;
    if (!camera.Create(context->resolutionCode, context->frameRate)) {
        std::printf("Error creating camera!\n");
        std::fflush(stdout);
        return;
    }
    header->serverFrameArea = 0;  // our address does not fit the 32-bit word; the client never reads it
    camera.Start();
    uint64_t lastHeartbeat = header->heartbeat;
    GlimmerdStore(header->serverRunning, 1);
    const uint32_t slotSize = header->slotSize;
    // The slot size comes from the client: write no frame unless both slots fit the section.
    const bool slotsFit = GlimmerdSlotsFit(slotSize, context->section->Size());
    if (!slotsFit) {
        std::fprintf(stderr, "Glimmerd: the shared section's slot size %u does not hold two frames, no frame is written\n",
                     slotSize);
        std::fflush(stderr);
    }
    uint64_t attempt = 1;
    bool watchdogFired = false;
    while (slotsFit) {
        // The frame is awaited outside the mutex and written under it: the client is never kept
        // from its frame while the camera is still exposing the next one.
        const bool ready = camera.WaitFrame(kGlimmerdFrameTimeoutMs);
        const platform::MutexWait wait = context->mutex->Lock(kGlimmerdFrameTimeoutMs);
        if (wait == platform::MutexWait::Acquired || wait == platform::MutexWait::Abandoned) {
            // The slot index comes from the shared section: keep it to the two slots.
            const uint32_t slot = header->slotIndex & 1u;
            uint8_t* frame = base + kGlimmerdFrameOffset + uint64_t(slot) * slotSize;
            if (ready && camera.ReadFrame(frame)) {
                header->sequence[slot] = attempt;
                header->slotIndex = slot == 0 ? 1 : 0;
                if (attempt % kGlimmerdWatchdogAttempts == 0) {
                    if (header->heartbeat == lastHeartbeat) {
                        TimedLine("Glimmerd: Watchdog timer triggered, calling process does not respond.\n");
                        watchdogFired = true;
                    } else {
                        lastHeartbeat = header->heartbeat;
                    }
                }
            }
            context->mutex->Unlock();
            ++attempt;
        }
        if (GlimmerdLoad(header->stopRequest) != 0 || watchdogFired) break;
    }
    camera.Stop();
    TimedLine("Glimmerd: Capture stopped, Glimmerd will now terminate.\n");
    context->terminateEvent->Set();
}

}  // namespace

int main(int argc, char** argv) {
    // A user asking for the usage gets it; any other count ends the program quietly, as a client
    // that starts it with a wrong line expects.
    const int exitCode = platform::CheckProgramOptions(
        argc, argv,
        "usage: Glimmerd SECTION TERMINATE_EVENT MUTEX RESOLUTION FRAMERATE\n"
        "  started by the retina library: the names of its shared section, terminate event and frame\n"
        "  mutex, the resolution code (0: 320 x 240, 1: 640 x 480) and the camera frame rate\n");
    if (exitCode >= 0) return exitCode;
    if (argc != kGlimmerdArgumentCount) return 0;
    const char* sectionName = argv[1];
    const char* eventName = argv[2];
    const char* mutexName = argv[3];
    const uint32_t resolutionCode = ReadNumber(argv[4]);
    const uint32_t frameRate = ReadNumber(argv[5]);

    std::unique_ptr<platform::Event> terminateEvent = platform::Event::Open(eventName);
    if (!terminateEvent) {
        std::printf("error opening hTerminateEvent %s\n", eventName);
        return -1;
    }
    std::unique_ptr<platform::NamedMutex> mutex = platform::NamedMutex::Open(mutexName);
    if (!mutex) {
        std::printf("error opening hMutex %s\n", mutexName);
        return -1;
    }
    platform::SharedMemoryError error;
    std::unique_ptr<platform::SharedMemory> section =
        platform::SharedMemory::OpenReadWrite(sectionName, kGlimmerdSectionSize, &error);
    if (!section) {
        std::printf("Error mapping file %s\n", sectionName);
        return -1;
    }
    std::unique_ptr<ICameraProvider> camera = MakeCameraProvider();
    if (camera->Count() == 0) {
        std::printf("No PS3Eye cameras detected\n");
        return 0;
    }
    SCaptureContext context{camera.get(), 1, resolutionCode, float(frameRate), terminateEvent.get(), mutex.get(),
                            section.get()};
    try {
        std::thread capture([&context] {
            platform::SetThreadPriority(platform::CurrentThreadId(), platform::PriorityTimeCritical);
            CaptureThread(&context);
        });
        capture.join();
    } catch (const std::system_error&) {
        std::fprintf(stderr, "Glimmerd: Could not create capture thread\n");
    }
    return 0;
}
