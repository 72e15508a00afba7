// The plots that belong to the filters: a recursive filter's response, a synapse's transfer
// curve, and the window that shows a figure.
#include "SignalPlots.h"
#include "filters/InstantSynapse.h"
#include "filters/RecFilter.h"

#include <GLFW/glfw3.h>

#include <cmath>

// The simulation runs on a copy, so the filter's own state is not disturbed. The input is 1 for
// the first step, then 0 for an impulse or 1 for a step response, and signal[0] is the output
// after that first step.
CImg<float>& RecFilter::plotResponse(CImg<float>& out, bool impulse, float duration, const float* color) const {
    const float count = std::ceil(duration / step);
    // A duration of 0.1 with a step of 0.03 gives n = 4, hence five samples. A count that is NaN,
    // negative or huge falls back to 0, which leaves a single sample.
    const int n = std::isfinite(count) && count >= 0 && count < 1e7f ? int(count) : 0;
    RecFilter copy(static_cast<const BaseRecFilter&>(*this));
    copy.set_initValue(0.0f);
    copy.feedInput(1.0f);
    copy.tempStep();
    CImg<float> signal(n + 1, 1, 1, 1, 0.0f);
    for (int k = 0; k <= n; ++k) {
        signal[k] = copy.read(0);
        copy.feedInput(impulse ? 0.0f : 1.0f);
        copy.tempStep();
    }
    out.assign(700, 300, 1, 3, 255.0f);
    CImgSignalDrawer drawer;
    drawer.type = 0;
    drawer.thickness = 2;
    drawer.axisX.begin = 0;
    drawer.axisX.end = float(n) * step;
    drawer.draw(out, signal, color);
    return out;
}

CImg<float> instantSynapse::transferFigure(float lo, float hi, const float* color) {
    CImg<float> outputs(200, 1, 1, 1, 0.0f);
    const float a = normValueAtThreshold, g = saturation;
    for (int i = 0; i < 200; ++i) {
        const float u = lo + (float(i) / 199.0f) * (hi - lo);
        float out;
        if (!active) {
            out = u;
        } else if (linear) {
            out = linearGain * u;
        } else {
            const float d = u - threshold;
            // std::pow gives NaN for a negative base with a fractional exponent, so the distance
            // is raised without its sign and takes the sign of d afterwards: d = -2, exponent 2
            // and normSlope 1 give -4.
            const float s = exponent == 1.0f ? normSlope * d : std::copysign(normSlope * std::pow(std::fabs(d), exponent), d);
            lastDrive = s;
            // The two formulas for a non-zero `a` meet at a x g when s = 0. With a = 0.5 and g =
            // 100, s = 0.5 gives 75 and s = -0.5 gives 25. A zero `a` is kept apart because the
            // lower formula would then be 0 / 0 at s = 0.
            if (a == 0.0f)
                out = s > 0.0f ? g * s / (s + 1.0f) : 0.0f;
            else
                out = s > 0.0f ? (a + (1.0f - a) * s / (s + 1.0f - a)) * g : a * a * g / (a - s);
        }
        outputs[i] = out;
    }
    CImg<float> figure(400, 300, 1, 3, 255.0f);
    CImgSignalDrawer drawer;
    drawer.type = 0;
    drawer.thickness = 2;
    drawer.axisX.begin = lo;
    drawer.axisX.end = hi;
    drawer.draw(figure, outputs, color);
    return figure;
}

void instantSynapse::displayTransfer(float lo, float hi, const float* color) {
    const CImg<float> figure = transferFigure(lo, hi, color);
    ShowFigureWindow(figure, "instantSynapse transfer");
}

// Blocks the caller until the window is closed or Escape is pressed. False means that nothing was
// shown.
bool ShowFigureWindow(const CImg<float>& figure, const char* title) {
    if (figure.is_empty() || figure.spectrum() < 3 || !glfwInit()) return false;
    GLFWwindow* window = glfwCreateWindow(figure.width(), figure.height(), title, nullptr, nullptr);
    if (!window) {
        glfwTerminate();
        return false;
    }
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);
    // Rows from the top, as OpenGL's pixel rectangle wants them from the bottom.
    CImg<float> pixels(3 * figure.width(), figure.height(), 1, 1, 0.0f);
    // CImg stores each channel as a separate plane, while GL_RGB wants the three values of a pixel
    // side by side and in the range 0 to 1.
    cimg_forXYC(figure, x, y, c) pixels(3 * x + c, figure.height() - 1 - y) = figure(x, y, 0, c) / 255.0f;
    while (!glfwWindowShouldClose(window) && glfwGetKey(window, GLFW_KEY_ESCAPE) != GLFW_PRESS) {
        int w = 0, h = 0;
        glfwGetFramebufferSize(window, &w, &h);
        glViewport(0, 0, w, h);
        glClearColor(1, 1, 1, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        glRasterPos2f(-1, -1);
        glDrawPixels(figure.width(), figure.height(), GL_RGB, GL_FLOAT, pixels.data());
        glfwSwapBuffers(window);
        // Waits for an event for at most a tenth of a second, so the loop redraws regularly
        // without keeping a processor busy.
        glfwWaitEventsTimeout(0.1);
    }
    glfwDestroyWindow(window);
    glfwTerminate();
    return true;
}
