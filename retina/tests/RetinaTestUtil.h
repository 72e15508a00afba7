#pragma once
// Helpers of the retina's tests: the model's standard pipeline, uniform frames, and literal
// texts for death-test patterns.
#include "filters/RetinaImage.h"
#include "filters/RetinaMessages.h"
#include "pipeline/ContrastGainControl.h"
#include "pipeline/OPL.h"
#include "pipeline/Retina.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

/// A pattern that matches `text` literally (death tests take regular expressions).
inline std::string Literal(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

/// The pipeline as the retina model builds it: linear OPL, contrast gain control, two ganglion
/// layers, every default, sized and allocated.
inline std::unique_ptr<Retina> MakeStandardRetina(int width, int height, float step) {
    auto retina = std::make_unique<Retina>(step);
    retina->opl = new LinearOPL();
    retina->opl->fatherRetina = retina.get();
    retina->contrastGainControl = new ContrastGainControl();
    retina->contrastGainControl->fatherRetina = retina.get();
    retina->adjustSizes(width, height);
    retina->allocateValues(false);
    return retina;
}

inline CImg<float> Uniform(int width, int height, float value) { return CImg<float>(width, height, 1, 1, value); }

/// The status a fatal configuration error ends the process with.
inline testing::ExitedWithCode FatalExit() { return testing::ExitedWithCode(kRetinaFatalStatus); }
