// How many compute threads step: the count each window asks for (the processors that other
// programs leave free), and the tries that keep a new count only when it does not slow the steps.
#include "compute/ActiveThreads.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Windows of a second, so that a rate is a whole number of steps (the decision takes any length).
constexpr u64 kWindow = 1000000000;

// One window on a machine of 16 processors: its steps per second, the machine's ready tasks as
// the threads saw them (-1: unknown), and the stepping threads' time on a processor and waiting
// for one, summed, and the most one thread waited, in processors (shares of the window).
struct SWin {
    double rate;
    double runnable = -1;
    double ran = 0, waited = 0, most = 0;
};

SActiveWindow Window(const SWin& w, u32 processors = 16) {
    SActiveWindow a{};
    a.elapsed = kWindow;
    a.steps = u64(w.rate);
    a.runnable = w.runnable;
    a.ranSum = u64(w.ran * kWindow);
    a.waitedSum = u64(w.waited * kWindow);
    a.waitedMost = u64(w.most * kWindow);
    a.processors = processors;
    return a;
}

std::vector<u32> Decide(SActiveThreadControl* c, const std::vector<SWin>& windows, u32 fewest = 1) {
    std::vector<u32> after;
    for (const SWin& w : windows) after.push_back(DecideActiveThreads(c, Window(w), fewest));
    return after;
}

TEST(ActiveThreads, TheCountAskedForIsTheProcessorsLeftFree) {
    struct SCase {
        const char* name;
        SWin window;
        u32 active;
        u32 asked;
    } cases[] = {
        // At the start of a step all 16 stepping threads are ready, and the monitor thread: one
        // processor is left to the step's helpers.
        {"a quiet machine", {0, 17.0, 14.0, 1.0, 0.1}, 16, 15},
        {"a quiet machine with a passing task", {0, 17.6, 14.0, 1.0, 0.1}, 16, 15},
        {"a quiet machine, fifteen stepping", {0, 16.0, 14.6, 0.1, 0.02}, 15, 15},
        {"eight busy programs", {0, 25.0, 8.0, 6.4, 0.5}, 16, 8},
        {"two busy programs", {0, 19.0, 13.0, 2.3, 0.3}, 16, 14},
        // The same eight, seen by eight stepping threads, each on a processor of its own.
        {"eight busy programs, eight stepping", {0, 17.0, 7.6, 0.3, 0.05}, 8, 8},
        // More busy programs than processors: no processor is free, and half the threads are
        // asked for (each crossing waits for fewer threads that another program holds up).
        {"an overloaded machine", {0, 80.0, 3.0, 11.0, 0.9}, 16, 8},
        {"an overloaded machine, four stepping", {0, 68.0, 1.5, 2.5, 0.7}, 4, 2},
        {"an overloaded machine, one stepping", {0, 65.0, 0.5, 0.5, 0.5}, 1, 1},
        // The busy programs have ended: all processors are free again, less the helpers' one.
        {"the others gone", {0, 9.0, 7.8, 0.1, 0.02}, 8, 15},
        // Without the machine's count: rest as many as the waiting adds up to, else one more.
        {"no count, crowded", {0, -1, 10.0, 4.6, 0.6}, 16, 12},
        {"no count, calm", {0, -1, 10.0, 0.1, 0.02}, 12, 13},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AskedActiveThreads(Window(c.window), c.active, 16, 1), c.asked);
    }
    // Never below the least allowed.
    EXPECT_EQ(AskedActiveThreads(Window({0, 31.5, 3.0, 12.0, 0.9}), 16, 16, 2), 2u);
    EXPECT_EQ(AskedActiveThreads(Window({0, 70.0, 1.5, 2.5, 0.7}), 3, 16, 2), 2u);
    // Fewer threads than processors leave the helpers theirs already; on a small machine every
    // processor steps.
    EXPECT_EQ(AskedActiveThreads(Window({0, 9.0, 7.8, 0.1, 0.02}), 8, 8, 1), 8u);
    EXPECT_EQ(AskedActiveThreads(Window({0, 5.0, 3.9, 0.1, 0.02}, 4), 4, 4, 1), 4u);
    EXPECT_EQ(AskedActiveThreads(Window({0, 9.0, 7.9, 0.1, 0.02}, 8), 8, 8, 1), 7u);
}

