// Signal plots, kernels, circles and the process utilities.
#include "RetinaTestUtil.h"
#include "plots/ProcessUtilities.h"
#include "plots/SignalPlots.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// These tests drive the axis, the signal drawer, the filter plots, the kernels, the circle painter
// and the process helpers, and judge them by what a caller can observe. Drawn figures are probed
// by exact pixel colour inside rectangles, since a whole picture would be too brittle to compare.
// Complaints that leave the process running are read back from captured stderr, and fatal ones run
// in death-test children. The tests build their own figures and drawers, so what they share is
// process-wide: stderr, the working directory and files on disk. File and directory names in the
// temporary directory therefore carry the process id, and a changed working directory is put back.
const float kRed[3] = {255, 0, 0};

// The step a correct search ends with: the smallest of ... 0.05, 0.1, 0.5, 1, 5, 10, 50 ...
// that gives at most maxTicks ticks.
float BruteForceStep(float sb, float se, int maxTicks) {
    // Holds 30 candidates from 1e-6 to 5e8 in ascending order, so the first one that fits is also
    // the smallest.
    std::vector<double> steps;
    for (int e = -6; e <= 8; ++e) {
        steps.push_back(std::pow(10.0, e));
        steps.push_back(5 * std::pow(10.0, e));
    }
    std::sort(steps.begin(), steps.end());
    for (double s : steps) {
        // Counts the multiples of s from the last one at or below sb to the first one at or above
        // se. For 0 to 5 with a limit of 10, s = 0.5 gives 10 - 0 + 1 = 11 and is refused, while s
        // = 1 gives 6 and is returned.
        const double n = std::ceil(se / s) - std::floor(sb / s) + 1;
        if (n <= maxTicks) return float(s);
    }
    // Reached when no candidate fits. A range with sb < se needs at least two multiples to cover
    // it, so a limit of 1 ends here.
    return 0;
}

// Copies the pixels out, so a snapshot taken before a call is not changed by it and can be
// compared as a plain vector.
std::vector<float> Values(const CImg<float>& image) { return std::vector<float>(image.begin(), image.end()); }

// Both corners are inclusive and are clipped to the figure; a rectangle wholly outside gives
// false. The match is exact on the first three channels, so a blended pixel does not count, and
// the figure must have at least three channels.
bool HasColour(const CImg<float>& figure, int x0, int y0, int x1, int y1, const float* colour) {
    for (int y = std::max(0, y0); y <= std::min(figure.height() - 1, y1); ++y)
        for (int x = std::max(0, x0); x <= std::min(figure.width() - 1, x1); ++x)
            if (figure(x, y, 0, 0) == colour[0] && figure(x, y, 0, 1) == colour[1] && figure(x, y, 0, 2) == colour[2])
                return true;
    return false;
}

}  // namespace

