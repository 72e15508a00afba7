// Synapses, ports, map filters, the Deriche blur and the conductance cell map.
#include "RetinaTestUtil.h"
#include "filters/CondCellMap.h"
#include "filters/MapFilter.h"
#include "filters/RadialFilter.h"
#include "filters/RetinaMapFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include <unistd.h>

namespace {

// Compares by flat index over the size of `p`, so `q` must hold at least as many values. Two empty
// images give 0.
float MaxAbsDifference(const CImg<float>& p, const CImg<float>& q) {
    float d = 0;
    for (size_t i = 0; i < p.size(); ++i) d = std::max(d, std::fabs(p[i] - q[i]));
    return d;
}

// A single pixel of 100 on a zero background, at (w / 2, h / 2) rounded down: (4, 4) for 8 x 8,
// (0, 15) for 1 x 31, and the only pixel for 1 x 1.
CImg<float> Impulse(int w, int h) {
    CImg<float> image(w, h, 1, 1, 0.0f);
    image(w / 2, h / 2) = 100.0f;
    return image;
}

}  // namespace

TEST(InstantSynapse, TransferTable) {
    instantSynapse identity;
    EXPECT_EQ(identity.transmit(-3.5f), -3.5f);

    instantSynapse linear;
    linear.set_linearGain(150);
    EXPECT_EQ(linear.transmit(-2.0f), -300.0f);

    instantSynapse rectifier;
    // The three arguments show up in the results as threshold 0, slope 100 and a value of 80 at
    // the threshold: an input of 0.01 adds 0.01 x 100 = 1 and gives 81. The rectification is
    // smooth, so a large negative input only has to come close to 0.
    rectifier.set_rectification(0, 100, 80);
    EXPECT_EQ(rectifier.saturation, 500000.0f);
    EXPECT_NEAR(rectifier.transmit(0.0f), 80.0f, 1e-3);
    EXPECT_NEAR(rectifier.transmit(0.01f), 81.0f, 1e-2);
    EXPECT_LT(rectifier.transmit(-1e6f), 0.01f);
    EXPECT_GT(rectifier.transmit(1e7f), 0.9f * 500000.0f);
    // The output levels off at the saturation; the factor 1.0001 leaves room for float rounding
    // only.
    EXPECT_LT(rectifier.transmit(1e9f), 500000.0f * 1.0001f);

    instantSynapse halfWave;
    // With 0 as the value at the threshold the rectifier becomes a hard one, exactly 0 for inputs
    // at or below it. Above it the output is 500000 s / (s + 1). Only x = 1000 can tell this from
    // a plain gain of 1: the curve gives about 998, with a tolerance of 1.
    halfWave.set_rectification(0, 1, 0);
    for (float x : {0.5f, 3.0f, 1000.0f}) {
        const double s = x / 500000.0;
        EXPECT_NEAR(halfWave.transmit(x), 500000.0 * s / (s + 1), 1e-3 * x) << x;
    }
    EXPECT_EQ(halfWave.transmit(0.0f), 0.0f);
    EXPECT_EQ(halfWave.transmit(-4.0f), 0.0f);

    instantSynapse square;
    // The drive is the gain over the saturation times the signed square of the distance to the
    // threshold. Inputs 4 and -2 both lie 3 away from threshold 1, so they give +9 and -9 times 10
    // / 500000; the sign would be lost in an ordinary square.
    square.set_rectification(1, 10, 0).set_exponent(2);
    EXPECT_EQ(square.shape, 2);
    square.transmit(4.0f);
    EXPECT_NEAR(square.lastDrive, 10.0 / 500000 * 9, 1e-9);
    square.transmit(-2.0f);
    EXPECT_NEAR(square.lastDrive, -10.0 / 500000 * 9, 1e-9);

    instantSynapse power;
    // An exponent other than 1 or 2 is handled under shape 0 here: 4 to the power 1.5 is 8, hence
    // the factor 8 in the drive.
    power.set_rectification(0, 10, 0).set_exponent(1.5f);
    EXPECT_EQ(power.shape, 0);
    power.transmit(4.0f);
    EXPECT_NEAR(power.lastDrive, 10.0 / 500000 * 8, 1e-9);
    EXPECT_EQ(instantSynapse().set_exponent(1.0f).shape, 1);
}

