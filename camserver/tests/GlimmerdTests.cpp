// Glimmerd run as a child process against a client made here: command-line and start-up
// failures, the frame hand-off with a synthetic camera, stopping, the watchdog, and a section
// whose slot size was damaged.
#include "CameraProvider.h"
#include "Eventually.h"
#include "camserver/GlimmerdProtocol.h"

#include "platform/Event.h"
#include "platform/NamedMutex.h"
#include "platform/Process.h"
#include "platform/SharedMemory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Glimmerd with its output in files, under the camera named by `camera`.
struct SServer {
    pid_t pid = -1;
    std::string out, err;

    void Start(const std::vector<std::string>& args, const char* camera) {
        static int run = 0;
        const std::string stem = ::testing::TempDir() + "glimmerd." + std::to_string(getpid()) + "." + std::to_string(++run);
        out = stem + ".out";
        err = stem + ".err";
        setenv("GLIMMERD_CAMERA", camera, 1);
        std::vector<std::string> argv = {"sh", "-c", "exec \"$0\" \"$@\" >\"$OUT\" 2>\"$ERR\"", GLIMMERD_TEST_PATH};
        argv.insert(argv.end(), args.begin() + 1, args.end());
        // The program name the server sees does not matter here; the arguments after it do.
        setenv("OUT", out.c_str(), 1);
        setenv("ERR", err.c_str(), 1);
        pid = platform::StartProcess("/bin/sh", argv);
        ASSERT_GT(pid, 0);
    }
    int Wait(unsigned ms = 10000) {
        int status = -100;
        if (!platform::WaitProcess(pid, ms, &status)) {
            platform::KillProcess(pid);
            return -200;
        }
        pid = -1;
        return status;
    }
    ~SServer() {
        if (pid > 0) platform::KillProcess(pid);
    }
};

// The client's side: the section, the mutex and the terminate event, made here.
struct SClient {
    std::string section, mutexName, eventName;
    std::unique_ptr<platform::SharedMemory> memory;
    std::unique_ptr<platform::NamedMutex> mutex;
    std::unique_ptr<platform::Event> terminate;
    GlimmerdSharedHeader* header = nullptr;

    SClient() {
        static int made = 0;
        const std::string suffix = "." + std::to_string(getpid()) + ".t" + std::to_string(++made);
        section = kGlimmerdSectionName + suffix;
        mutexName = kGlimmerdMutexName + suffix;
        eventName = kGlimmerdTerminateEventName + suffix;
        platform::SharedMemoryError error;
        memory = platform::SharedMemory::Create(section.c_str(), kGlimmerdSectionSize, &error);
        mutex = platform::NamedMutex::Create(mutexName.c_str());
        terminate = platform::Event::Create(eventName.c_str(), false, false);
        if (!memory || !mutex || !terminate) return;
        header = static_cast<GlimmerdSharedHeader*>(memory->Data());
        header->slotSize = kGlimmerdSlotSize;
    }
    std::vector<std::string> Args(const char* code = "0", const char* rate = "1000") const {
        return {kGlimmerdProgramName, section, eventName, mutexName, code, rate};
    }
    const uint8_t* Slot(uint32_t i) const {
        return static_cast<const uint8_t*>(memory->Data()) + kGlimmerdFrameOffset + uint64_t(i) * kGlimmerdSlotSize;
    }
};

struct SObservation {
    uint32_t slotIndex;
    uint64_t sequence[2];
    uint64_t stamp[2];
};

// Takes frames as the retina's client does (mutex from take to release, heartbeat at release)
// until `count` new frames were seen.
std::vector<SObservation> TakeFrames(SClient& client, size_t count) {
    std::vector<SObservation> seen;
    uint64_t newest = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen.size() < count && std::chrono::steady_clock::now() < until) {
        if (client.mutex->Lock(2000) != platform::MutexWait::Acquired) continue;
        const GlimmerdSharedHeader& h = *client.header;
        const uint64_t latest = std::max(h.sequence[0], h.sequence[1]);
        if (latest > newest) {
            newest = latest;
            seen.push_back({h.slotIndex, {h.sequence[0], h.sequence[1]},
                            {SyntheticFrameStamp(client.Slot(0)), SyntheticFrameStamp(client.Slot(1))}});
        }
        ++client.header->heartbeat;
        client.mutex->Unlock();
        usleep(200);
    }
    return seen;
}

}  // namespace