TEST(CImgAxis, TickTables) {
    // The first and last ticks are the ends of the widened range: 10% of the span is added on each
    // side, so 0 to 5 becomes -0.5 to 5.5. Equal ends have no span to widen and give v - |v|, v, v
    // + |v| instead, or -1, 0, 1 when v is zero. For 0 to 100 the step is 50, because 10 would
    // need 13 multiples to cover -10 to 110.
    struct SCase {
        float begin, end;
        std::vector<float> ticks;
    } cases[] = {
        {0, 5, {-0.5f, 0, 1, 2, 3, 4, 5, 5.5f}},
        {3, 3, {0, 3, 6}},
        {0, 0, {-1, 0, 1}},
        {-2, -2, {-4, -2, 0}},
        {0, 100, {-10, 0, 50, 100, 110}},
        {-1, 1, {-1.2f, -1, -0.5f, 0, 0.5f, 1, 1.2f}},
    };
    for (const SCase& c : cases) {
        CImgAxis axis;
        axis.begin = c.begin;
        axis.end = c.end;
        axis.init();
        ASSERT_EQ(axis.ticks.width(), int(c.ticks.size())) << c.begin << " " << c.end;
        for (size_t k = 0; k < c.ticks.size(); ++k) EXPECT_NEAR(axis.ticks[int(k)], c.ticks[k], 1e-5) << k;
        // Positions are fractions of the widened range, 0 at its start and 1 at its end. For 0 to
        // 5 the tick at 0 sits at 0.5 / 6 = 0.083. Ranges with equal ends are checked by tick
        // values alone.
        if (c.begin != c.end) {
            for (int k = 0; k < axis.ticks.width(); ++k)
                EXPECT_NEAR(axis.tickPositions[k], (axis.ticks[k] - axis.scaledBegin) / (axis.scaledEnd - axis.scaledBegin),
                            1e-6);
        }
    }
    // The search against an independent one, over many ranges and tick limits.
    for (float end : {0.3f, 1.0f, 7.0f, 42.0f, 999.0f, 12345.0f})
        for (int maxTicks : {3, 5, 10, 20}) {
            CImgAxis axis;
            // The range straddles zero, so at least three multiples (one below, zero, one above)
            // are needed to cover it. That is why the smallest limit tried is 3: with 2 the
            // brute-force search would find nothing.
            axis.begin = -end / 3;
            axis.end = end;
            axis.maxTicks = maxTicks;
            axis.init();
            // The search must see the widened range, not begin and end, because the margins can
            // push the count over the limit and so change the step.
            const float s = BruteForceStep(axis.scaledBegin, axis.scaledEnd, maxTicks);
            // Inner ticks are multiples of the step; the two outer ones are the range ends.
            ASSERT_GE(axis.ticks.width(), 2);
            EXPECT_LE(axis.ticks.width(), maxTicks);
            // The outer two ticks are range ends and not multiples of the step, so only from four
            // ticks on are ticks[1] and ticks[2] both inner ones whose distance is the step.
            if (axis.ticks.width() >= 4) {
                EXPECT_NEAR(axis.ticks[2] - axis.ticks[1], s, 1e-4 * s) << end << " " << maxTicks;
            }
        }
    CImgAxis log;
    // On this scale the 10% margin is taken on the exponents: 1 to 100 spans 0 to 2, which widens
    // to -0.2 to 2.2. The ticks hold values rather than exponents, so the ends are about 0.631 and
    // 158.5.
    log.scale = 1;
    log.begin = 1;
    log.end = 100;
    log.init();
    EXPECT_NEAR(log.ticks[0], std::pow(10.0f, -0.2f), 1e-4);
    EXPECT_NEAR(log.ticks[log.ticks.width() - 1], std::pow(10.0f, 2.2f), 1e-2);
}

TEST(CImgAxis, BadRangesAreReported) {
    CImgAxis axis;
    axis.begin = 0;
    axis.end = 5;
    axis.init();
    // Kept to show that a refused range leaves the ticks of the last good init in place instead of
    // clearing them.
    const std::vector<float> before = Values(axis.ticks);
    axis.begin = 5;
    axis.end = 1;
    testing::internal::CaptureStderr();
    axis.init();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), " ERROR from CImgAxis : end is smaller than begin !! \n");
    EXPECT_EQ(Values(axis.ticks), before);
    CImgAxis one;
    one.begin = 0;
    one.end = 5;
    // No step can cover 0 to 5 with a single tick, so the search fails. It is reported, but the
    // axis must still come out with at least two ticks.
    one.maxTicks = 1;
    testing::internal::CaptureStderr();
    one.init();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "problem in CImgAxis::init() : could not find proper scale.\n");
    EXPECT_GE(one.ticks.width(), 2);
}

