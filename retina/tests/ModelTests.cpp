// The retina model: the ganglion-cell update and work split, the spike file, the condition
// variables, the factory and interface, and the threads in free-running and lock-step modes
// against a fake engine.
#include "Eventually.h"
#include "FakeEngine.h"
#include "RetinaTestUtil.h"
#include "TestClips.h"
#include "model/ConditionVariable.h"
#include "model/RgcArray.h"
#include "model/SpikeFile.h"
#include "model/SpikingRetinaModel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// The process id keeps test processes that run at the same time from sharing a file. Nothing is
// created here, and the test that uses the path removes its file at the end.
std::string TempPath(const char* stem) {
    return ::testing::TempDir() + stem + "." + std::to_string(getpid());
}

// The static local makes the clip at the first call, and later tests get the same string back. The
// tests that play the clip assert first that the string is not empty.
const std::string& SquareClip() {
    static const std::string clip = MakeMovingSquareClip("model_clip", 320, 240, 25);
    return clip;
}

// The defaults describe a free-running retina of 80 x 60 that neither records nor plays back. A
// sourceType of 2 goes with a video file and 1 with the camera server.
struct SModelArgs {
    uint32_t sourceType = 2;
    uint32_t width = 80, height = 60;
    bool lockStep = false;
    uint8_t spikeFileMode = 0;
    std::string spikeFile;
    std::string source;
    bool viewer = false;
};

// The model gets pointers to the engine's state, step counter and trigger, so the engine is
// declared before the model in each test and outlives it. The caller hands the result back to
// DestroyRetinaInterface.
IRetinaInterface* MakeModel(CFakeEngine& engine, const SModelArgs& a) {
    IRetinaInterface* model = nullptr;
    RetinaInterfaceFactory(&model, a.viewer, a.viewer, a.sourceType, 0.01f, a.width, a.height, 0, 320, 240, 25,
                           &engine.state, &engine.stepCounter, a.source.c_str(), a.lockStep, engine.trigger.get(),
                           a.spikeFileMode, a.spikeFile.c_str());
    return model;
}

// Runs a lock-step model against one compute thread until `steps` steps are complete, then stops
// the retina while the engine goes on stepping; the spike lists of the first `steps` steps.
std::vector<std::vector<uint32_t>> LockStepRun(const SModelArgs& args, uint64_t steps, double* stopSeconds) {
    CFakeEngine engine(1, true);
    IRetinaInterface* model = MakeModel(engine, args);
    // The model is connected before Start, so its thread finds the callbacks in place. The trigger
    // comes last, since no lock-step retina crosses the barrier before it is set.
    engine.Connect(model, true);
    model->Start();
    engine.StartComputeThreads();
    engine.trigger->Set();
    // EXPECT is used because ASSERT needs a function that returns void. A run that falls short
    // therefore goes on to the cleanup below.
    EXPECT_TRUE(Eventually([&] { return engine.Steps() >= steps; }));
    const auto asked = Clock::now();
    model->Stop();
    *stopSeconds = std::chrono::duration<double>(Clock::now() - asked).count();
    // The engine keeps stepping without the retina that left.
    const uint64_t reached = engine.Steps();
    EXPECT_TRUE(Eventually([&] { return engine.Steps() >= reached + 20; }));
    engine.StopComputeThreads();
    DestroyRetinaInterface(&model);
    // The lists are fetched once the compute threads have stopped and the model is gone, so
    // nothing can add to them any more.
    std::vector<std::vector<uint32_t>> lists = engine.SpikeLists();
    // The engine went past the wanted count while the retina was stopping. Cutting the lists to
    // `steps` makes two runs comparable; a run that fell short is filled up with empty lists, so
    // callers may index up to steps - 1.
    lists.resize(steps);
    return lists;
}

}  // namespace