TEST(Glimmerd, WrongArgumentCountIsSilent) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"Glimmerd.exe", "a", "b", "c", "0"},
          std::vector<std::string>{"Glimmerd.exe", "a", "b", "c", "0", "100", "x"}}) {
        SServer server;
        server.Start(args, "synthetic");
        EXPECT_EQ(server.Wait(), 0);
        EXPECT_EQ(ReadFile(server.out), "");
        EXPECT_EQ(ReadFile(server.err), "");
    }
}

TEST(Glimmerd, MissingObjectsAndCameras) {
    SClient client;
    ASSERT_NE(client.header, nullptr);
    struct SCase {
        std::vector<std::string> args;
        const char* camera;
        int status;
        std::string out;
    } cases[] = {
        {{"Glimmerd.exe", client.section, "Global\\NoSuchEvent.g1", client.mutexName, "0", "100"}, "synthetic", 255,
         "error opening hTerminateEvent Global\\NoSuchEvent.g1\n"},
        {{"Glimmerd.exe", client.section, client.eventName, "Global\\NoSuchMutex.g1", "0", "100"}, "synthetic", 255,
         "error opening hMutex Global\\NoSuchMutex.g1\n"},
        {{"Glimmerd.exe", "Global\\NoSuchSection.g1", client.eventName, client.mutexName, "0", "100"}, "synthetic", 255,
         "Error mapping file Global\\NoSuchSection.g1\n"},
        {client.Args(), "none", 0, "No PS3Eye cameras detected\n"},
        {client.Args(), "fail-create", 0, "Error creating camera!\n"},
    };
    for (const SCase& c : cases) {
        SServer server;
        server.Start(c.args, c.camera);
        EXPECT_EQ(server.Wait(), c.status) << c.out;
        EXPECT_EQ(ReadFile(server.out), c.out);
    }
    // A camera that could not be created leaves the terminate event unset and the frames unwritten.
    EXPECT_FALSE(client.terminate->IsSignalled());
    EXPECT_EQ(client.header->sequence[0], 0u);
}

TEST(Glimmerd, SlotsAlternateAndSequencesRiseUntilStopped) {
    SClient client;
    ASSERT_NE(client.header, nullptr);
    SServer server;
    server.Start(client.Args(), "synthetic");
    const std::vector<SObservation> seen = TakeFrames(client, 40);
    ASSERT_EQ(seen.size(), 40u) << ReadFile(server.err);
    EXPECT_EQ(client.header->serverRunning, 1u);
    for (size_t k = 0; k < seen.size(); ++k) {
        const SObservation& o = seen[k];
        // The slot the server fills next holds the older frame; the other the newest.
        const uint32_t newest = o.slotIndex ^ 1u;
        EXPECT_GT(o.sequence[newest], o.sequence[o.slotIndex]) << k;
        for (int i = 0; i < 2; ++i) {
            if (o.sequence[i] != 0) {
                EXPECT_EQ(o.stamp[i], o.sequence[i]) << k;
            }
        }
        if (k > 0) {
            EXPECT_GT(o.sequence[newest], std::max(seen[k - 1].sequence[0], seen[k - 1].sequence[1])) << k;
        }
    }
    // Every frame goes to the other slot: even attempts in one, odd in the other (no frame was missed).
    for (const SObservation& o : seen) {
        if (o.sequence[0] != 0) {
            EXPECT_EQ(o.sequence[0] % 2, 1u);
        }
        if (o.sequence[1] != 0) {
            EXPECT_EQ(o.sequence[1] % 2, 0u);
        }
    }

    const auto asked = std::chrono::steady_clock::now();
    GlimmerdStore(client.header->stopRequest, 1);
    EXPECT_EQ(client.terminate->Wait(2100), platform::WaitResult::Signalled);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(2100));
    EXPECT_EQ(server.Wait(), 0);
    const std::string err = ReadFile(server.err), out = ReadFile(server.out);
    EXPECT_EQ(err, "Glimmerd: Capture stopped, Glimmerd will now terminate.\n");
    // "[yymmddhhmmss" and the tenth of a second, then "] ".
    ASSERT_EQ(out.size(), 16u) << out;
    EXPECT_EQ(out[0], '[');
    EXPECT_EQ(out.substr(14), "] ");
    EXPECT_EQ(out.find_first_not_of("0123456789", 1), 14u);
}