TEST(InstantSynapse, AddTransmissionAddsUp) {
    instantSynapse linear;
    linear.set_linearGain(2);
    CImg<float> out(4, 3, 1, 1, 1.0f);
    const CImg<float> in(4, 3, 1, 1, 5.0f);
    // The target starts at 1 and each call adds 5 x 2 = 10, so two calls give 21. `transmission`
    // returns the product alone, without any accumulated part.
    linear.addTransmission(in, out);
    linear.addTransmission(in, out);
    for (float v : out) EXPECT_EQ(v, 21.0f);
    EXPECT_EQ(linear.transmission(in)(0, 0), 10.0f);
}

TEST(InstantSynapseDeathTest, SizeMismatchEndsTheProcess) {
    instantSynapse s;
    CImg<float> out(4, 3, 1, 1, 0.0f);
    // Both images have 12 pixels, so a check of the total size alone would let this pair through;
    // width and height must match separately.
    EXPECT_EXIT(s.addTransmission(CImg<float>(3, 4, 1, 1, 0.0f), out), FatalExit(),
                Literal("Error in function instantSynapse::addTransmission: input and output images do not have the "
                        "same dimensions"));
}

TEST(CellPorts, NumberingAndErrors) {
    RetinaMapFilter filter(2, 2, 0.01f);
    CondCellMap map(2, 2, 0.01f);
    // `nPorts` counts added ports only. Port 0 exists from the start and is not included, which is
    // why the first added port gets number 1.
    EXPECT_EQ(map.nPorts, 0);
    EXPECT_EQ(map.addCurrentPort(nullptr), 1);
    EXPECT_EQ(map.new_ionicChannel(-3.0f, nullptr), 2);
    ASSERT_NE(map.reversalPotentials[2], nullptr);
    EXPECT_EQ(*map.reversalPotentials[2], -3.0f);
    // A current port has a null entry in `reversalPotentials`, so the entry must be tested before
    // it is dereferenced.
    EXPECT_EQ(map.reversalPotentials[1], nullptr);
    instantSynapse mine;
    EXPECT_EQ(map.addCurrentPort(&mine), 3);
    // The port refers to the caller's synapse itself, not to a copy, so that object has to live as
    // long as the map uses the port.
    EXPECT_EQ(&map.inputSynapse(3), &mine);

    testing::internal::CaptureStderr();
    // Asking for an unknown port still returns a synapse that can be written to. The gain of 7
    // must not end up in any real port, which the loop over ports 0 to 3 verifies.
    map.inputSynapse(4).set_linearGain(7);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error in CellPortHandler::inputSynapse(port): Asking for a synaptic port that does not exist.\n");
    for (int p = 0; p <= 3; ++p) EXPECT_NE(map.inputSynapse(p).linearGain, 7.0f);

    testing::internal::CaptureStderr();
    // The refused channel returns 0 and leaves the port count unchanged, so a caller must not take
    // the result for a newly added port.
    EXPECT_EQ(filter.new_ionicChannel(1.0f, nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning in BaseMapFilter::new_ionicChannel(). Sorry! A BaseMapFilter only performs linear filtering, "
              "so it cannot deal with (conductance-based) ionic channels. Your command was not taken into account!\n");
    EXPECT_EQ(filter.nPorts, 0);
}

TEST(BaseMapFilter, StepsInputsAndInitialValues) {
    BaseMapFilter filter(3, 2, 0.01f);
    testing::internal::CaptureStderr();
    filter.read();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "error in CImgReader::read() : const_targets is not initialized.\n");

    // Identity: the summed inputs of the step pass straight through; no input gives 0.
    filter.feedInput(Uniform(3, 2, 2.0f), 0);
    // Each port applies its own synapse before the inputs are summed: 2 x 1 from port 0 plus 1 x 3
    // from port 1 gives 5. The second step, with nothing fed, gives 0 because a step uses up its
    // inputs.
    filter.addCurrentPort(nullptr);
    filter.inputSynapse(1).set_linearGain(3);
    filter.feedInput(Uniform(3, 2, 1.0f), 1);
    filter.tempStep();
    for (float v : filter.read()) EXPECT_EQ(v, 5.0f);
    filter.tempStep();
    for (float v : filter.read()) EXPECT_EQ(v, 0.0f);

    // a0 = 2 halves the input.
    BaseMapFilter half(3, 2, 0.01f);
    half.a[0] = 2.0f;
    half.feedInput(Uniform(3, 2, 6.0f), 0);
    half.tempStep();
    for (float v : half.read()) EXPECT_EQ(v, 3.0f);

    // A constant input equal to the initial value keeps the output at gain x value from the start.
    BaseMapFilter steady(3, 2, 0.01f);
    steady.ExpCascade(0.05f, 1);
    steady *= 2.5f;
    // The initial value is on the input side: 4 x 2.5 = 10 is expected from the first step on. A
    // filter starting from rest would have to climb towards 10 instead.
    steady.set_initValue(4.0f);
    for (int k = 0; k < 10; ++k) {
        steady.feedInput(Uniform(3, 2, 4.0f), 0);
        steady.tempStep();
        for (float v : steady.read()) EXPECT_NEAR(v, 10.0f, 1e-4) << k;
    }
}

