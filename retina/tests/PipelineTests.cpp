// The retina pipeline: steady state on a uniform screen, the response to a luminance step and
// its delay through the chain, cropping, and the configuration errors.
#include "RetinaTestUtil.h"
#include "varnel/VarnelLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace {

const int kW = 32, kH = 24;
const float kStep = 0.01f;

// The size is checked first, since a map of other dimensions could hold the right value
// throughout. An ASSERT here leaves this helper, not the test that called it, and the loop stops
// at the first bad pixel.
void ExpectEverywhere(const CImg<float>& map, float value, float tolerance, const char* what) {
    ASSERT_EQ(map.width(), kW) << what;
    ASSERT_EQ(map.height(), kH) << what;
    for (float v : map) ASSERT_NEAR(v, value, tolerance) << what;
}

// For the 32 x 24 maps this is pixel (16, 12), well away from the borders.
float Centre(const CImg<float>& map) { return map(map.width() / 2, map.height() / 2); }

}  // namespace

TEST(RetinaPipeline, UniformScreenHoldsTheStartValues) {
    auto retina = MakeStandardRetina(kW, kH, kStep);
    // The retina holds its first stage through a base pointer. The cast is valid because the
    // standard retina is built with a LinearOPL.
    auto* opl = static_cast<LinearOPL*>(retina->opl);
    // The start value 5 is grey 127.5 / 255 times an amplification of 10. The maps are read before
    // any frame is fed, so this tests what allocation put into them.
    ExpectEverywhere(opl->centerFilter->read(), 5.0f, 1e-5f, "centre at start");
    ExpectEverywhere(opl->undershoot->read(), 1.0f, 1e-5f, "undershoot at start");
    ExpectEverywhere(opl->surroundFilter->read(), 1.0f, 1e-5f, "surround at start");
    ExpectEverywhere(opl->output, 0.0f, 0.0f, "output at start");
    const CImg<float> screen = Uniform(kW, kH, 127.5f);
    for (int n = 0; n < 50; ++n) {
        // A frame is fed before each step, the order that tempStep relies on. The screen equals
        // the luminance the maps were initialised for, so fifty steps may add no more than
        // rounding errors.
        retina->feedInput(screen);
        retina->tempStep();
    }
    ExpectEverywhere(opl->centerFilter->read(), 5.0f, 1e-4f, "centre");
    ExpectEverywhere(opl->undershoot->read(), 1.0f, 1e-4f, "undershoot");
    ExpectEverywhere(opl->surroundFilter->read(), 1.0f, 1e-4f, "surround");
    ExpectEverywhere(opl->outputReader->read(), 0.0f, 1e-4f, "output");
    // No contrast: both ganglion channels sit at the rectifier's value at its threshold.
    for (GanglionLayer* layer : retina->ganglionLayers) ExpectEverywhere(layer->poolFilter.read(), 80.0f, 1e-2f, "ganglion");
}