TEST(SignalDrawer, DefaultFigureLayout) {
    CImg<float> figure(700, 300, 1, 3, 255.0f);
    CImgSignalDrawer drawer;
    CImg<float> signal(50, 1, 1, 1, 0.0f);
    cimg_forX(signal, k) signal[k] = std::sin(k * 0.2f);
    drawer.draw(figure, signal, kRed);
    // The plot area is the figure less its margins: 700 - 52 - 10 = 638 columns and 300 - 10 - 30
    // = 260 rows. It covers columns 52 to 689 and rows 10 to 269, so the horizontal axis on row
    // 270 lies just below it.
    EXPECT_EQ(drawer.plotLeft, 52);
    EXPECT_EQ(drawer.plotTop, 10);
    EXPECT_EQ(drawer.plotWidth, 638);
    EXPECT_EQ(drawer.plotHeight, 260);
    EXPECT_EQ(drawer.axisRow, 270);
    EXPECT_EQ(drawer.axisColumn, 52);
    // The horizontal axis reaches the left margin; the curve stays inside the plot area.
    const float black[3] = {0, 0, 0};
    for (int x : {10, 30, 51, 52, 400, 689}) EXPECT_TRUE(HasColour(figure, x, 270, x, 270, black)) << x;
    EXPECT_TRUE(HasColour(figure, 52, 10, 689, 269, kRed));
    EXPECT_FALSE(HasColour(figure, 0, 0, 51, 299, kRed));
    EXPECT_FALSE(HasColour(figure, 0, 271, 699, 299, kRed));
    // The automatic ranges are fitted again by the next draw; a range set by the caller stays.
    EXPECT_EQ(drawer.axisX.begin, 0.0f);
    EXPECT_EQ(drawer.axisY.end, 0.0f);
    drawer.axisY.begin = -2;
    drawer.axisY.end = 2;
    drawer.draw(figure, signal, kRed);
    EXPECT_EQ(drawer.axisY.end, 2.0f);
}

TEST(SignalDrawerDeathTest, FigureTooSmallEndsTheProcess) {
    // One pair is too narrow and the other too low, so both limits are met separately. The default
    // layout's margins take 62 columns and 40 rows, which leaves no row at height 40; the 72 by 41
    // figure below is one pixel past both limits and must be drawn.
    for (auto [w, h] : {std::pair{71, 300}, std::pair{700, 40}}) {
        CImg<float> figure(w, h, 1, 3, 255.0f);
        CImgSignalDrawer drawer;
        const CImg<float> signal(10, 1, 1, 1, 1.0f);
        EXPECT_EXIT(drawer.draw(figure, signal, kRed), FatalExit(),
                    Literal("ERROR in CImgSignalDrawer::draw() : For required borders and axis, drawing figure is too "
                            "small: no place left to draw signal!"));
    }
    CImg<float> fits(72, 41, 1, 3, 255.0f);
    CImgSignalDrawer drawer;
    drawer.draw(fits, CImg<float>(10, 1, 1, 1, 1.0f), kRed);
    EXPECT_GT(drawer.plotWidth, 0);
}