TEST(BaseMapFilter, SetterChecksKeepTheOldValue) {
    BaseMapFilter filter(3, 2, 0.01f);
    testing::internal::CaptureStderr();
    // The calls are chained, so a setter that rejects its value must still return the filter for
    // the next one to run.
    filter.set_sizeX(0).set_sizeY(-1).set_ratiopix(0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "error in function BaseMapFilter::set_sizeX(): a dimension must be strictly positive.\n"
              "error in function BaseMapFilter::set_sizeY(): a dimension must be strictly positive.\n"
              "error in function BaseMapFilter::set_ratiopix(): the ratio must be strictly positive.\n");
    EXPECT_EQ(filter.sizeX, 3);
    EXPECT_EQ(filter.sizeY, 2);
    EXPECT_EQ(filter.ratiopix, 1.0f);
}

TEST(BaseMapFilterDeathTest, WrongInputSizeEndsTheProcessWithBothLines) {
    BaseMapFilter filter(320, 240, 0.01f);
    EXPECT_EXIT(filter.feedInput(Uniform(321, 240, 0.0f), 0), FatalExit(),
                Literal("error in BaseMapFilter function feedInput: input image does not have the right dimensions."));
    // EXPECT_EXIT matches standard error only and runs its statement in a child process. The
    // `dup2` therefore changes the child's output alone, and the parent's filter is still intact
    // after the first check.
    EXPECT_EXIT(
        {
            // The size line goes to standard output: send it where the death test looks.
            dup2(2, 1);
            filter.feedInput(Uniform(321, 240, 0.0f), 0);
        },
        FatalExit(), Literal("sizeX: 320, sizeY: 240,   new_inputX = 321,  newInputY = 240"));
}

TEST(RadialFilter, BlurInvariants) {
    // Scale 0 changes nothing.
    RadialFilter none(8, 8);
    none.set_sigma0(0);
    CImg<float> image = Impulse(8, 8), copy = image;
    none.filter(image);
    EXPECT_EQ(MaxAbsDifference(image, copy), 0.0f);

    // A 1 x N map is blurred along y only, an N x 1 map along x only, a 1 x 1 map not at all.
    RadialFilter column(1, 31), row(31, 1), dot(1, 1);
    for (RadialFilter* f : {&column, &row, &dot}) f->set_sigma0(2.0f);
    CImg<float> c = Impulse(1, 31), r = Impulse(31, 1), d = Impulse(1, 1);
    column.filter(c);
    row.filter(r);
    dot.filter(d);
    CImg<float> cWant = Impulse(1, 31), rWant = Impulse(31, 1);
    cWant.deriche(2.0f, 0, 'y', 1);
    rWant.deriche(2.0f, 0, 'x', 1);
    EXPECT_EQ(MaxAbsDifference(c, cWant), 0.0f);
    EXPECT_EQ(MaxAbsDifference(r, rWant), 0.0f);
    // The peak has dropped and a pixel two rows away has gained, so the equality above does not
    // hold merely because both images stayed unblurred.
    EXPECT_LT(c(0, 15), 100.0f);
    EXPECT_GT(c(0, 13), 0.0f);
    EXPECT_EQ(d(0, 0), 100.0f);
    EXPECT_TRUE(column.started);
    // `filter` on a 1 x 1 map returns without marking the filter as started, unlike the column.
    EXPECT_FALSE(dot.started);

    // The scale is in units of ratiopix pixels; a blur keeps a uniform map and the mass.
    RadialFilter scaled(41, 41);
    // 1.5 units of 2 pixels make a scale of 3 pixels. The reference blurs along x first and then
    // y, as the exact comparison needs the same order of rounding.
    scaled.set_ratiopix(2.0f).set_sigma0(1.5f);
    CImg<float> blurred = Impulse(41, 41), want = Impulse(41, 41);
    scaled.filter(blurred);
    want.deriche(3.0f, 0, 'x', 1).deriche(3.0f, 0, 'y', 1);
    EXPECT_EQ(MaxAbsDifference(blurred, want), 0.0f);
    // The impulse sits 20 pixels, more than six scales, from the nearest border, so hardly any of
    // the mass is affected by the edges.
    EXPECT_NEAR(blurred.sum(), 100.0, 0.5);
    RadialFilter flat(20, 10);
    flat.set_sigma0(3.0f);
    CImg<float> uniform = Uniform(20, 10, 7.0f);
    // The value 7 must survive right up to the edges, which requires the border pixels to be
    // extended outwards rather than padded with zeros.
    flat.filter(uniform);
    for (float v : uniform) EXPECT_NEAR(v, 7.0f, 1e-4);
}