// Busy programs beside the simulation: after two windows that ask for fewer threads the fewer are
// tried, and kept when they step clearly faster; when the programs end, all threads come back.
TEST(ActiveThreads, FewerThreadsAreTriedAndKeptWhileTheyStepFaster) {
    SActiveThreadControl c{};
    StartActiveThreadControl(&c, 16, true);
    const SWin eightBusy{300, 25.0, 8.0, 6.4, 0.5};
    // The first window is the start's; then two windows ask for 8, which are tried.
    EXPECT_EQ(Decide(&c, {eightBusy, eightBusy, eightBusy}), (std::vector<u32>{16, 16, 8}));
    EXPECT_EQ(c.trying, 1);
    // The first window after the change is not measured; the next two step faster: 8 are kept.
    const SWin eightOwn{900, 17.0, 7.6, 0.3, 0.05};
    EXPECT_EQ(Decide(&c, {eightOwn, eightOwn, eightOwn}), (std::vector<u32>{8, 8, 8}));
    EXPECT_EQ(c.kept, 8u);
    EXPECT_EQ(c.trying, 0);
    EXPECT_EQ(Decide(&c, {eightOwn, eightOwn, eightOwn}), (std::vector<u32>{8, 8, 8}));
    // The busy programs end: two windows ask for all 16 less the helpers' one, which are tried and
    // kept.
    const SWin othersGone{1000, 9.0, 7.8, 0.1, 0.02};
    const SWin allOwn{1600, 16.0, 14.6, 0.2, 0.03};
    EXPECT_EQ(Decide(&c, {othersGone, othersGone, allOwn, allOwn, allOwn}), (std::vector<u32>{8, 15, 15, 15, 15}));
    EXPECT_EQ(c.kept, 15u);
    EXPECT_EQ(c.fewest, 8u);
}

// Fewer threads that do not step clearly faster (a busy machine's rates wander) go back to the
// count before, and the next such try waits twice as long each time.
TEST(ActiveThreads, ATryThatDoesNotPayIsUndoneAndTriedLaterAndLater) {
    SActiveThreadControl c{};
    StartActiveThreadControl(&c, 16, true);
    const SWin asksTwelve{400, 21.0, 12.0, 4.3, 0.4};
    EXPECT_EQ(Decide(&c, {asksTwelve, asksTwelve, asksTwelve}), (std::vector<u32>{16, 16, 12}));
    // 3 % faster does not pay: back to 16, and two windows to wait before the next try.
    EXPECT_EQ(Decide(&c, {{412}, {412}, {412}}), (std::vector<u32>{12, 12, 16}));
    EXPECT_EQ(c.waitFewer, 2u);
    EXPECT_EQ(c.waitFewerNext, 4u);
    EXPECT_EQ(Decide(&c, {asksTwelve, asksTwelve, asksTwelve}), (std::vector<u32>{16, 16, 12}));
    EXPECT_EQ(Decide(&c, {{380}, {380}, {380}}), (std::vector<u32>{12, 12, 16}));
    EXPECT_EQ(c.waitFewer, 4u);
    EXPECT_EQ(c.waitFewerNext, 8u);
    // A single window that asks for fewer is not enough (between windows of a system that does not
    // say how many tasks are ready, which ask for all threads while none waits).
    SActiveThreadControl once{};
    StartActiveThreadControl(&once, 16, true);
    const SWin quiet{1600, -1, 15.0, 0.2, 0.03};
    EXPECT_EQ(Decide(&once, {quiet, quiet, asksTwelve, quiet, asksTwelve, quiet}), (std::vector<u32>(6, 16)));
}

// A quiet machine of 16 processors: one thread rests for the step's helpers when that steps
// faster; when it does not, all 16 step again, and the rest is tried later and later.
TEST(ActiveThreads, OneProcessorIsLeftToTheHelpersWhenThatPays) {
    const SWin allStep{4200, 17.0, 15.2, 0.3, 0.04};
    const SWin fifteenFaster{4500, 16.0, 14.6, 0.1, 0.02};
    SActiveThreadControl pays{};
    StartActiveThreadControl(&pays, 16, true);
    EXPECT_EQ(Decide(&pays, {allStep, allStep, allStep}), (std::vector<u32>{16, 16, 15}));
    EXPECT_EQ(Decide(&pays, {fifteenFaster, fifteenFaster, fifteenFaster, fifteenFaster}),
              (std::vector<u32>{15, 15, 15, 15}));
    EXPECT_EQ(pays.kept, 15u);
    EXPECT_EQ(pays.trying, 0);

    const SWin fifteenSame{4250, 16.0, 14.6, 0.1, 0.02};
    SActiveThreadControl notFaster{};
    StartActiveThreadControl(&notFaster, 16, true);
    EXPECT_EQ(Decide(&notFaster, {allStep, allStep, allStep}), (std::vector<u32>{16, 16, 15}));
    EXPECT_EQ(Decide(&notFaster, {fifteenSame, fifteenSame, fifteenSame}), (std::vector<u32>{15, 15, 16}));
    EXPECT_EQ(notFaster.kept, 16u);
    EXPECT_EQ(notFaster.waitFewer, 2u);
    // The window that carries the change back, then the two windows' wait: the next try.
    EXPECT_EQ(Decide(&notFaster, {allStep, allStep, allStep}), (std::vector<u32>{16, 16, 15}));
    EXPECT_EQ(Decide(&notFaster, {fifteenSame, fifteenSame, fifteenSame}), (std::vector<u32>{15, 15, 16}));
    EXPECT_EQ(notFaster.waitFewer, 4u);
}