TEST(SignalDrawer, ChecksListsPaletteAndFiles) {
    CImg<float> figure(300, 200, 1, 3, 255.0f);
    CImgSignalDrawer drawer;
    // One capture spans all the calls up to the comparison, so the expected text also fixes the
    // order of the messages. Reordering or adding a draw in between changes the result.
    testing::internal::CaptureStderr();
    CImg<float> grey(300, 200, 1, 1, 255.0f);
    drawer.draw(grey, CImg<float>(5, 1, 1, 1, 1.0f), kRed);
    const CImg<float> four(4, 1, 1, 1, 0.0f), three(3, 1, 1, 1, 0.0f);
    drawer.draw(figure, CImg<float>(5, 1, 1, 1, 1.0f), kRed, &four);
    drawer.draw(figure, CImg<float>(5, 1, 1, 1, 1.0f), kRed, nullptr, &three);
    drawer.drawList(figure, CImgList<float>(), 0);
    // Lists with unequal signal lengths are only warned about; both signals are still drawn, which
    // the red and green pixels confirm below.
    CImgList<float> two(CImg<float>(10, 1, 1, 1, 1.0f), CImg<float>(12, 1, 1, 1, 2.0f));
    drawer.drawList(figure, two, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error in CImgSignalDrawer::draw() : The figure used for drawing must have a z-dimension of 1 (2D-figure) "
              "and a v-dimension of 3 (color figure). Exiting.\n"
              "error in CImgSignalDrawer::draw() : values and abscissas must have the same dimension\n"
              "error in CImgSignalDrawer::draw() : values and errorBars must have the same dimension\n"
              " ERROR : Asked to draw signal from an empty list.\n"
              " Probable ERROR : signals in the list to draw have different sizes.\n");
    EXPECT_EQ(drawer.axisY.begin, 0.0f);
    const float green[3] = {0, 255, 0};
    EXPECT_TRUE(HasColour(figure, 0, 0, 299, 199, kRed));
    EXPECT_TRUE(HasColour(figure, 0, 0, 299, 199, green));
    EXPECT_EQ(CImgSignalDrawer::signalColor(9)[1], 255.0f);
    EXPECT_EQ(CImgSignalDrawer::signalColor(9)[0], 0.0f);
    // A negative index must still yield a usable colour. The sum of 510 equals two channels at
    // 255.
    const float* yellow = CImgSignalDrawer::signalColor(-1);
    EXPECT_EQ(yellow[0] + yellow[1] + yellow[2], 510.0f);

    const std::string path = ::testing::TempDir() + "signal." + std::to_string(getpid()) + ".txt";
    {
        // The inner scope closes the stream, which flushes the text to disk before the file is
        // read.
        std::ofstream out(path);
        out << "<html>\n\n<head>\nTemporal signal. Size 3 Step 0.01\n</head>\n\n<body>\n1.5\n2\n2.5\n";
    }
    CImg<float> read;
    ASSERT_TRUE(ReadTemporalSignal(path.c_str(), &read));
    EXPECT_EQ(Values(read), (std::vector<float>{1.5f, 2.0f, 2.5f}));
    EXPECT_TRUE(drawer.drawFromFile(figure, path.c_str(), kRed));
    {
        std::ofstream out(path);
        // The header promises 999999 values but one follows, so the reader must refuse the file
        // rather than return a short signal.
        out << "<html>\n\n<head>\nTemporal signal. Size 999999 Step 0.01\n</head>\n\n<body>\n1.5\n";
    }
    testing::internal::CaptureStderr();
    EXPECT_FALSE(drawer.drawFromFile(figure, path.c_str(), kRed));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("is not a readable Temporal signal file"), std::string::npos);
    std::remove(path.c_str());
}

TEST(SignalDrawer, BarsAndRanges) {
    CImg<float> figure(300, 200, 1, 3, 255.0f);
    CImgSignalDrawer drawer;
    drawer.type = 1;
    drawer.drawAxes = false;
    CImg<float> values(3, 1, 1, 1);
    values[0] = 1;
    values[1] = 2;
    values[2] = 3;
    drawer.draw(figure, values, kRed);
    // Two bars over [0, 1) and [1, 2) of the x range 0..3; the third sample has none.
    const float fill[3] = {0.6f * 255, 0, 0};
    const int right = drawer.plotLeft + drawer.plotWidth - 1;
    EXPECT_TRUE(HasColour(figure, drawer.plotLeft, 0, right, 199, fill));
    // The x range 0 to 3 is widened to -0.3 to 3.3, a span of 3.6, so x = 2 falls at 2.3 / 3.6,
    // about 64% of the width. The extra 2 columns step past the right edge of the second bar.
    const int thirdColumn = drawer.plotLeft + int(std::floor((2 + 0.3) * (drawer.plotWidth - 1) / 3.6)) + 2;
    EXPECT_FALSE(HasColour(figure, thirdColumn, 0, right, 199, fill));
}