TEST(RadialFilter, BadValuesAreReportedAndNotStored) {
    RadialFilter f(4, 4);
    // Order 1 differs from the initial 0, so the later check can tell a kept value from one that
    // was reset.
    f.set_order(1);
    testing::internal::CaptureStderr();
    f.set_order(3).set_order(-1).set_sigma0(-1).set_ratiopix(0).set_sizeX(0).set_sizeY(0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "error in function RadialFilter::set_order(): The order of a deriche filter is 0 (blur), 1 (first "
              "derivative of a gaussian), or 2 (second derivative of a gaussian).\n"
              "error in function RadialFilter::set_order(): The order of a deriche filter is 0 (blur), 1 (first "
              "derivative of a gaussian), or 2 (second derivative of a gaussian).\n"
              "error in function RadialFilter::set_sigma0(): sigma0, scale of filtering at the center of the image, "
              "must be positive or null (for no filtering at all).\n"
              "error in function RadialFilter::set_ratiopix(): Ratio must be strictly positive.\n"
              "error in function set_sizeX(): a dimension must be strictly positive.\n"
              "error in function set_sizeY(): a dimension must be strictly positive.\n");
    EXPECT_EQ(f.order, 1);
    EXPECT_EQ(f.sigma0, 0.0f);
    EXPECT_EQ(f.ratiopix, 1.0f);
    EXPECT_EQ(f.sizeX, 4);
}

TEST(RadialFilterDeathTest, ChangingAStartedFilterEndsTheProcess) {
    const std::string text =
        Literal("Error in object RadialFilter: You're changing parameter of a filter after it has started to function.");
    // Every value here is acceptable on an unstarted filter, so the exit can come only from the
    // check for a started one.
    const std::function<void(RadialFilter&)> setters[] = {
        [](RadialFilter& f) { f.set_sigma0(1.0f); },  [](RadialFilter& f) { f.set_order(0); },
        [](RadialFilter& f) { f.set_sizeX(4); },      [](RadialFilter& f) { f.set_sizeY(4); },
        [](RadialFilter& f) { f.set_ratiopix(1.0f); }, [](RadialFilter& f) { f.set_radialScheme(nullptr); },
    };
    for (const auto& setter : setters) {
        // A fresh filter is started for each setter. One call to `filter` is enough, even though
        // the scale is still its default 0.
        RadialFilter f(4, 4);
        CImg<float> image = Impulse(4, 4);
        f.filter(image);
        EXPECT_EXIT(setter(f), FatalExit(), text);
    }
}