// Every processor taken by other programs: half the threads are tried, and half of those again,
// as long as each try steps clearly faster; a try that does not pay goes back to the count that
// did, and the same try comes again later.
TEST(ActiveThreads, AnOverfullMachineTriesFewerThreadsWhileTheyStepFaster) {
    SActiveThreadControl c{};
    StartActiveThreadControl(&c, 16, true);
    // The ready tasks are 16 busy programs, the stepping threads and one more.
    auto overfull = [](double rate, u32 active) { return SWin{rate, 17.0 + active, 0.5 * active, 0.4 * active, 0.5}; };
    EXPECT_EQ(Decide(&c, {overfull(200, 16), overfull(200, 16), overfull(200, 16)}), (std::vector<u32>{16, 16, 8}));
    EXPECT_EQ(c.trying, 1);
    // 8 make 330 steps a second against 200: kept, and two windows later 4 are tried.
    EXPECT_EQ(Decide(&c, {overfull(330, 8), overfull(330, 8), overfull(330, 8)}), (std::vector<u32>{8, 8, 8}));
    EXPECT_EQ(c.kept, 8u);
    EXPECT_EQ(Decide(&c, {overfull(330, 8), overfull(330, 8)}), (std::vector<u32>{8, 4}));
    EXPECT_EQ(Decide(&c, {overfull(400, 4), overfull(400, 4), overfull(400, 4)}), (std::vector<u32>{4, 4, 4}));
    EXPECT_EQ(c.kept, 4u);
    // 2 make only 2 % more than 4: back to 4, and the next try of 2 waits twice as long.
    EXPECT_EQ(Decide(&c, {overfull(400, 4), overfull(400, 4)}), (std::vector<u32>{4, 2}));
    EXPECT_EQ(Decide(&c, {overfull(408, 2), overfull(408, 2), overfull(408, 2)}), (std::vector<u32>{2, 2, 4}));
    EXPECT_EQ(c.kept, 4u);
    EXPECT_EQ(c.waitFewer, 2u);
    EXPECT_EQ(c.waitFewerNext, 4u);
    EXPECT_EQ(c.fewest, 2u);
    // The busy programs end: the free processors ask for all threads but the helpers' one.
    const SWin othersGone{1000, 5.0, 3.9, 0.05, 0.02};
    const SWin allOwn{3500, 16.0, 14.6, 0.2, 0.03};
    EXPECT_EQ(Decide(&c, {othersGone, othersGone, othersGone, allOwn, allOwn, allOwn}),
              (std::vector<u32>{4, 4, 15, 15, 15, 15}));
    EXPECT_EQ(c.kept, 15u);
}

// On a full machine the count does not only go down: while the next try of fewer threads waits,
// twice as many are tried, and kept when they step about as fast.
TEST(ActiveThreads, AnOverfullMachineTriesMoreThreadsTooWhileFewerWait) {
    SActiveThreadControl c{};
    StartActiveThreadControl(&c, 16, true);
    auto overfull = [](double rate, u32 active) { return SWin{rate, 17.0 + active, 0.5 * active, 0.4 * active, 0.5}; };
    EXPECT_EQ(Decide(&c, {overfull(200, 16), overfull(200, 16), overfull(200, 16)}), (std::vector<u32>{16, 16, 8}));
    EXPECT_EQ(Decide(&c, {overfull(330, 8), overfull(330, 8), overfull(330, 8)}), (std::vector<u32>{8, 8, 8}));
    EXPECT_EQ(c.kept, 8u);
    // 4 do not pay, twice: back to 8 each time (the first wait of two windows passes while the
    // windows ask), and the third try of 4 waits four windows; while it waits, 16 are tried, and
    // make as many steps as 8: kept.
    EXPECT_EQ(Decide(&c, {overfull(330, 8), overfull(330, 8)}), (std::vector<u32>{8, 4}));
    EXPECT_EQ(Decide(&c, {overfull(300, 4), overfull(300, 4), overfull(300, 4)}), (std::vector<u32>{4, 4, 8}));
    EXPECT_EQ(Decide(&c, {overfull(330, 8), overfull(330, 8), overfull(330, 8)}), (std::vector<u32>{8, 8, 4}));
    EXPECT_EQ(Decide(&c, {overfull(300, 4), overfull(300, 4), overfull(300, 4)}), (std::vector<u32>{4, 4, 8}));
    EXPECT_EQ(c.waitFewer, 4u);
    EXPECT_EQ(Decide(&c, {overfull(330, 8), overfull(330, 8), overfull(330, 8)}), (std::vector<u32>{8, 8, 16}));
    EXPECT_EQ(c.trying, 2);
    EXPECT_EQ(Decide(&c, {overfull(330, 16), overfull(330, 16), overfull(330, 16)}), (std::vector<u32>{16, 16, 16}));
    EXPECT_EQ(c.kept, 16u);
    EXPECT_EQ(c.trying, 0);
}

// A control that does not follow the free processors changes nothing.
TEST(ActiveThreads, ControlThatDoesNotFollowChangesNothing) {
    SActiveThreadControl off{};
    StartActiveThreadControl(&off, 16, false);
    const SWin eightBusy{300, 25.0, 8.0, 6.4, 0.5};
    EXPECT_EQ(Decide(&off, {eightBusy, eightBusy, eightBusy, eightBusy}), (std::vector<u32>(4, 16)));
    EXPECT_EQ(off.windows, 0u);
}

}  // namespace