TEST(GanglionCell, UpdateExamples) {
    float v = -70, u = 7;
    // The cell's two state values are changed in place and the return value tells whether it
    // spiked. Without input v falls by 21, from -70 to -91, while u rises by 0.042.
    EXPECT_FALSE(RgcUpdateCell(v, u, 0.0f));
    EXPECT_FLOAT_EQ(v, -91.0f);
    EXPECT_NEAR(u, 7.042f, 1e-5);

    // The input current is clamped at 105 (after the gain of the caller).
    float v1 = -60, u1 = 2, v2 = -60, u2 = 2;
    RgcUpdateCell(v1, u1, 105.0f);
    RgcUpdateCell(v2, u2, 500.0f);
    // Exact comparison is right here: once 500 is cut to 105, both calls do the same arithmetic on
    // the same start values.
    EXPECT_EQ(v1, v2);
    EXPECT_EQ(u1, u2);

    // A spiking step ends at -70 with u raised by about 6.
    float vs = 20, us = 0;
    EXPECT_TRUE(RgcUpdateCell(vs, us, 100.0f));
    EXPECT_EQ(vs, -70.0f);
    EXPECT_GT(us, 5.5f);
    EXPECT_LT(us, 6.5f);
}

TEST(GanglionCell, WorkSplitUpdatesEveryCellOnce) {
    // 76800 lies above 65536, so p2 is the next power of two, 131072. That makes 131072 / 64 =
    // 2048 chunks, and 2048 / 8 workers = 256 chunks for each of them.
    RgcWorkSplit engineSize(76800, 8);
    EXPECT_EQ(engineSize.p2, 131072u);
    EXPECT_EQ(engineSize.chunkSize, 64u);
    EXPECT_EQ(engineSize.chunksPerWorker, 256u);
    // Workers 0 to 4 own all cells: chunk 1200 (the first empty one) belongs to worker 4.
    EXPECT_EQ(76800u / 64u / 256u, 4u);

    // The counts cover no cells, fewer cells than a chunk, both neighbours of the chunk size 64,
    // exact powers of two and sizes in between. The worker counts include many that are not powers
    // of two and many that exceed the number of cells.
    for (uint32_t cells : {76800u, 0u, 1u, 5u, 63u, 64u, 65u, 1000u, 4096u, 12288u}) {
        for (uint32_t workers = 1; workers <= 64; ++workers) {
            RgcWorkSplit split(cells, workers);
            std::vector<int> seen(cells, 0);
            // The second round proves Reset: a chunk that stayed claimed would leave its cells at
            // 1, and one handed out twice in a round would push them above 2.
            for (int step = 0; step < 2; ++step) {
                // Workers take turns claiming one chunk each, as far as they can.
                std::vector<bool> finished(workers, false);
                uint32_t active = workers;
                while (active) {
                    for (uint32_t i = 0; i < workers; ++i) {
                        if (finished[i]) continue;
                        uint32_t chunk, first, end;
                        // A refused claim ends the step for this worker. It is not asked again
                        // until Reset, and the round is over when the last worker has been
                        // refused.
                        if (!split.Claim(i, &chunk)) {
                            finished[i] = true;
                            --active;
                            continue;
                        }
                        split.ChunkCells(chunk, &first, &end);
                        // The range is half open. `seen` has exactly `cells` entries, so the last
                        // chunk has to be cut at the cell count, and a chunk beyond it has to come
                        // back empty.
                        for (uint32_t c = first; c < end; ++c) ++seen[c];
                    }
                }
                split.Reset();
            }
            // One check per combination keeps a failure to a single line. With 0 cells the vector
            // is empty and the check holds, so that case tests merely that the claiming ends.
            const bool once = std::all_of(seen.begin(), seen.end(), [](int n) { return n == 2; });
            EXPECT_TRUE(once) << cells << " cells, " << workers << " workers";
        }
    }
}

