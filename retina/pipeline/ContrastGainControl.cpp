/*
 * Implements two retina stages that control their own gain: a leaky map drives a low-pass filter,
 * and the filter's output returns to the map as a conductance. fatherRetina must be set before
 * allocateValues, which fixes the geometry and the input ports. After that, each step calls
 * feedInput and then tempStep.
 */
#include "ContrastGainControl.h"

#include "filters/RetinaMessages.h"

ContrastGainControl::ContrastGainControl() = default;

ContrastGainControl::~ContrastGainControl() { delete feedbackFilter; }

void ContrastGainControl::allocateValues() {
    checkFatherRetina();
    const Retina& retina = *fatherRetina;
    GiveRetinaGeometry(map, retina);
    map.set_gLeak(gLeak);
    map.inputSynapse(0).set_linearGain(inputAmplification);
    // Ports are numbered as they are created: the input current is 0, this channel 1 and the
    // optional feedback current 2. feedInput uses those numbers literally, so the order must stay.
    map.new_ionicChannel(adaptationReversal, nullptr);
    if (feedbackGain != 0.0f) map.addCurrentPort(nullptr);
    map.allocateValues();
    outputReader = &map;

    GiveRetinaGeometry(adaptationFilter, retina);
    adaptationFilter.inputSynapse(0).set_rectification(adaptationThreshold, adaptationLambda, 0.0f);
    adaptationFilter.inputSynapse(0).set_exponent(adaptationExponent);
    // The second port mirrors the first by negating threshold and slope, so 5 and 2 become -5 and
    // -2. feedInput gives both the same map output.
    if (twoSided != 0) {
        const int port = adaptationFilter.addCurrentPort(nullptr);
        adaptationFilter.inputSynapse(port).set_rectification(-adaptationThreshold, -adaptationLambda, 0.0f);
        adaptationFilter.inputSynapse(port).set_exponent(adaptationExponent);
    }
    adaptationFilter.Exp(adaptationTau);
    adaptationFilter.set_sigma(adaptationSigma);
    adaptationFilter.allocateValues();
    adaptationReader = &adaptationFilter;

    if (feedbackGain != 0.0f) {
        // Allocating again replaces the earlier filter instead of leaking it.
        delete feedbackFilter;
        feedbackFilter = new RetinaMapFilter(1, 1, 1.0f);
        GiveRetinaGeometry(*feedbackFilter, retina);
        feedbackFilter->Exp(feedbackTau);
        *feedbackFilter *= feedbackGain;
        feedbackFilter->allocateValues();
    }
}

// Everything read here dates from the previous tempStep, so the feedback acts one step late, which
// is what lets the loop be computed without solving it.
void ContrastGainControl::feedInput(const CImg<float>& oplOutput) {
    map.feedCurrent(oplOutput, 0);
    map.feedCond(adaptationFilter.read(), 1, true);
    if (feedbackGain != 0.0f && feedbackFilter) map.feedCurrent(feedbackFilter->read(), 2);
    adaptationFilter.feedInput(map.read(), 0);
    if (twoSided != 0) adaptationFilter.feedInput(map.read(), 1);
    if (feedbackFilter) feedbackFilter->feedInput(map.read(), 0);
}

void ContrastGainControl::tempStep() {
    map.tempStep();
    adaptationFilter.tempStep();
    if (feedbackFilter) feedbackFilter->tempStep();
}

GainControlOPL::GainControlOPL() {
    surroundSigma = 1.0f;
    surroundTau = 0.01f;
    surroundWeight = 0.0f;
}

GainControlOPL::~GainControlOPL() = default;

void GainControlOPL::allocateValues(bool verbose, float) {
    if (verbose) {
        RetinaProgress("Allocating values for a CONDUCTANCE-BASED OPL (luminance gain-control).");
        RetinaProgress("Very experimental element. the initValue method does not work (amongst other things!)");
    }
    checkFatherRetina();
    const Retina& retina = *fatherRetina;
    GiveRetinaGeometry(map, retina);
    map.set_gLeak(gLeak);
    const int channel = map.new_ionicChannel(channelReversal, nullptr);
    map.inputSynapse(channel).set_linearGain(channelGain);
    map.allocateValues();
    centerReader = &map;

    GiveRetinaGeometry(feedbackFilter, retina);
    feedbackFilter.Exp(surroundTau);
    feedbackFilter.set_sigma(surroundSigma);
    feedbackFilter.inputSynapse(0).set_rectification(0.0f, 1.0f, 0.0f);
    feedbackFilter.allocateValues();
    surroundReader = &feedbackFilter;

    // Without a surround the map itself serves as output and no image is copied; tempStep then
    // skips the subtraction.
    if (surroundWeight == 0.0f)
        outputReader = &map;
    else
        useOwnOutput(retina);
}

void GainControlOPL::feedInput(const CImg<float>& input) {
    map.feedCurrent(input, 0);
    map.feedCond(feedbackFilter.read(), 1, true);
    feedbackFilter.feedInput(map.read(), 0);
}

void GainControlOPL::tempStep() {
    map.tempStep();
    feedbackFilter.tempStep();
    if (surroundWeight == 0.0f) return;
    const size_t count = output.size();
    const float* m = map.read().data();
    const float* f = feedbackFilter.read().data();
    float* o = output.data();
    // With a map value of 10, a weight of 0.5 and a surround of 4, the output is 8.
    for (size_t p = 0; p < count; ++p) o[p] = m[p] - surroundWeight * f[p];
}
