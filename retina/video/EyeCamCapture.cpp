/*
 * Runs a separate camera server process and reads its frames straight from shared memory. The
 * constructor creates the named objects and a zeroed header, and Open lays two Mats over the frame
 * slots and passes the names to the server on its command line. AcquireFrame locks the mutex and
 * returns a pointer into the section, which ReleaseFrame ends by unlocking. Close asks the server
 * to stop and waits for it, while the section itself stays mapped until the object is destroyed.
 */
#include "EyeCamCapture.h"

#include "platform/Process.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Longest wait for the frame mutex: the server holds it only while it writes one frame.
constexpr uint32_t kFrameMutexWaitMs = 2000;
// How long Close waits for the server to end after its terminate event (it ends right after).
constexpr unsigned kServerExitWaitMs = 3000;

// The process id separates processes and the atomic counter separates objects within one, even
// when threads create them at the same time.
std::string UniqueSuffix() {
    static std::atomic<unsigned> made{0};
    return "." + std::to_string(getpid()) + "." + std::to_string(++made);
}

bool IsProgram(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

// Searches relative to the module that contains this very function, not the working directory.
// Returns an empty string if no candidate is an executable regular file.
std::string CVideoCapture_EyeCam::ServerPath() {
    const std::string dir = platform::ModuleDirOf(reinterpret_cast<const void*>(&CVideoCapture_EyeCam::ServerPath));
    if (dir.empty()) return "";
    for (const std::string& candidate : {dir + "/Glimmerd", dir + "/../bin/Glimmerd"})
        if (IsProgram(candidate)) return candidate;
    return "";
}

CVideoCapture_EyeCam::CVideoCapture_EyeCam() {
    // Names of our own: another engine's server, or another user, cannot reach these objects.
    const std::string suffix = UniqueSuffix();
    sectionName = kGlimmerdSectionName + suffix;
    mutexName = kGlimmerdMutexName + suffix;
    terminateEventName = kGlimmerdTerminateEventName + suffix;
    startEventName = kGlimmerdStartEventName + suffix;
    stopEventName = kGlimmerdStopEventName + suffix;
    startEvent = platform::Event::Create(startEventName.c_str(), false, false);
    stopEvent = platform::Event::Create(stopEventName.c_str(), false, false);
    terminateEvent = platform::Event::Create(terminateEventName.c_str(), false, false);
    // An event that already existed may belong to someone else, so it is dropped; Open then
    // returns without starting a server.
    if (terminateEvent && terminateEvent->Existed()) terminateEvent.reset();
    frameMutex = platform::NamedMutex::Create(mutexName.c_str());
    platform::SharedMemoryError error;
    mapping = platform::SharedMemory::Create(sectionName.c_str(), kGlimmerdSectionSize, &error);
    if (!mapping) {
        std::cout << (error == platform::SharedMemoryError::Map ? "MapViewOfFile() error!" : "CreateFileMappingA() error!")
                  << std::endl;
        // header stays null, which Open, AcquireFrame and Close each test before using the
        // section.
        return;
    }
    header = static_cast<GlimmerdSharedHeader*>(mapping->Data());
    std::memset(header, 0, sizeof *header);
    header->slotSize = kGlimmerdSlotSize;
    // This address holds in the present process only, since another process may map the section
    // elsewhere.
    header->clientFrameArea = reinterpret_cast<uintptr_t>(mapping->Data()) + kGlimmerdFrameOffset;
}

CVideoCapture_EyeCam::~CVideoCapture_EyeCam() { Close(); }

std::vector<std::string> CVideoCapture_EyeCam::CommandLine(unsigned width) const {
    // Open sizes its Mats by the same rule: width 400 gives code 0 and 401 gives code 1. Change
    // both together, or the Mats no longer match the resolution asked of the server.
    const unsigned code = width > 400 ? 1 : 0;
    return {kGlimmerdProgramName, sectionName, terminateEventName, mutexName, std::to_string(code), "100"};
}

int CVideoCapture_EyeCam::Open(const char*, unsigned width, unsigned height, float, float) {
    // Set before any early return, so that Close does its work however far Open got.
    opened = true;
    // The client reads the slots at the size the server writes them.
    const unsigned code = width > 400 ? 1 : 0;
    if (header) {
        uint8_t* base = static_cast<uint8_t*>(mapping->Data()) + kGlimmerdFrameOffset;
        // The Mats neither copy nor own the pixels, so they are valid only as long as mapping
        // lives.
        for (int i = 0; i < 2; ++i)
            frames[i] = cv::Mat(GlimmerdFrameHeight(code), GlimmerdFrameWidth(code), CV_8UC4, base + size_t(i) * kGlimmerdSlotSize);
    }
    if (!header || !frameMutex || !terminateEvent) return 1;
    const std::string path = serverPath.empty() ? ServerPath() : serverPath;
    if (path.empty()) {
        std::cerr << "The camera server Glimmerd was not found beside the retina library." << std::endl;
        return 1;
    }
    serverProcess = platform::StartProcess(path, CommandLine(width));
    if (serverProcess < 0) std::cerr << "The camera server " << path << " could not be started." << std::endl;
    return 1;
}

const cv::Mat* CVideoCapture_EyeCam::AcquireFrame(uint64_t* sequence) {
    if (!header || !frameMutex) return nullptr;
    const platform::MutexWait wait = frameMutex->Lock(kFrameMutexWaitMs);
    // An abandoned mutex counts as acquired, so a server that died holding it does not block
    // reading.
    if (wait != platform::MutexWait::Acquired && wait != platform::MutexWait::Abandoned) return nullptr;
    held_ = true;
    // Copied once, so the value checked below is the value used as index even if the header
    // changes meanwhile.
    const uint32_t slot = header->slotIndex;
    // The header is written by another process: take a frame only from a slot that exists.
    if (slot > 1 || !GlimmerdSlotsFit(header->slotSize, mapping->Size())) {
        // Reported once per object, as a damaged header would otherwise print a message at every
        // call.
        if (!reportedDamage_) {
            std::cerr << "The camera server's shared section is damaged (slot " << slot << ", slot size "
                      << header->slotSize << "): its frames are not read." << std::endl;
            reportedDamage_ = true;
        }
        return nullptr;
    }
    *sequence = header->sequence[slot];
    return &frames[slot];
}

void CVideoCapture_EyeCam::ReleaseFrame(const cv::Mat*) {
    // Makes the call harmless after an AcquireFrame that did not get the mutex. held_ also implies
    // that header is not null.
    if (!held_) return;
    ++header->heartbeat;
    held_ = false;
    frameMutex->Unlock();
}

void CVideoCapture_EyeCam::Close() {
    // The server needs the mutex to write a frame, so it must be free before the wait for the
    // server begins.
    if (held_) ReleaseFrame(nullptr);
    if (!opened) return;
    // A second call, such as the destructor's after an explicit Close, then does nothing.
    opened = false;
    if (header) GlimmerdStore(header->stopRequest, 1);
    if (serverProcess > 0) {
        // Waited for only if the server has reported itself running. With the exit wait below,
        // Close can take about four seconds before it kills the process.
        if (header && GlimmerdLoad(header->serverRunning) != 0 && terminateEvent) terminateEvent->Wait(1000);
        // The server ends right after its terminate event; one that does not is ended here.
        if (!platform::WaitProcess(serverProcess, kServerExitWaitMs, nullptr)) platform::KillProcess(serverProcess);
        serverProcess = -1;
    }
}