TEST(GanglionCell, ThreadedStepMatchesOneUpdatePerCell) {
    for (uint32_t workers : {1u, 3u, 7u, 16u, 64u}) {
        auto retina = MakeStandardRetina(37, 11, 0.01f);
        // 37 x 11 gives 407 cells per channel and 814 in all, which is no multiple of 64, so the
        // division into chunks does not come out even.
        RgcArray cells(true, 37, 11, workers, nullptr, 0, nullptr);
        // The reference state is copied before the first step. From then on it is advanced by
        // plain sequential calls and must stay equal to the threaded state.
        std::vector<float> v(cells.m_v), u(cells.m_u);
        // Seeding with the worker count gives each run its own frames, yet the same ones every
        // time the test is repeated.
        std::mt19937 random(workers);
        std::uniform_real_distribution<float> level(0, 255);
        for (int step = 0; step < 6; ++step) {
            CImg<float> frame(37, 11, 1, 1, 0.0f);
            for (float& p : frame) p = level(random);
            retina->feedInput(frame);
            // Both channel outputs are copied before the step, because tempStep below moves the
            // filters on. Read after it, they would belong to the next step and the reference
            // would drift from the cells.
            const CImg<float> off = retina->ganglionLayers[0]->poolFilter.read();
            const CImg<float> on = retina->ganglionLayers[1]->poolFilter.read();
            ASSERT_TRUE(cells.step(retina.get()));
            retina->tempStep();
            for (uint32_t l = 0; l < 37 * 11; ++l) {
                // The caller applies the gain of 0.5 before the update clamps the current. OFF
                // cells take the first 407 indices, and the ON cell at the same place sits 407
                // further on.
                RgcUpdateCell(v[l], u[l], 0.5f * off[l]);
                RgcUpdateCell(v[407 + l], u[407 + l], 0.5f * on[l]);
            }
            // No tolerance is allowed: a cell that was skipped, updated twice or given another
            // cell's input shows up as a difference.
            ASSERT_EQ(cells.m_v, v) << workers << " workers, step " << step;
            ASSERT_EQ(cells.m_u, u) << workers << " workers, step " << step;
        }
    }
}

TEST(GanglionCell, DisplayImageByView) {
    // The array holds the address of the view, so a value stored later takes effect at the next
    // redraw without building the array anew.
    std::atomic<int32_t> view{10};
    RgcArray cells(true, 4, 1, 1, nullptr, 0, &view);
    // OFF cell 0 and ON cell 1 spiked.
    cells.m_spiked = {1, 0, 0, 0, 0, 1, 0, 0};
    // In view 10 both channels share the picture: an OFF spike draws 0, an ON spike draws 1 and a
    // silent place 0.3. The ON flag at index 5 is 4 + 1, hence pixel 1.
    cells.redrawDisplay();
    EXPECT_EQ(std::vector<float>(cells.m_display.begin(), cells.m_display.end()),
              (std::vector<float>{0.0f, 1.0f, 0.3f, 0.3f}));
    view = 9;
    // The picture is filled with 0.5, a value the view does not draw, so a pixel that the redraw
    // skips would be noticed. View 9 then shows the OFF spikes alone and view 8 the ON spikes
    // alone, 1 for a spike and 0 for none.
    cells.m_display.fill(0.5f);
    cells.redrawDisplay();
    EXPECT_EQ(std::vector<float>(cells.m_display.begin(), cells.m_display.end()),
              (std::vector<float>{1.0f, 0.0f, 0.0f, 0.0f}));
    view = 8;
    cells.redrawDisplay();
    EXPECT_EQ(std::vector<float>(cells.m_display.begin(), cells.m_display.end()),
              (std::vector<float>{0.0f, 1.0f, 0.0f, 0.0f}));
}

TEST(SpikeFile, RecordingReadByAnIndependentReader) {
    const std::string path = TempPath("rgc10.gz");
    {
        // The inner block destroys the recorder before the file is read, so the compressed stream
        // is complete by then. 320 x 240 x 2 cells at one bit each make 153600 / 8 = 19200 bytes a
        // frame, with the ON half starting at byte 9600.
        RgcArray cells(false, 320, 240, 1, path.c_str(), RetinaSpikeFile::Record, nullptr);
        ASSERT_EQ(cells.m_spikeFile.mode(), RetinaSpikeFile::Record);
        EXPECT_EQ(cells.m_spikeFile.frameBytes(), 19200u);
        for (int step = 0; step < 10; ++step) {
            std::fill(cells.m_spiked.begin(), cells.m_spiked.end(), 0);
            cells.m_spiked[0] = 1;          // OFF cell 0
            cells.m_spiked[76800] = 1;      // ON cell 0
            // This cell is bit 3 of byte `step`, so the mark moves on by one byte per frame and a
            // frame out of order is found. In step 0 it shares byte 0 with OFF cell 0, and the
            // byte becomes 1 + 8 = 9.
            cells.m_spiked[8 * step + 3] = 1;
            cells.recordSpikes();
        }
    }
    // The script ends with status 0 if there are ten full frames, the ON byte is 1, the bytes of a
    // frame add up to 1 + 1 + 8 = 10, and the moving bit is in its place. Python's own gzip module
    // reads the file, so the check does not lean on the retina's reader.
    const std::string check =
        "/usr/bin/python3 -c \"import gzip,sys; d=gzip.open(sys.argv[1]).read(); "
        "f=[d[i*19200:(i+1)*19200] for i in range(10)]; "
        "ok=len(d)==192000 and all(x[9600]==1 and sum(x)==2+(1<<3) + (x[0]&~9) for x in f) "
        "and all(f[s][s]==((1<<3)|(1 if s==0 else 0)) for s in range(10)); sys.exit(0 if ok else 1)\" '" +
        path + "'";
    EXPECT_EQ(std::system(check.c_str()), 0);
    std::remove(path.c_str());
}

