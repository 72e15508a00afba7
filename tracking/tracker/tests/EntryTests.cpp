// TrackFibers as a caller in this process sees it: results, tracts, the exact log and its failures.
#include "tracker/TrackFibers.h"

#include "TestFiles.h"
#include "platform/CpuId.h"
#include "tracker/TrackingContext.h"
#include "varnel/CpuLevel.h"
#include "varnel/VarnelLog.h"
#include "volume/FibVolume.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <atomic>
#include <new>

#ifndef BRENMOOR_SANITIZED
namespace {
/// Set in a death test's child alone: every allocation of the program fails from then on.
std::atomic<bool> refuseAllocations{false};
}  // namespace

// Replaces the global allocator for the whole test program. While refuseAllocations is false it
// behaves as a plain malloc; once a death test's child sets the flag, each new throws
// std::bad_alloc. The library's default operator new[] forwards here, so arrays are refused too.
void* operator new(std::size_t bytes) {
    if (refuseAllocations.load(std::memory_order_relaxed)) throw std::bad_alloc();
    // malloc(0) may return null, which would read as memory running out. Asking for one byte gives
    // a zero-sized new the non-null pointer the language promises.
    if (void* p = std::malloc(bytes ? bytes : 1)) return p;
    throw std::bad_alloc();
}
// The pair allocates with malloc, so free is the release that matches; the compiler judges by the
// operators' names, which it takes for the library's own.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
// Compilers may call this sized form for objects whose size they know. It must be replaced
// together with the unsized one, so that either way the block goes back through free.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#endif

namespace {

// Holds what one TrackFibers call gives back, and releases the context at the end of the test. The
// tract list lies inside the context, so it is not freed on its own. A call that failed leaves
// context null, and destroy_tracking_context accepts that.
struct Call {
    // Starts at -1 because the tests expect 0 or 1, so a result that was never assigned can't pass
    // for either.
    int result = -1;
    u32 progress = 0;
    TrackingContext* context = nullptr;
    TractList* tracts = nullptr;
    std::string out;