TEST(FilterPlots, ResponseAndTransferFiguresAndAPngOfARecordedSignal) {
    BaseRecFilter coefficients(0.5f);
    coefficients.Exp(1.0f);
    RecFilter filter(coefficients);
    CImg<float> out;
    // The output image starts empty, so plotResponse has to size it itself, to 700 by 300 with
    // three channels.
    filter.plotResponse(out, true, 2.0f, kRed);
    EXPECT_EQ(out.width(), 700);
    EXPECT_EQ(out.height(), 300);
    EXPECT_EQ(out.spectrum(), 3);
    EXPECT_TRUE(HasColour(out, 52, 10, 689, 269, kRed));
    EXPECT_FALSE(filter.started);  // the filter itself is untouched

    instantSynapse synapse;
    synapse.set_rectification(0, 100, 80);
    const CImg<float> transfer = synapse.transferFigure(-1, 1, kRed);
    EXPECT_EQ(transfer.width(), 400);
    EXPECT_TRUE(HasColour(transfer, 0, 0, 399, 299, kRed));
    EXPECT_NEAR(synapse.lastDrive, 100.0f / 500000.0f, 1e-9);

    // The ON ganglion signal at the centre of a retina shown a flash, plotted for a person to see.
    auto retina = MakeStandardRetina(32, 24, 0.01f);
    CImg<float> signal(150, 1, 1, 1, 0.0f);
    // The flash lasts from step 30 to step 79 on a mid-level background of 127.5. The input must
    // be fed before the step that consumes it, and the output is read after that step, at the
    // centre pixel of 32 by 24.
    for (int k = 0; k < 150; ++k) {
        retina->feedInput(Uniform(32, 24, k >= 30 && k < 80 ? 255.0f : 127.5f));
        retina->tempStep();
        signal[k] = retina->ganglionLayers[1]->poolFilter.read()(16, 12);
    }
    CImg<float> figure(700, 300, 1, 3, 255.0f);
    CImgSignalDrawer drawer;
    drawer.thickness = 2;
    // The last sample, number 149, lies at 149 * 0.01 = 1.49 on the abscissa.
    drawer.drawOnRange(figure, signal, kRed, 0.0f, 1.49f);
    const std::string dir = std::string(BRENMOOR_BINARY_DIR) + "/test-artefacts";
    // The result is not checked because the directory may exist from an earlier run; if it cannot
    // be created, writing the PNG fails the assertion below.
    mkdir(dir.c_str(), 0755);
    const std::string png = dir + "/retina_on_flash_response.png";
    std::string error;
    ASSERT_TRUE(WriteFigurePng(png, figure, &error)) << error;
    // Checks the file without the writer's own code: the PNG signature, then from the header chunk
    // the big-endian width and height, a bit depth of 8 and colour type 2, which is RGB.
    const std::string check = "/usr/bin/python3 -c \"import struct,sys,zlib; d=open(sys.argv[1],'rb').read(); "
                              "ok=d[:8]==b'\\x89PNG\\r\\n\\x1a\\n' and struct.unpack('>II',d[16:24])==(700,300) and d[24]==8 "
                              "and d[25]==2; sys.exit(0 if ok else 1)\" '" +
                              png + "'";
    EXPECT_EQ(std::system(check.c_str()), 0);
    EXPECT_FALSE(WriteFigurePng("/no/such/dir/x.png", figure, &error));
}

TEST(Kernels, SumsAndCentres) {
    // The side is 6 * sigma + 1: 7 for a sigma of 1, and 13 for the kernels below whose largest
    // sigma is 2.
    const CImg<float> g = gaussianKernel(1.0f);
    ASSERT_EQ(g.width(), 7);
    ASSERT_EQ(g.height(), 7);
    EXPECT_NEAR(g.sum(), 1.0, 1e-5);
    const float top = g.max();
    // The peak lies at (3.5, 3.5), between pixels, so four of them share the maximum and (2, 3) is
    // already lower.
    for (auto [x, y] : {std::pair{3, 3}, std::pair{4, 3}, std::pair{3, 4}, std::pair{4, 4}}) EXPECT_EQ(g(x, y), top);
    EXPECT_LT(g(2, 3), top);
    const CImg<float> dog = differenceOfGaussiansKernel(1.0f, 2.0f);
    EXPECT_EQ(dog.width(), 13);
    // Two Gaussians of equal sum cancel, so a uniform image gives practically no response.
    EXPECT_NEAR(dog.sum(), 0.0, 1e-4);
    const CImg<float> gabor = gaborKernel(2.0f, 0.5f, 0.2f, 0.3f);
    EXPECT_EQ(gabor.width(), 13);
    EXPECT_NEAR(gabor.sum(), 0.0, 1e-3);
}