TEST(SpikeFile, PlaybackOfAFileWrittenByPythonLoops) {
    const std::string path = TempPath("three.gz");
    // Three frames of a 4 x 2 retina (2 bytes each): cell k of frame f spiked when k == 3f + 1.
    const std::string make = "/usr/bin/python3 -c \"import gzip,sys; "
                             "frames=bytes([0x02,0,0x10,0,0,0x01]); gzip.open(sys.argv[1],'wb').write(frames)\" '" +
                             path + "'";
    ASSERT_EQ(std::system(make.c_str()), 0);
    RgcArray cells(false, 4, 2, 1, path.c_str(), RetinaSpikeFile::Playback, nullptr);
    ASSERT_EQ(cells.m_spikeFile.mode(), RetinaSpikeFile::Playback);
    std::vector<uint32_t> spiked;
    for (int step = 0; step < 7; ++step) {
        // Playback takes its spikes from the file, so no retina is needed and a null pointer is
        // passed.
        cells.step(nullptr);
        ASSERT_EQ(cells.collectSpikes(), 1u) << step;
        spiked.push_back(cells.m_spikeList[0]);
    }
    // The lowest bit of a byte is its first cell: 0x02 is cell 1, 0x10 is cell 4, and 0x01 in the
    // second byte is cell 8 + 0. Seven steps over three frames show that playback starts over at
    // the end of the file.
    EXPECT_EQ(spiked, (std::vector<uint32_t>{1, 4, 8, 1, 4, 8, 1}));
    std::remove(path.c_str());
}

TEST(SpikeFile, WriteErrorsAreReportedOnce) {
    testing::internal::CaptureStderr();
    {
        // /dev/full can be opened, but writes to it fail for want of space. The error therefore
        // appears while recording, after the mode has been accepted.
        RgcArray cells(false, 320, 240, 1, "/dev/full", RetinaSpikeFile::Record, nullptr);
        ASSERT_EQ(cells.m_spikeFile.mode(), RetinaSpikeFile::Record);
        for (int step = 0; step < 50; ++step) cells.recordSpikes();
    }
    // The text is fetched after the array is destroyed, so a second message from closing the file
    // would be counted too. The message has to start at position 0, and the search from position 1
    // must find no other.
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(text.find("Retina spike file /dev/full: "), 0u) << text;
    EXPECT_EQ(text.find("Retina spike file", 1), std::string::npos) << text;

    RetinaSpikeFile none;
    // A failed open leaves the mode at None, so later code can ask the object itself whether it
    // records. An empty path is refused in the same way.
    EXPECT_FALSE(none.Open("/no/such/dir/x.gz", RetinaSpikeFile::Record, 16));
    EXPECT_EQ(none.mode(), RetinaSpikeFile::None);
    EXPECT_FALSE(none.Open("", RetinaSpikeFile::Record, 16));
}