    ~Call() { destroy_tracking_context(context); }
};

// Runs TrackFibers once as a command line and collects its standard output. The words are taken by
// value because argv points into their characters, which must stay writable and alive during the
// call. A Call releases one context, so each run gets a Call of its own.
void Invoke(Call& call, std::vector<std::string> words) {
    // Must come before argv is filled: inserting moves the strings and would leave earlier
    // pointers dangling.
    words.insert(words.begin(), "trk");
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    testing::internal::CaptureStdout();
    call.result = TrackFibers(nullptr, nullptr, &call.context, &call.progress, &call.tracts, int(argv.size()), argv.data());
    call.out = testing::internal::GetCapturedStdout();
}

std::string Tube() { return "--source=" + DataPath("tube.fib.gz"); }

// Mixes the two option forms ("--interpolation", "1" and "--name=value") in one silent run with
// three workers, then checks the counts, the shape of the tracts and what the context still holds.
TEST(TrackFibers, EnginesCommandLineOnTheTube) {
    Call c;
    Invoke(c, {"--silent=1", "--interpolation", "1", Tube(), "--initial_dir=0", "--method=1", "--fiber_count=100",
            "--smoothing=0.0000", "--fa_threshold=0.3000", "--turning_angle=60.0000", "--step_size=-0.5000",
            "--min_length=4.000", "--max_length=250.000", "--thread_count=3"});
    EXPECT_EQ(c.result, 1);
    EXPECT_EQ(c.out, "");
    // The fatal ASSERT forms stop the test here, since the lines below dereference both pointers.
    ASSERT_NE(c.tracts, nullptr);
    ASSERT_NE(c.context, nullptr);
    EXPECT_EQ(c.tracts, &c.context->tracts);
    // Each worker's quota is the whole part of limit / workers, plus one: 100 / 3 gives 33, so 34
    // each and 102 in all. The total may therefore exceed the requested count.
    EXPECT_EQ(c.tracts->size(), 102u);  // quota 34 for each of 3 workers
    EXPECT_EQ(c.progress, 102u);
    for (const auto& t : *c.tracts) {
        // Six values are two points of x, y and z, the least that makes a line.
        ASSERT_GE(t.size(), 6u);
        // Steps by three, so just the x values are compared: along the tube, x never falls from
        // one point to the next.
        for (size_t i = 3; i < t.size(); i += 3) EXPECT_GE(t[i], t[i - 3]);
    }
    // The volume is gone: the context keeps no pointer into it.
    EXPECT_EQ(c.context->fibVolume, nullptr);
    // The direction field itself outlives the call; its list of FA images is emptied, because
    // those belonged to the volume.
    EXPECT_TRUE(c.context->directionField->faImages.empty());
}

// Compares the whole log of a run that is not silent. The unknown option must neither add a line
// nor make the call fail.
TEST(TrackFibers, LogLinesInOrder) {
    FibVolume v;
    ASSERT_TRUE(v.LoadFromFile(DataPath("tube.fib.gz")));
    std::ostringstream threshold;
    // No threshold is passed, so the log shows the default, 0.6 times the Otsu threshold of FA0.
    // The product is formed in double and then narrowed to float, so that its printed digits agree
    // with the logged ones.
    threshold << float(0.6 * double(OtsuThreshold(v.Fa0(), v.voxelCount)));
    Call c;
    Invoke(c, {Tube(), "--fiber_count=5", "--step_size=-0.5", "--min_length=4", "--unknown_option=3"});
    const std::string source = DataPath("tube.fib.gz");
    // fiber_count is logged before the line on seeding, the tracking parameters after it. A
    // step_size of -0.5 appears as 1, while options left out appear with their defaults, such as
    // turning_angle 60 and max_length 500.
    EXPECT_EQ(c.out, "loading " + source + "...\nfiber_count=5\nno seeding area assigned. perform whole brain tracking\n"
                     "turning_angle=60\nfa_threshold=" + threshold.str() + "\nstep_size=1\nsmoothing=0\nmin_length=4\n"
                     "max_length=500\ntracking_method=0\ninitial direction=0\ninterpolation=0\nvoxelwise=0\n"
                     "thread_count=1\nstart tracking.\nfinished tracking.\n");
    EXPECT_EQ(c.result, 1);
    // One worker with a limit of 5 has the quota 5 / 1 + 1 = 6.
    EXPECT_EQ(c.tracts->size(), 6u);
}

// One command line that must fail, with a name that is printed when a check on it does not hold.
struct FailureCase {
    const char* name;
    std::vector<std::string> words;
    // The exact standard output. An empty string means that the output is not compared, not that
    // it has to be empty.
    std::string out;
};

// A failed call returns 0 and leaves both the context and the tract list null. The table covers
// that for each case; the separate calls below it look for single messages inside longer logs.
TEST(TrackFibers, FailuresAndTheirLines) {
    ScratchDir dir;
    // The temporary stream closes at the end of this statement, so the five bytes are on disk
    // before a call reads them.
    std::ofstream(dir.Path("bad.nii")) << "short";
    const std::string missing = DataPath("absent.fib");
    // The exception line is expected even with --silent=1, whereas a malformed value yields that
    // line without a "loading" line before it: options are parsed before the volume is opened.
    const FailureCase cases[] = {
        {"no source", {"--fiber_count=3"}, "program terminated due to boost exception:\n"},
        {"no source, silent", {"--silent=1"}, "program terminated due to boost exception:\n"},
        {"malformed value", {Tube(), "--fiber_count=many"}, "program terminated due to boost exception:\n"},
        {"volume missing", {"--source=" + missing}, "loading " + missing + "...\nOpen file " + missing + " failed\nmsg:fopen failed\n"
                                                "msg:cannot open: No such file or directory\n"},
        {"volume missing, silent", {"--source=" + missing, "--silent=1"}, ""},
        {"unknown index", {Tube(), "--threshold_index=zz"}, "loading " + DataPath("tube.fib.gz") + "...\nsetting index to zz\nfailed...cannot find the index\n"},
        {"region fails", {Tube(), "--silent=0", "--roi=" + dir.Path("bad.nii")}, ""},
        {"step 0", {Tube(), "--step_size=0"}, ""},
        {"method 3", {Tube(), "--method=3"}, ""},
        {"huge maximum", {Tube(), "--max_length=-1"}, ""},
    };
    for (const FailureCase& f : cases) {
        Call c;
        Invoke(c, f.words);
        EXPECT_EQ(c.result, 0) << f.name;
        EXPECT_EQ(c.context, nullptr) << f.name;
        EXPECT_EQ(c.tracts, nullptr) << f.name;
        if (!f.out.empty()) {
            EXPECT_EQ(c.out, f.out) << f.name;
        }
    }
    // No command line at all (not even a program name).
    Call empty;
    // Captured by hand because Invoke puts a program name first. With a count of 0 and a null argv
    // nothing may be read from argv, and the call ends like one without a source.
    testing::internal::CaptureStdout();
    empty.result = TrackFibers(nullptr, nullptr, &empty.context, &empty.progress, &empty.tracts, 0, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "program terminated due to boost exception:\n");
    EXPECT_EQ(empty.result, 0);
    Call region;
    Invoke(region, {Tube(), "--roi=" + dir.Path("bad.nii")});
    // Searches for a fragment, since lines on loading and options come before it. The 5 bytes are
    // the word "short" written above.
    EXPECT_NE(region.out.find("Invalid file format:" + dir.Path("bad.nii") + "\nmsg:the header is incomplete: the file ends after 5 bytes\n"),
              std::string::npos);
    // Every refused region says why, whatever the reason.
    Call kind;
    // No mask.img is ever written to the directory, so this refusal must come from the ending of
    // the name and not from reading the file.
    Invoke(kind, {Tube(), "--roi=" + dir.Path("mask.img")});
    EXPECT_NE(kind.out.find("Invalid file format:" + dir.Path("mask.img") +
                            "\nmsg:a region file's name ends in .txt, .mat, .nii, .nii.gz or .hdr\n"),
              std::string::npos);
    Call step;
    Invoke(step, {Tube(), "--step_size=0"});
    EXPECT_NE(step.out.find("Invalid step_size:0\n"), std::string::npos);
}

// An option's value may follow as the next word or after an equals sign. Both runs must then give
// identical tracts, which also requires that two runs with the same options repeat each other.
TEST(TrackFibers, OptionForms) {
    Call blank, equals, counted;
    Invoke(blank, {Tube(), "--silent=1", "--interpolation", "1", "--fiber_count=4", "--min_length=4"});
    Invoke(equals, {Tube(), "--silent=1", "--interpolation=1", "--fiber_count=4", "--min_length=4"});
    // Stops before the tracts are dereferenced, as a failed call leaves that pointer null.
    ASSERT_EQ(blank.result, 1);
    EXPECT_EQ(*blank.tracts, *equals.tracts);
    Invoke(counted, {Tube(), "--seed_count=500", "--fiber_count=200", "--step_size=-0.5", "--min_length=4"});
    // The leading and trailing newlines make the search match a whole line, not the tail of a
    // longer name or the start of a longer number.
    EXPECT_NE(counted.out.find("\nseed_count=500\n"), std::string::npos);
    EXPECT_NE(counted.out.find("\nstep_size=1\n"), std::string::npos);
}

// A run that tracks but finds nothing also returns 0, yet it hands back an empty list. That tells
// it apart from a failure, where the list pointer is null.
TEST(TrackFibers, NoTractAndTheStartCap) {
    Call none;
    Invoke(none, {"--source=" + DataPath("flat.fib.gz"), "--fa_threshold=0.5"});
    EXPECT_EQ(none.result, 0);
    ASSERT_NE(none.tracts, nullptr);
    EXPECT_TRUE(none.tracts->empty());
    EXPECT_NE(none.out.find("finished tracking.\nNo tract generated. Terminating...\n"), std::string::npos);
    // Starts succeed but an ROI far off the tube rejects every tract: the cap ends the run.
    ScratchDir dir;
    std::ofstream(dir.Path("roi.txt")) << "0 0 0\n";
    Call capped;
    // With no tract accepted the fiber count is never reached, so start_point_limit is what brings
    // this run to its end.
    Invoke(capped, {Tube(), "--silent=1", "--roi=" + dir.Path("roi.txt"), "--fiber_count=10", "--start_point_limit=2000",
                 "--thread_count=2"});
    EXPECT_EQ(capped.result, 0);
    EXPECT_TRUE(capped.tracts->empty());
}

// Each EXPECT_EXIT body runs in a child process, so the CPU override and the hooks set there don't
// reach other tests. Exit codes tell the ends apart: 3 for the atexit handler, 41 or 42 for the
// hook, 43 or 44 for the host.
TEST(TrackFibers, ProcessorBelowTheBuildsLevelEndsTheProcess) {
    const auto callOnOldProcessor = [] {
        // Four zero words report no processor feature at all, which is below any build's
        // requirement.
        const platform::CpuIdBits none{0, 0, 0, 0};
        SetCpuIdOverride(&none);
        char trk[] = "trk";
        char* argv[] = {trk};
        // There is no source and each output pointer is null, so the processor check has to end
        // the process before options are parsed or results are written. Its status -1 is seen by
        // the parent as 255, the low eight bits.
        TrackFibers(nullptr, nullptr, nullptr, nullptr, nullptr, 1, argv);
    };
    // At once (the handler here would change the status): the engine's other threads still run.
    EXPECT_EXIT((std::atexit([] { std::_Exit(3); }), callOnOldProcessor()), testing::ExitedWithCode(255),
                "requires CPU with SSE3 instruction set \\(e\\.g\\. Intel\\(R\\) 'Core 2'\\)!$");
    // Through the log's fatal end: a host's end of its own decides, and is told -1.
    EXPECT_EXIT((SetFatalExitHook([](int status) { std::_Exit(status == -1 ? 41 : 42); }), callOnOldProcessor()),
                testing::ExitedWithCode(41), "requires CPU with SSE3 instruction set");
    // A host that handed its fatal end (TakeHostFatalEnd) also shows the line, and ends it.
    const auto handHostEnd = [] {
        // Static, because the call that uses this structure comes after the lambda has returned.
        // Its first member carries the structure's own size.
        static const SHostFatalEnd host{u32(sizeof(SHostFatalEnd)),
                                        [](const char* title, const char* text) { fprintf(stderr, "\nhost <%s> <%s>\n", title, text); },
                                        [](int status) { std::_Exit(status == -1 ? 43 : 44); }};
        TakeHostFatalEnd(&host);
    };
    // The order matters: the log's line first, then the host's with title and text, then the end
    // of the output.
    EXPECT_EXIT((handHostEnd(), callOnOldProcessor()), testing::ExitedWithCode(43),
                "'Core 2'\\)!\nhost <Brenmoor - FATAL ERROR!> <This version of Tallowin requires CPU with SSE3 "
                "instruction set \\(e\\.g\\. Intel\\(R\\) 'Core 2'\\)!>\n$");
}

TEST(TrackFibers, MemoryThatRunsOutEndsTheProcess) {
#ifdef BRENMOOR_SANITIZED
    // The replaced operator new is not compiled into these builds, so setting the flag would
    // refuse nothing.
    GTEST_SKIP() << "the sanitizers' allocator stands in for the one that refuses here";
#else
    // Everything that allocates is prepared first and the flag is set last; otherwise the setup
    // itself would throw before TrackFibers is entered.
    const auto callWithoutMemory = [](bool hostEnd) {
        if (hostEnd) SetFatalExitHook([](int status) { std::_Exit(status == -1 ? 41 : 42); });
        std::atexit([] { std::_Exit(3); });
        std::string source = Tube();
        char trk[] = "trk";
        char* argv[] = {trk, source.data()};
        refuseAllocations.store(true);
        TrackFibers(nullptr, nullptr, nullptr, nullptr, nullptr, 2, argv);
        // Reached if TrackFibers returns instead of ending the process. Code 6 matches neither
        // expectation, so that case shows up as a failure.
        std::_Exit(6);
    };
    EXPECT_EXIT(callWithoutMemory(false), testing::ExitedWithCode(255), "malloc\\(\\) error!");
    EXPECT_EXIT(callWithoutMemory(true), testing::ExitedWithCode(41), "malloc\\(\\) error!");
#endif
}

// The SSE and plain builds ask for level 5, the AVX and AVX2 ones for level 12. The message of a
// 32-bit SSE build also names older processors.
TEST(TrackFibers, RequirementOfEachBuild) {
    EXPECT_EQ(CpuRequirementOf(TractoBuild::Plain64).minimumLevel, 5u);
    EXPECT_EQ(CpuRequirementOf(TractoBuild::Sse4_64).minimumLevel, 5u);
    EXPECT_EQ(CpuRequirementOf(TractoBuild::Avx64).minimumLevel, 12u);
    EXPECT_EQ(CpuRequirementOf(TractoBuild::Avx2_32).minimumLevel, 12u);
    EXPECT_STREQ(CpuRequirementOf(TractoBuild::Avx2_64).message,
                 "This version of Tallowin requires CPU with AVX instruction set (e.g. Intel(R) 'Sandy Bridge')!");
    EXPECT_STREQ(CpuRequirementOf(TractoBuild::Sse4_32).message,
                 "This version of Tallowin requires CPU with SSE3 instruction set (e.g. Intel(R) 'Core 2', Pentium 4, Pentium M)!");
    // The processor test above depends on this: it expects the SSE3 message, which belongs to the
    // build these tests are linked with.
    EXPECT_EQ(ThisTractoBuild(), TractoBuild::Plain64);
    // Null must be accepted, since the destructor of Call passes it after each failed run.
    destroy_tracking_context(nullptr);
}

TEST(TrackFibers, OptionTableHelp) {
    const auto options = TrackFibersOptions();
    std::ostringstream help;
    help << options;
    // rfind with position 0 can match nowhere but at the start, so this checks the prefix.
    EXPECT_EQ(help.str().rfind("fiber tracking options:", 0), 0u);
    const std::pair<const char*, const char*> texts[] = {
        {"step_size", "the step size in minimeter (default:1)"},
        {"roi4", "file for the forth ROI regions"},
        {"seed_count", "terminate tracking if seeding count is reached  (default:10000)"},
        {"fa_threshold", "the fa threshold (default:0.03)"},
        {"initial_dir", "initial direction (0:primary, 1:random 2:all directions)"}};
    // The false asks for an exact name instead of an abbreviation. Texts are compared letter for
    // letter, double spaces included.
    for (const auto& [name, text] : texts) EXPECT_EQ(options.find(name, false).description(), text) << name;
    std::vector<std::string> order;
    for (const auto& o : options.options()) order.push_back(o->long_name());
    EXPECT_EQ(order.front(), "help");
    // The position of a name plus one is the option listed right after it, so these lines fix the
    // order in which the help shows them.
    EXPECT_EQ(order[std::find(order.begin(), order.end(), "end2") - order.begin() + 1], "seed");
    EXPECT_EQ(order[std::find(order.begin(), order.end(), "seed") - order.begin() + 1], "threshold_index");
}

}  // namespace