TEST(RetinaMapFilter, LeakyHeatEquationAndSeparableBlur) {
    RetinaMapFilter heat(9, 9, 0.01f);
    heat.leakyHeatEquation(0.01f, 0.15f);
    // The coefficient follows from the arguments as 0.15² / (2 x 0.01) = 1.125. `allocateValues`
    // then turns it into the blur of one step, sqrt(2 x 1.125 x 0.01) = 0.15, which equals the
    // argument because the step is also 0.01.
    EXPECT_NEAR(heat.diffusion, 1.125f, 1e-6);
    EXPECT_EQ(heat.sigma, 0.0f);
    heat.allocateValues();
    EXPECT_NEAR(heat.diffusionRadialFilter.sigma0, 0.15f, 1e-6);

    // Purely temporal without scales: each pixel follows the scalar low-pass.
    RetinaMapFilter temporal(5, 4, 0.01f);
    temporal.Exp(0.03f);
    RecFilter scalar{BaseRecFilter(0.01f).Exp(0.03f)};
    const CImg<float> input = Impulse(5, 4);
    for (int k = 0; k < 5; ++k) {
        temporal.feedInput(input, 0);
        temporal.tempStep();
        scalar.feedInput(100.0f);
        scalar.tempStep();
        // Only the impulse pixel follows the scalar filter fed with 100; the corner stays exactly
        // 0, so nothing leaks between pixels.
        EXPECT_FLOAT_EQ(temporal.read()(2, 2), scalar.read(0));
        EXPECT_EQ(temporal.read()(0, 0), 0.0f);
    }

    // Separable: the step's input is blurred before the recursion.
    RetinaMapFilter separable(15, 15, 0.01f);
    separable.Exp(0.03f);
    separable.set_sigma(1.0f);
    separable.feedInput(Impulse(15, 15), 0);
    separable.tempStep();
    CImg<float> want = Impulse(15, 15);
    // On the first step from rest there are no earlier inputs or outputs, so the result is the
    // blurred input times `b[0]`. `deriche` returns a reference to its image, so the scaling is
    // applied to `want` itself.
    want.deriche(1.0f, 0, 'x', 1).deriche(1.0f, 0, 'y', 1) *= separable.b[0];
    EXPECT_LT(MaxAbsDifference(separable.read(), want), 1e-5f);
}

TEST(RetinaMapFilter, DiffusionWithACascadeWarnsOnceAndRuns) {
    RetinaMapFilter filter(6, 6, 0.01f);
    filter.leakyHeatEquation(0.02f, 0.3f);
    filter.Cascade(BaseRecFilter(0.01f).Exp(0.05f));
    testing::internal::CaptureStderr();
    filter.allocateValues();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning in RetinaMapFilter: if you use function leakyHeatEquation, you must not add any other temporal "
              "initialization on your filter.\n");
    // A second capture separates the step from the allocation: the warning belongs to
    // `allocateValues` and must not be repeated while running. The values are only required to be
    // finite.
    testing::internal::CaptureStderr();
    filter.feedInput(Impulse(6, 6), 0);
    filter.tempStep();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    for (float v : filter.read()) EXPECT_TRUE(std::isfinite(v));
}

TEST(RetinaMapFilterDeathTest, SchemeAfterStartEndsTheProcess) {
    RetinaMapFilter filter(6, 6, 0.01f);
    // Allocation alone already counts as started; no input or step is needed for the scheme to be
    // locked.
    filter.allocateValues();
    EXPECT_EXIT(filter.set_radialScheme(nullptr), FatalExit(),
                Literal("Error in BaseRecFilter: You're changing parameter of a filter after it has started to "
                        "function."));
}

TEST(CondCellMap, ExponentialEulerIntegration) {
    // `gLeak` is never passed to the maps: the expected values rely on their default leak being
    // 50.
    const float step = 0.001f, gLeak = 50.0f, i = 20.0f;
    CondCellMap current(3, 3, step);
    current.tempStep();
    for (float v : current.read()) EXPECT_EQ(v, 0.0f);
    for (int k = 1; k <= 30; ++k) {
        // The current is fed in two halves to show that feeds within a step add up. The potential
        // then rises towards 20 / 50 = 0.4, with 0.4 x (1 - exp(-0.05)), about 0.0195, after the
        // first step.
        current.feedCurrent(Uniform(3, 3, i / 2), 0);
        current.feedCurrent(Uniform(3, 3, i / 2), 0);
        current.tempStep();
        EXPECT_NEAR(current.read()(1, 1), i / gLeak * (1 - std::exp(-k * step * gLeak)), 1e-5) << k;
    }

    CondCellMap channel(3, 3, step);
    const int port = channel.new_ionicChannel(-70.0f, nullptr);
    for (int k = 0; k < 2000; ++k) {
        // The conductance has to be fed again on each step. The potential settles where leak and
        // channel balance, at 30 x -70 / 80 = -26.25; 2000 steps last 2 time units against a time
        // constant of 1 / 80, so the start no longer matters.
        channel.feedCond(Uniform(3, 3, 30.0f), port, true);
        channel.tempStep();
    }
    EXPECT_NEAR(channel.read()(2, 0), 30.0f * -70.0f / (gLeak + 30.0f), 1e-3);
}