TEST(ConditionVariables, ReplacementWakesInArrivalOrderAndGrows) {
    bindConditionApi(true);
    bindConditionApi(true);  // a second binding changes nothing
    ASSERT_TRUE(conditionReplacementInUse());
    RetinaConditionVariable condition;
    initCondition(condition);
    EXPECT_EQ(condition.capacity, 4u);
    std::mutex lock;
    std::vector<int> order;
    std::vector<std::thread> waiters;
    for (int k = 0; k < 5; ++k) {
        // k is captured by value because the loop variable changes while the thread runs; the
        // shared objects are captured by reference.
        waiters.emplace_back([&, k] {
            std::unique_lock<std::mutex> held(lock);
            for (int round = 0; round < 2; ++round) {  // a thread that waits twice reuses its event
                // The wait has to give up `held` while it sleeps, or the next thread could not
                // enter, and take it again before it returns, since that lock guards the push into
                // `order`.
                waitCondition(condition, held, 10000);
                order.push_back(k);
            }
        });
        // The next thread starts once this one is on the waiting list, which fixes the arrival
        // order as 0 to 4. The count is read under listLock, the list's own lock.
        ASSERT_TRUE(Eventually([&] {
            std::lock_guard<std::mutex> g(condition.listLock);
            return condition.waiterCount == uint64_t(k + 1);
        }));
    }
    // The list began with room for 4; the fifth waiter made it double to 8 while the other four
    // were asleep in it.
    EXPECT_EQ(condition.capacity, 8u);
    for (int k = 0; k < 5; ++k) {
        const size_t before = order.size();
        wakeOneCondition(condition);
        // Waiting for the push before the next wake-up matters: two threads awake together could
        // take the lock in either order, and `order` would no longer show who was woken first.
        ASSERT_TRUE(Eventually([&] {
            std::lock_guard<std::mutex> g(lock);
            return order.size() == before + 1;
        }));
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    // The broadcast reaches the threads that are waiting at that moment. One that had not yet
    // begun its second wait would miss it and sleep to its own time limit.
    for (int k = 0; k < 5; ++k) {
        ASSERT_TRUE(Eventually([&] {
            std::lock_guard<std::mutex> g(condition.listLock);
            return condition.waiterCount == 5;
        }));
    }
    wakeAllConditions(condition);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(order.size(), 10u);
    // A wait with nobody to wake ends at its time limit.
    std::unique_lock<std::mutex> held(lock);
    EXPECT_FALSE(waitCondition(condition, held, 20));
}

TEST(RetinaFactory, InterfaceTable) {
    // With no place to put the result, the factory has to return without building anything or
    // touching the null pointer.
    RetinaInterfaceFactory(nullptr, 0, 0, 2, 0.01f, 320, 240, 0, 320, 240, 25, nullptr, nullptr, "", 0, nullptr, 0, "");
    CFakeEngine engine(0, false);
    SModelArgs args;
    args.width = 320;
    args.height = 240;
    IRetinaInterface* model = MakeModel(engine, args);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->GetCellCount(), 153600u);
    uint32_t w = 0, h = 0, index = 0;
    model->GetRetinaSize(&w, &h);
    EXPECT_EQ(w, 320u);
    EXPECT_EQ(h, 240u);
    RgcTargetRecord* on = model->GetCellTargets(0, 1, 5, 7, &index);
    // The index is channel x 76800 + x + y x 320. For ON and (5, 7) that is 76800 + 5 + 2240 =
    // 79045, and for OFF it is 2245. The three ways to reach a record must lead to the same
    // address.
    EXPECT_EQ(index, 76800u + 5 + 7 * 320);
    EXPECT_EQ(on, model->GetCellTargetsByIndex(0, index));
    EXPECT_EQ(on, model->GetCellTargetTable() + index);
    model->GetCellTargets(0, 0, 5, 7, &index);
    EXPECT_EQ(index, 5u + 7 * 320);
    // There are two channels, 0 and 1, and x ends at 319. Either value out of range gives null,
    // not a neighbour's record.
    EXPECT_EQ(model->GetCellTargets(0, 2, 0, 0, &index), nullptr);
    EXPECT_EQ(model->GetCellTargets(0, 0, 320, 0, &index), nullptr);
    EXPECT_EQ(model->GetCaptureThread(), nullptr);  // a video file has no capture thread
    // The cast reaches members that the interface does not offer. It is valid because the factory
    // builds this class.
    auto* real = static_cast<SpikingRetinaModel*>(model);
    EXPECT_FALSE(real->m_needResize);
    EXPECT_TRUE(real->m_retinaGray.empty());
    EXPECT_EQ(real->m_view.load(), 10);
    float* display = nullptr;
    // The height comes before the width here, the other way round from GetRetinaSize, so swapped
    // arguments would go unnoticed on a square retina.
    model->GetDisplayImage(&display, &h, &w);
    EXPECT_NE(display, nullptr);
    EXPECT_EQ(w, 320u);

    // Nothing counted: nothing allocated. Then counts per cell, a pool in cell order.
    RgcTargetRecord* table = model->GetCellTargetTable();
    model->AllocateCellTargets();
    EXPECT_EQ(table[0].targets, nullptr);
    table[3].count = 2;
    table[76800].count = 5;
    table[153599].count = 1;
    model->AllocateCellTargets();
    ASSERT_NE(table[3].targets, nullptr);
    // The pool has 2 + 5 + 1 = 8 places: cell 3 starts at 0, cell 76800 at 2 and cell 153599 at 7.
    EXPECT_EQ(table[76800].targets, table[3].targets + 2);
    EXPECT_EQ(table[153599].targets, table[3].targets + 7);
    // Allocation sets the counts back to 0. Code that still needs them has to read them before
    // this call.
    EXPECT_EQ(table[3].count + table[76800].count + table[153599].count, 0u);
    EXPECT_EQ(table[4].targets, nullptr);

    DestroyRetinaInterface(&model);
    EXPECT_EQ(model, nullptr);
    // The first call set the pointer to null, so a second call does nothing, and neither does a
    // null address.
    DestroyRetinaInterface(&model);
    DestroyRetinaInterface(nullptr);
}