TEST(Circles, TwoDiscsAndWeights) {
    CImg<float> image(21, 21, 1, 3, 0.0f);
    const float grey[3] = {100, 100, 100};
    // The pixel at (10, 15) is 5 away from the centre: beyond the first radius of 3 but within 3 +
    // 3 = 6. Only the blended disc reaches it, giving 0.5 * 0 + 0.5 * 100 = 50.
    drawRealCircle(image, 10, 10, 3.0f, 3.0f, grey, 0.5f);
    EXPECT_NEAR(image(10, 10, 0, 0), 100.0f, 1e-3);  // 0 + 100, then half of it and half the colour
    EXPECT_NEAR(image(10, 15, 0, 0), 50.0f, 1e-3);   // the outer ring only
    EXPECT_EQ(image(0, 0, 0, 0), 0.0f);
    CImg<float> cells(4, 4, 4, 4, 0.0f);
    // Coordinates count from one, so 2 addresses index 1. A whole-number position puts the full
    // value in a single cell, which the sum confirms.
    addDistanceWeighted(cells, 2.5f, 2, 2, 2, 2);
    EXPECT_EQ(cells(1, 1, 1, 1), 2.5f);
    EXPECT_EQ(cells.sum(), 2.5);
    CImg<float> flat(4, 4, 1, 1, 0.0f);
    // A coordinate of 0 lies one before the first cell, so nothing is added, even though the image
    // has just one slice and one channel.
    addDistanceWeighted(flat, 2.5f, 2, 2, 0, 0);
    EXPECT_EQ(flat.sum(), 0.0);
}

TEST(CirclesDeathTest, OpacityOfOneEndsTheProcess) {
    CImg<float> image(5, 5, 1, 3, 0.0f);
    const float grey[3] = {100, 100, 100};
    // Death tests match only the child's stderr. Pointing stdout at it lets the message be found
    // on either stream, and the parent's descriptors stay as they were.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            drawRealCircle(image, 2, 2, 1, 1, grey, 1.0f);
        },
        FatalExit(), Literal("Error in function drawRealCircle: opacity must be strictly inferior to 1."));
}

TEST(ProcessUtilities, ArgumentsAndWorkingDirectory) {
    ArgumentArray none({});
    EXPECT_EQ(none.argc, 0);
    std::vector<std::string> list = {"a", "bc"};
    ArgumentArray args(list);
    ASSERT_EQ(args.argc, 2);
    EXPECT_STREQ(args.argv[0], "a");
    EXPECT_STREQ(args.argv[1], "bc");
    // Changing the source list must not show through argv, which proves that the strings were
    // copied. The assignment below goes further: its source is a temporary that is gone before
    // argv is read.
    list[1] = "zz";
    EXPECT_STREQ(args.argv[1], "bc");
    args = std::vector<std::string>{"x", "y", "z"};
    EXPECT_EQ(args.argc, 3);
    EXPECT_STREQ(args.argv[2], "z");

    char saved[4096];
    // The working directory belongs to the whole process, so it is saved here and restored before
    // the new directory is removed.
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    const std::string dir = ::testing::TempDir() + "cwd." + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    char resolved[4096];
    // The temporary directory may be reached through symbolic links, so the expected path is the
    // resolved one.
    ASSERT_NE(realpath(".", resolved), nullptr);
    EXPECT_EQ(currentDirectory(), std::string(resolved));
    // Nothing was written into the working directory.
    struct stat st;
    EXPECT_NE(stat("youllneverusethisnamewillyouGRHWPJNG", &st), 0);
    ASSERT_EQ(chdir(saved), 0);
    rmdir(dir.c_str());
}