namespace {

// Standard error into a file of its own, read back by Take (death tests hold gtest's own capture).
class SStderrFile {
public:
    // Descriptor 2 is redirected for the rest of the process and not restored, so this belongs in
    // a process that is about to end.
    SStderrFile() : file_(std::tmpfile()) { dup2(fileno(file_), 2); }
    std::string Take() {
        std::fflush(stderr);
        std::string text;
        std::rewind(file_);
        for (int c; (c = std::fgetc(file_)) != EOF;) text += char(c);
        // Descriptor 2 shares its file offset with `file_`, so rewinding also moves the next write
        // to the start. Together with the truncation this makes each Take return only the text
        // written since the previous one.
        std::rewind(file_);
        (void)!ftruncate(fileno(file_), 0);
        return text;
    }

private:
    FILE* file_;
};

// 0 when the reminder came exactly once, for the first loud feed through a linear port.
int CountPositivityReminders() {
    SStderrFile captured;
    CondCellMap first(2, 2, 0.01f);
    CondCellMap second(2, 2, 0.01f);
    const int p1 = first.new_ionicChannel(0.0f, nullptr);
    const int p2 = second.new_ionicChannel(0.0f, nullptr);
    // The reminder concerns linear ports, which can pass negative conductances; a rectified port
    // stays silent even on a loud feed.
    second.inputSynapse(p2).set_rectification(0, 1, 0);
    second.feedCond(Uniform(2, 2, 1.0f), p2);       // rectified: no reminder
    first.feedCond(Uniform(2, 2, 1.0f), p1, true);  // quiet: no reminder
    const bool silentSoFar = captured.Take().empty();
    first.feedCond(Uniform(2, 2, 1.0f), p1);
    first.feedCond(Uniform(2, 2, 1.0f), p1);
    // A default synapse makes this port linear again. Its loud feed must still print nothing,
    // which shows that the reminder is shared between maps and not kept per map.
    second.inputSynapse(p2) = instantSynapse();
    second.feedCond(Uniform(2, 2, 1.0f), p2);
    const std::string text = captured.Take();
    // The text must begin with the reminder, and the search from position 1 rules out a second
    // one. Any failure returns 3, which the exit code check rejects.
    const bool once = text.find("WARNING: You are using CondCellMap::feedInput() (or feedCond())") == 0 &&
                      text.find("WARNING", 1) == std::string::npos;
    return silentSoFar && once ? 0 : 3;
}

}  // namespace

TEST(CondCellMap, PositivityReminderOncePerProcess) {
    // The reminder is process-wide: count it in a process of its own.
    EXPECT_EXIT(std::exit(CountPositivityReminders()), testing::ExitedWithCode(0), "");
}

TEST(CondCellMapDeathTest, FeedOfTheWrongKindEndsTheProcess) {
    CondCellMap map(2, 2, 0.01f);
    const int channel = map.new_ionicChannel(0.0f, nullptr);
    EXPECT_EXIT(map.feedCurrent(Uniform(2, 2, 1.0f), channel), FatalExit(),
                Literal("Error in function feedCurrent(): you are using it with a CONDUCTANCE port!"));
    // Port 0 is a current port even on a map where only an ionic channel was added, so a
    // conductance needs the number returned by `new_ionicChannel`.
    EXPECT_EXIT(map.feedCond(Uniform(2, 2, 1.0f), 0), FatalExit(),
                Literal("Error in function feedCond(): you are using it with a CURRENT port!"));
}