TEST(RetinaFactory, ModelThatCannotBeBuiltIsInert) {
    CFakeEngine engine(0, false);
    SModelArgs args;
    // A width of 0 makes the set-up fail. The factory still returns an object, so callers find out
    // through Usable(), not through a null pointer.
    args.width = 0;
    testing::internal::CaptureStderr();
    IRetinaInterface* model = MakeModel(engine, args);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "SpikingRetinaModel:  Fatal error encountered while initializing!\n");
    ASSERT_NE(model, nullptr);
    EXPECT_FALSE(static_cast<SpikingRetinaModel*>(model)->Usable());
    // The ids are taken before Start, so a thread that the unusable model began would count as
    // new.
    const std::set<long> threads = ProcessThreadIds();
    model->Start();
    EXPECT_EQ(ThreadsSince(threads), 0u);
    EXPECT_EQ(model->GetCellCount(), 0u);
    EXPECT_EQ(model->GetCellTargetTable(), nullptr);
    model->Stop();
    DestroyRetinaInterface(&model);
}

TEST(RetinaModel, LockStepRecordingPlaysBackEqualSpikeLists) {
    ASSERT_FALSE(SquareClip().empty());
    const std::string file = TempPath("lockstep.gz");
    SModelArgs record;
    record.lockStep = true;
    record.source = SquareClip();
    record.spikeFileMode = RetinaSpikeFile::Record;
    record.spikeFile = file;
    double stopSeconds = 0;
    const auto recorded = LockStepRun(record, 300, &stopSeconds);
    EXPECT_LT(stopSeconds, 4.2);
    SModelArgs play = record;
    play.spikeFileMode = RetinaSpikeFile::Playback;
    play.source = "/no/such/clip.mkv";  // a played-back video file opens no source
    // The recording is complete at this point, because LockStepRun destroys its model before it
    // returns.
    const auto played = LockStepRun(play, 300, &stopSeconds);
    ASSERT_EQ(recorded.size(), 300u);
    size_t spikes = 0;
    for (size_t s = 0; s < 300; ++s) {
        // Lists are compared step by step, so playback that ran one step early or late would fail
        // even with the right spikes in it.
        ASSERT_EQ(played[s], recorded[s]) << "step " << s;
        EXPECT_TRUE(std::is_sorted(recorded[s].begin(), recorded[s].end()));
        spikes += recorded[s].size();
    }
    // Without this floor, two runs that produced no spikes at all would pass as equal.
    EXPECT_GT(spikes, 1000u);
    std::remove(file.c_str());
}

TEST(RetinaModel, LockStepRetinaThatStopsLeavesNoComputeThreadWaiting) {
    ASSERT_FALSE(SquareClip().empty());
    CFakeEngine engine(3, true);
    SModelArgs args;
    args.lockStep = true;
    args.source = SquareClip();
    IRetinaInterface* model = MakeModel(engine, args);
    engine.Connect(model, true);
    model->Start();
    engine.StartComputeThreads();
    // Before the trigger nothing crosses: the retina is counted and has not registered yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(engine.Steps(), 0u);
    engine.trigger->Set();
    ASSERT_TRUE(Eventually([&] { return engine.Steps() >= 30; }));
    model->Stop();
    const uint64_t atStop = engine.Steps();
    // A barrier that still counted the stopped retina would hold the three compute threads for
    // good. A hundred more steps rule out that they were just finishing a step already begun.
    EXPECT_TRUE(Eventually([&] { return engine.Steps() >= atStop + 100; }));
    engine.StopComputeThreads();
    DestroyRetinaInterface(&model);
}