TEST(RetinaPipeline, LuminanceStepReachesTheGanglionOutputsFourStepsLater) {
    auto retina = MakeStandardRetina(kW, kH, kStep);
    auto* opl = static_cast<LinearOPL*>(retina->opl);
    const CImg<float> grey = Uniform(kW, kH, 127.5f), white = Uniform(kW, kH, 255.0f);
    // Grey frames first bring the whole chain to rest, so a later change can come from the white
    // frame alone.
    for (int n = 0; n < 20; ++n) {
        retina->feedInput(grey);
        retina->tempStep();
    }
    const float offBefore = Centre(retina->ganglionLayers[0]->poolFilter.read());
    const float onBefore = Centre(retina->ganglionLayers[1]->poolFilter.read());

    // Step n: the frame turns white. The centre moves at once to 5 e + 10 (1 - e), e = exp(-1).
    retina->feedInput(white);
    // With e = 0.3679 the centre becomes 1.839 + 6.321 = 8.161 in this one step.
    retina->tempStep();
    EXPECT_NEAR(Centre(opl->centerFilter->read()), 8.161f, 1e-3f);
    // A pass reads before it steps: `later` = 1 sees what step n left and `later` = 3 what step
    // n+2 left. The pass with `later` = 4 compares nothing and makes step n+4, whose result is
    // tested after the loop.
    for (int later = 1; later <= 4; ++later) {
        const float off = Centre(retina->ganglionLayers[0]->poolFilter.read());
        const float on = Centre(retina->ganglionLayers[1]->poolFilter.read());
        if (later < 4) {
            // Steps n .. n+3: the change is still travelling through the chain.
            EXPECT_NEAR(off, offBefore, 1e-4f) << "step n+" << later - 1;
            EXPECT_NEAR(on, onBefore, 1e-4f) << "step n+" << later - 1;
        }
        retina->feedInput(white);
        retina->tempStep();
    }
    // Step n+4: brighter light raises the ON channel and lowers the OFF channel.
    EXPECT_GT(Centre(retina->ganglionLayers[1]->poolFilter.read()), onBefore + 1.0f);
    // The margin of 1 is ten thousand times the tolerance used for unchanged outputs, so rounding
    // cannot pass for a response.
    EXPECT_LT(Centre(retina->ganglionLayers[0]->poolFilter.read()), offBefore - 1.0f);
    // Five white steps leave 5 exp(-5) = 0.034 of the distance, so the centre is at about 9.97.
    EXPECT_NEAR(Centre(opl->centerFilter->read()), 10.0f, 0.1f);
}

TEST(RetinaPipeline, FramesOfAnotherSizeAreCentred) {
    auto retina = MakeStandardRetina(4, 4, kStep);
    CImg<float> large(7, 6, 1, 1, 0.0f);
    // Each pixel holds its own position, 10 y + x, so a value read back tells where it came from.
    cimg_forXY(large, x, y) large(x, y) = float(10 * y + x);
    retina->feedInput(large);
    // x0 = (7 - 4) / 2 = 1, y0 = (6 - 4) / 2 = 1: the odd extra column stays on the right.
    const CImg<float>& cropped = retina->inputReader.read();
    ASSERT_EQ(cropped.width(), 4);
    // Map pixel (0, 0) comes from frame pixel (1, 1) = 11, and (3, 3) from (4, 4) = 44.
    EXPECT_EQ(cropped(0, 0), 11.0f);
    EXPECT_EQ(cropped(3, 3), 44.0f);

    CImg<float> small(3, 2, 1, 1, 9.0f);
    retina->feedInput(small);
    // x0 = (3 - 4) / 2 = 0 (toward zero), y0 = (2 - 4) / 2 = -1: a row of zeros above.
    const CImg<float>& padded = retina->inputReader.read();
    // Map row y shows frame row y - 1, and the columns match. (0, 1) and (2, 2) come from frame
    // rows 0 and 1, while (3, 1) lies right of the three columns and (0, 3) below the two rows;
    // whatever falls outside the frame reads as 0.
    EXPECT_EQ(padded(0, 0), 0.0f);
    EXPECT_EQ(padded(0, 1), 9.0f);
    EXPECT_EQ(padded(2, 2), 9.0f);
    EXPECT_EQ(padded(3, 1), 0.0f);
    EXPECT_EQ(padded(0, 3), 0.0f);

    // A frame of the map size is read in place.
    const CImg<float> exact(4, 4, 1, 1, 1.0f);
    retina->feedInput(exact);
    // Comparing addresses proves that no copy was made; equal pixel values would not.
    EXPECT_EQ(&retina->inputReader.read(), &exact);
}