TEST(Glimmerd, MissedFramesLeaveGapsInTheSequence) {
    SClient client;
    ASSERT_NE(client.header, nullptr);
    SServer server;
    server.Start(client.Args(), "synthetic-miss-3");
    const std::vector<SObservation> seen = TakeFrames(client, 20);
    ASSERT_EQ(seen.size(), 20u) << ReadFile(server.err);
    for (const SObservation& o : seen)
        for (uint64_t s : o.sequence) {
            if (s != 0) {
                EXPECT_NE(s % 3, 0u) << s;
            }
        }
    GlimmerdStore(client.header->stopRequest, 1);
    EXPECT_EQ(server.Wait(), 0);
}

TEST(Glimmerd, IdleClientGetsTheWatchdogLine) {
    SClient client;
    ASSERT_NE(client.header, nullptr);
    SServer server;
    server.Start(client.Args(), "synthetic");
    // Nobody releases a frame: at 1000 frames per second the check at attempt 750 or 1500 fires.
    EXPECT_EQ(client.terminate->Wait(5000), platform::WaitResult::Signalled);
    EXPECT_EQ(server.Wait(), 0);
    EXPECT_EQ(ReadFile(server.err),
              "Glimmerd: Watchdog timer triggered, calling process does not respond.\n"
              "Glimmerd: Capture stopped, Glimmerd will now terminate.\n");
    EXPECT_GE(std::max(client.header->sequence[0], client.header->sequence[1]), kGlimmerdWatchdogAttempts);
}

TEST(Glimmerd, DamagedSlotSizeWritesNoFrame) {
    SClient client;
    ASSERT_NE(client.header, nullptr);
    client.header->slotSize = 5000000;  // two such slots overrun the section
    SServer server;
    server.Start(client.Args(), "synthetic");
    EXPECT_EQ(client.terminate->Wait(5000), platform::WaitResult::Signalled);
    EXPECT_EQ(server.Wait(), 0);
    EXPECT_EQ(client.header->sequence[0], 0u);
    EXPECT_EQ(client.header->sequence[1], 0u);
    EXPECT_NE(ReadFile(server.err).find("slot size 5000000 does not hold two frames"), std::string::npos);
}

TEST(Glimmerd, DamagedSlotIndexStaysInTheSection) {
    SClient client;
    ASSERT_NE(client.header, nullptr);
    client.header->slotIndex = 7;  // taken modulo 2 by the server
    SServer server;
    server.Start(client.Args("1"), "synthetic");
    const std::vector<SObservation> seen = TakeFrames(client, 4);
    ASSERT_EQ(seen.size(), 4u) << ReadFile(server.err);
    // Slot 1 got the first frame and every odd one after it, at 640 x 480: its last pixel is written.
    for (const SObservation& o : seen) {
        EXPECT_EQ(o.sequence[1] % 2, 1u);
        EXPECT_EQ(o.sequence[0] % 2, 0u);
    }
    const uint8_t* slot = client.Slot(1);
    EXPECT_EQ(slot[640 * 480 * 4 - 1], 0xff);
    GlimmerdStore(client.header->stopRequest, 1);
    EXPECT_EQ(server.Wait(), 0);
}