TEST(RetinaModel, MissingBarrierCallbacksEndTheThreadAndLeaveNothingWaiting) {
    CFakeEngine engine(0, false);
    SModelArgs args;
    args.lockStep = true;
    args.source = SquareClip();
    // Connect is left out on purpose, so the model has no barrier callbacks when its thread
    // starts.
    IRetinaInterface* model = MakeModel(engine, args);
    testing::internal::CaptureStdout();
    model->Start();
    engine.trigger->Set();
    auto* real = static_cast<SpikingRetinaModel*>(model);
    // This gives the thread time to find the missing callback and print. Stop must then return
    // although the thread has already ended by itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    model->Stop();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "**** Unexpected error:  m_pfnLockTokenSize = nullptr!\n");
    EXPECT_EQ(real->m_steps.load(), 0u);
    DestroyRetinaInterface(&model);
}

TEST(RetinaModel, FreeRunningWaitsForTheFirstStepAndKeepsItsPace) {
    ASSERT_FALSE(SquareClip().empty());
    CFakeEngine engine(0, false);
    SModelArgs args;
    args.source = SquareClip();
    IRetinaInterface* model = MakeModel(engine, args);
    engine.Connect(model, false);
    auto* real = static_cast<SpikingRetinaModel*>(model);
    model->Start();
    // At one step per 8 ms, 200 ms would be time for about 25 steps, so a count of 0 shows a real
    // wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(real->m_steps.load(), 0u);  // the simulation has made no step yet
    engine.SetStepCounter(1);
    ASSERT_TRUE(Eventually([&] { return real->m_steps.load() >= 5; }));
    const uint64_t before = real->m_steps.load();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double rate = double(real->m_steps.load() - before) / seconds;
    // 8 ms a step is 125 a second, or 100 steps in 800 ms. One more step at the edge of the
    // interval gives 101 / 0.8 = 126.25, still under the limit. The lower bound is loose to allow
    // for a slow machine.
    EXPECT_LE(rate, 127.0);  // one step per 8 ms at most
    EXPECT_GT(rate, 10.0);
    // A paused simulation pauses the retina.
    engine.SetState(2);
    // A step already under way when the state changed may still finish; the count is read after
    // that.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const uint64_t paused = real->m_steps.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(real->m_steps.load(), paused);
    EXPECT_GT(engine.Submissions(), 0u);
    // There is no Stop before this call, so destruction itself has to end the running thread.
    DestroyRetinaInterface(&model);
}

TEST(RetinaModel, CameraServerFramesStepTheRetinaAndStopEndsEveryThread) {
    // The variable is set before the model is made, and the 1 replaces a value that came from
    // outside. It stays set for tests that run later in the same process.
    setenv("GLIMMERD_CAMERA", "synthetic", 1);
    CFakeEngine engine(0, false);
    // The counter starts at 1, so the free-running retina has no first step to wait for.
    engine.SetStepCounter(1);
    // A first thread of the test's own, so that a sanitizer's helper thread is listed before.
    std::thread([] {}).join();
    const std::set<long> threadsBefore = ProcessThreadIds();
    SModelArgs args;
    args.sourceType = 1;
    IRetinaInterface* model = MakeModel(engine, args);
    engine.Connect(model, false);
    auto* real = static_cast<SpikingRetinaModel*>(model);
    model->Start();
    EXPECT_NE(model->GetCaptureThread(), nullptr);
    ASSERT_TRUE(Eventually([&] { return real->m_steps.load() >= 40; }));
    // The frames are the server's: its synthetic camera draws a gradient that the retina sees.
    EXPECT_GT(real->m_frames[0].max() - real->m_frames[0].min(), 20.0f);
    const auto asked = Clock::now();
    model->Stop();
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - asked).count(), 4.2);
    // Threads that were listed before and leave (one joined just now may stay listed for a moment)
    // do not count; every thread the model started has ended.
    EXPECT_TRUE(Eventually([&] { return ThreadsSince(threadsBefore) == 0; }))
        << ThreadsSince(threadsBefore) << " threads of the model left";
    DestroyRetinaInterface(&model);
}