TEST(RetinaPipeline, EdgeWarningAndMessagesThatDoNotEndTheProcess) {
    // The stages are hung in by hand here, and each one needs its fatherRetina set before the
    // sizes are adjusted or values allocated.
    Retina small(kStep);
    small.opl = new LinearOPL();
    small.opl->fatherRetina = &small;
    small.contrastGainControl = new ContrastGainControl();
    small.contrastGainControl->fatherRetina = &small;
    testing::internal::CaptureStderr();
    // No frame has been fed yet, so the step prints its error and returns. The process goes on,
    // and the next call adds the size warning to the same captured text.
    small.tempStep();
    small.adjustSizes(5, 5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR in Retina::tempStep(): feedInput first!\n"
              "WARNING in Retina::adjustSizes(): Given the spatial filtering parameters ('xx-sigma-xx') required for "
              "the retina in its successive layers, the input image should be at least of size 6, to avoid edge "
              "effects in the filtering at central pixel (at least).\n");
    testing::internal::CaptureStderr();
    Retina standard(kStep);
    standard.opl = new LinearOPL();
    standard.opl->fatherRetina = &standard;
    // The same check at 320 x 240 must stay silent, so the warning depends on the size and is not
    // printed for every retina.
    standard.adjustSizes(320, 240);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(RetinaPipeline, VerboseAllocationFromTheFirstFrame) {
    Retina retina(kStep);
    retina.opl = new LinearOPL();
    retina.opl->fatherRetina = &retina;
    // The sign is set before the first frame because allocation is what turns a 0 into 1.
    retina.ganglionLayers[0]->sign = 0.0f;
    testing::internal::CaptureStdout();
    // With neither adjustSizes nor allocateValues called before, the first frame does the work of
    // both: its 8 x 6 pixels fix the size of the maps, and the report is printed on the way.
    retina.feedInput(Uniform(8, 6, 127.5f));
    const std::string text = testing::internal::GetCapturedStdout();
    EXPECT_EQ(text,
              "\nThe retina is currently allocating all its elements!\n"
              "Size of its maps was fixed at: (8,6).\n"
              "Initialization of the retina (OPL only) by a uniform screen of luminance 127.5.\n"
              "\n(1) OUTER PLEXIFORM LAYER:\n"
              "Allocating values for the LINEAR version LinearOPL.\n"
              "Low-pass filter for each layer of cells is a non-separable leaky heat equation.\n"
              "A linear undershoot (transient) has been added.\n"
              "\n(2) CONTRAST GAIN CONTROL MECHANISM:\n"
              "No Contrast Gain Control mechanism was defined.\n"
              "\n(3) SPIKING LAYERS OF GANGLION CELLS:\n"
              "2 layers of ganglion cells were defined, amongst which 0 are spiking channels, for a total of 0 spiking "
              "ganglion cells.\n");
    // A sign of 0 makes an ON layer.
    EXPECT_EQ(retina.ganglionLayers[0]->sign, 1.0f);
    EXPECT_EQ(retina.ganglionLayers[0]->poolFilter.inputSynapse(0).linearGain, 100.0f);
    EXPECT_TRUE(retina.allocated);
}

TEST(RetinaPipeline, OplAmplificationBoundsAndWithoutSurround) {
    // The limits 1 and 20 belong to the accepted range, while 0.5 and 25 lie outside. A value
    // outside draws a warning but is still used, which the centre check below confirms for the
    // four values.
    for (float amplification : {1.0f, 20.0f, 0.5f, 25.0f}) {
        Retina retina(kStep);
        auto* opl = new LinearOPL();
        opl->oplAmplification = amplification;
        // The weight has to be set before allocateValues, which decides from it whether a surround
        // is built at all.
        opl->surroundWeight = 0.0f;
        retina.opl = opl;
        opl->fatherRetina = &retina;
        retina.adjustSizes(kW, kH);
        // The capture starts after adjustSizes, so a warning about the size could not be taken for
        // one about the amplification.
        testing::internal::CaptureStderr();
        retina.allocateValues(false);
        const bool warned = !testing::internal::GetCapturedStderr().empty();
        EXPECT_EQ(warned, amplification < 1.0f || amplification > 20.0f) << amplification;
        // The output is the undershoot map itself; the surround is never allocated.
        EXPECT_EQ(opl->outputReader, static_cast<CImgReader*>(opl->undershoot));
        EXPECT_FALSE(opl->surroundFilter->started);
        EXPECT_TRUE(opl->output.is_empty());
        // The start value follows the amplification: 20 gives 127.5 x 20 / 255 = 10, and 0.5 gives
        // 0.25.
        EXPECT_NEAR(Centre(opl->centerFilter->read()), 127.5f * amplification / 255.0f, 1e-4f);
    }
}

TEST(RetinaPipeline, ContrastGainControlWiring) {
    Retina retina(kStep);
    retina.opl = new LinearOPL();
    retina.opl->fatherRetina = &retina;
    auto* cgc = new ContrastGainControl();
    // A feedback gain of 0 leaves the map with the OPL input as its one port, the adaptation
    // filter with none, and no feedback filter. Code that uses feedbackFilter has to expect null
    // in this set-up.
    cgc->feedbackGain = 0.0f;
    cgc->twoSided = 0;
    cgc->fatherRetina = &retina;
    retina.contrastGainControl = cgc;
    retina.adjustSizes(kW, kH);
    retina.allocateValues(false);
    EXPECT_EQ(cgc->map.nPorts, 1);
    EXPECT_EQ(cgc->adaptationFilter.nPorts, 0);
    EXPECT_EQ(cgc->feedbackFilter, nullptr);
    EXPECT_EQ(cgc->map.inputSynapse(0).linearGain, 150.0f);
    EXPECT_EQ(cgc->map.gLeak, 5.0f);
    // Without adaptation, a constant OPL output O drives the map towards 150 O / 5.
    Retina plain(kStep);
    plain.opl = new LinearOPL();
    plain.opl->fatherRetina = &plain;
    auto* leaky = new ContrastGainControl();
    leaky->feedbackGain = 0.0f;
    // With lambda at 0 the adaptation stays at 0, so nothing but the leak opposes the input and
    // the end value can be worked out by hand.
    leaky->adaptationLambda = 0.0f;
    leaky->fatherRetina = &plain;
    plain.contrastGainControl = leaky;
    plain.adjustSizes(kW, kH);
    plain.allocateValues(false);
    const CImg<float> o = Uniform(kW, kH, 0.2f);
    for (int k = 0; k < 400; ++k) {
        // The stage is fed and stepped by itself, past the OPL, so its input is exactly 0.2
        // everywhere.
        leaky->feedInput(o);
        leaky->tempStep();
    }
    // The map settles at 150 x 0.2 / 5 = 6. Four hundred steps of 0.01 cover a time of 4, twenty
    // times the 1 / 5 that a leak of 5 gives, so hardly anything of the start value is left.
    EXPECT_NEAR(Centre(leaky->outputReader->read()), 150.0f * 0.2f / 5.0f, 1e-3f);
    EXPECT_EQ(Centre(leaky->adaptationReader->read()), 0.0f);
}

TEST(RetinaPipeline, GainControlOplOutputs) {
    for (float weight : {0.0f, 0.5f}) {
        Retina retina(kStep);
        auto* opl = new GainControlOPL();
        opl->surroundWeight = weight;
        opl->fatherRetina = &retina;
        retina.opl = opl;
        retina.adjustSizes(kW, kH);
        retina.allocateValues(false);
        const CImg<float> screen = Uniform(kW, kH, 100.0f);
        for (int k = 0; k < 50; ++k) {
            retina.feedInput(screen);
            retina.tempStep();
        }
        // Both maps are read after the same step as the output, so the difference can be checked
        // against one moment in time.
        const float map = Centre(opl->map.read()), feedback = Centre(opl->feedbackFilter.read());
        // A map stuck at 0 would make the comparison below hold trivially at weight 0.
        EXPECT_GT(map, 0.0f);
        EXPECT_NEAR(Centre(opl->outputReader->read()), weight == 0.0f ? map : map - weight * feedback, 1e-4f);
        if (weight == 0.0f) {
            // With no surround to subtract, the reader points at the map itself and no separate
            // output image is filled.
            EXPECT_EQ(opl->outputReader, static_cast<CImgReader*>(&opl->map));
        }
    }
}

TEST(RetinaPipelineDeathTest, ConfigurationErrorsEndTheProcess) {
    struct SCase {
        // The calls are stored and not made here, because each one ends the process it runs in.
        std::function<void()> call;
        const char* text;
    } cases[] = {
        {[] {
             Retina r(kStep);
             r.adjustSizes(8, 8);
             r.adjustSizes(8, 8);
         },
         "ERROR in Retina::adjustSizes(): Trying to adjust sizes for the second time!"},
        {[] {
             // The sizes are fixed but nothing is allocated. The first frame then tries to do
             // both, so the message is the one about sizes set twice.
             Retina r(kStep);
             r.adjustSizes(8, 8);
             r.feedInput(Uniform(8, 8, 1));
         },
         "ERROR in Retina::adjustSizes(): Trying to adjust sizes for the second time!"},
        {[] { Retina(kStep).allocateValues(false); }, "ERROR in Retina::allocateValues(): use adjustSizes(imX, imY) first!"},
        {[] {
             Retina r(kStep);
             r.adjustSizes(8, 8);
             r.allocateValues(false);
         },
         "ERROR: Your retina does not have an Outer Plexiform Layer, which is its minimal element!"},
        {[] {
             Retina r(kStep);
             r.opl = new LinearOPL();
             r.adjustSizes(8, 8);
             r.allocateValues(false);
         },
         "ERROR in this retinal stage: Its fatherRetina has not been set."},
        {[] {
             Retina r(kStep);
             r.opl = new LinearOPL();
             r.opl->fatherRetina = &r;
             // The OPL is in order here, so the error shows that allocation checks the ganglion
             // layers as well.
             r.ganglionLayers[1]->fatherRetina = nullptr;
             r.adjustSizes(8, 8);
             r.allocateValues(false);
         },
         "ERROR in this retinal stage: Its fatherRetina has not been set."},
        {[] {
             auto r = MakeStandardRetina(8, 8, kStep);
             // A standard retina comes back allocated, and that alone counts as started: the
             // filter refuses a new parameter although no frame has been fed.
             static_cast<LinearOPL*>(r->opl)->centerFilter->Exp(0.5f);
         },
         "Error in BaseRecFilter: You're changing parameter of a filter after it has started to function."},
        {[] {
             auto r = MakeStandardRetina(8, 8, kStep);
             r->feedInput(Uniform(8, 8, 1));
             r->tempStep();
             r->contrastGainControl->adaptationFilter.set_sigma(2.0f);
         },
         "Error in object RadialFilter: You're changing parameter of a filter after it has started to function."},
        {[] {
             auto r = MakeStandardRetina(8, 8, kStep);
             // The frame is one column wider than the 8 x 8 map. It goes straight to a ganglion
             // filter, because the retina's own feedInput would crop it.
             r->ganglionLayers[0]->poolFilter.feedInput(Uniform(9, 8, 1), 0);
         },
         "error in BaseMapFilter function feedInput: input image does not have the right dimensions."},
    };
    // The call runs in the child process of the death test, so neither the retina nor its end
    // touches the other cases. Literal turns the message into a pattern that matches its
    // parentheses and dots as plain characters.
    for (const SCase& c : cases) EXPECT_EXIT(c.call(), FatalExit(), Literal(c.text)) << c.text;
}

// An ordinary exit() would run the atexit handler and give status 3, so the expected status proves
// that the handlers were skipped. In the other two cases the hook adds 40 to what it receives,
// which shows both that it was called and that it was told kRetinaFatalStatus. The hooks are set
// inside the child processes and so do not reach other tests.
TEST(RetinaPipelineDeathTest, AFatalErrorEndsThroughTheLogsFatalEnd) {
    // At once: an exit handler (which here would change the status) does not run under the
    // retina's other threads.
    EXPECT_EXIT(
        {
            std::atexit([] { std::_Exit(3); });
            RetinaFatal("ERROR in a stage: a fatal error");
        },
        FatalExit(), Literal("ERROR in a stage: a fatal error"));
    // The host's fatal end decides, and is told the retina's status.
    EXPECT_EXIT(
        {
            SetFatalExitHook([](int status) { std::_Exit(40 + status); });
            RetinaFatal("ERROR in a stage: the host ends it");
        },
        testing::ExitedWithCode(40 + kRetinaFatalStatus), Literal("ERROR in a stage: the host ends it"));
    // A message written before: the same end.
    EXPECT_EXIT(
        {
            SetFatalExitHook([](int status) { std::_Exit(40 + status); });
            fputs("written before\n", stderr);
            RetinaExit("written before");
        },
        testing::ExitedWithCode(40 + kRetinaFatalStatus), "written before");
}

// The angle brackets show where title and text begin and end, so a lost or added character is
// visible. The flush comes first because the end that follows, _Exit, need not write out buffered
// text.
void ShowAsTheHost(const char* title, const char* text) {
    fprintf(stderr, "host message <%s> <%s>\n", title, text);
    fflush(stderr);
}

// What a loading host hands: its message above and an end that exits with 40 + the status; a
// record of `size` bytes (0: none).
void HandTheHostsEnd(u32 size) {
    // The record is static so that its address stays valid after this function returns, since the
    // fatal end uses it later.
    static SHostFatalEnd host{0, ShowAsTheHost, [](int status) { std::_Exit(40 + status); }};
    // The size says how much of the record the host filled in. A value below the size known to
    // this build makes the retina ignore the record.
    host.size = size;
    InstallHostFatalEnd(size ? &host : nullptr);
}

TEST(RetinaPipelineDeathTest, AHostsFatalEndShowsTheTextAndEnds) {
    // What the loading host hands (its message and its end) takes over the retina's own copy of
    // the log; a record shorter than this build's, or none, leaves the retina's own end.
    const struct {
        const char* name;
        u32 size;
        bool handed;
    } cases[] = {{"handed", u32(sizeof(SHostFatalEnd)), true}, {"short", 4, false}, {"none", 0, false}};
    for (const auto& c : cases) {
        const auto fail = [&] {
            // The handler would change the status to 3, so the two cases without a usable record
            // also prove an end that runs no exit handlers.
            std::atexit([] { std::_Exit(3); });
            // The hand-over is made inside the child process, as part of the call, so each case
            // starts without a host.
            HandTheHostsEnd(c.size);
            RetinaFatal("ERROR in a stage: the host shows it");
        };
        if (c.handed) {
            // The retina writes its own line first, then the host shows the same text without the
            // line break, under its title. The status comes from the host's end: 40 plus the
            // retina's status.
            EXPECT_EXIT(fail(), testing::ExitedWithCode(40 + kRetinaFatalStatus),
                        Literal("ERROR in a stage: the host shows it\nhost message <Brenmoor - FATAL ERROR!> <ERROR "
                                "in a stage: the host shows it>\n"))
                << c.name;
        } else {
            // The anchors at both ends make this the whole error output, so a host message before
            // or after the line would fail the case.
            EXPECT_EXIT(fail(), FatalExit(), "^" + Literal("ERROR in a stage: the host shows it\n") + "$") << c.name;
        }
    }
    // The message a filter writes in two parts reaches the host as one text.
    EXPECT_EXIT(
        {
            HandTheHostsEnd(u32(sizeof(SHostFatalEnd)));
            fputs("written before\n", stderr);
            RetinaExit("written before\nand its sizes");
        },
        testing::ExitedWithCode(40 + kRetinaFatalStatus),
        Literal("written before\nhost message <Brenmoor - FATAL ERROR!> <written before\nand its sizes>\n"));
}
