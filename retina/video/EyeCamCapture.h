#pragma once
// The client of the camera capture server: makes the shared section, its mutex and terminate
// event under names unique to this process, starts the server beside the library, and reads its
// frames in place.
#include "VideoCapture.h"
#include "camserver/GlimmerdProtocol.h"

#include "platform/Event.h"
#include "platform/NamedMutex.h"
#include "platform/SharedMemory.h"

#include <string>
#include <sys/types.h>

class CVideoCapture_EyeCam : public IVideoCapture {
public:
    CVideoCapture_EyeCam();
    ~CVideoCapture_EyeCam() override;

    /// Starts the server; 1 whether or not it started (the frames then stay at sequence 0).
    int Open(const char* source, unsigned width, unsigned height, float frameRate, float timeStep) override;
    /// The older slot and its sequence number, owning the frame mutex until ReleaseFrame; null when
    /// the mutex could not be had in time or the section's header is damaged.
    const cv::Mat* AcquireFrame(uint64_t* sequence) override;
    void ReleaseFrame(const cv::Mat* frame) override;
    void Close() override;

    /// The server's command line: program name, section, terminate event, mutex, resolution code
    /// (1 above 400 pixels wide) and the frame rate 100.
    std::vector<std::string> CommandLine(unsigned width) const;
    /// Where the server program is: beside this library, or in ../bin beside it.
    static std::string ServerPath();

    std::string sectionName, mutexName, terminateEventName, startEventName, stopEventName;
    std::unique_ptr<platform::Event> startEvent, stopEvent, terminateEvent;
    std::unique_ptr<platform::NamedMutex> frameMutex;
    std::unique_ptr<platform::SharedMemory> mapping;
    GlimmerdSharedHeader* header = nullptr;  ///< null when the section could not be made
    cv::Mat frames[2];                       ///< headers over the two slots, sized by the resolution code
    pid_t serverProcess = -1;
    bool opened = false;
    std::string serverPath;                  ///< absolute; ServerPath() unless set before Open

private:
    bool held_ = false;
    bool reportedDamage_ = false;
};
