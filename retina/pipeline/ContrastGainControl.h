#pragma once
// Contrast gain control: bipolar cells shunted by a conductance that grows with the square of
// their own recent potential, so that strong contrast lowers the gain. Also the conductance-based
// OPL built on the same kind of feedback (not installed by the model's builder).
#include "OPL.h"
#include "filters/CondCellMap.h"

class ContrastGainControl : public RetinaStage {
public:
    ContrastGainControl();
    ~ContrastGainControl();
    ContrastGainControl(const ContrastGainControl&) = delete;
    ContrastGainControl& operator=(const ContrastGainControl&) = delete;

    /// Sizes and wires the bipolar map and its filters (inside Retina::allocateValues).
    void allocateValues();
    /// Feeds the OPL's output `oplOutput` and the feedback loops (inside Retina::feedInput).
    void feedInput(const CImg<float>& oplOutput);
    /// One step of the map and its filters (inside Retina::tempStep).
    void tempStep();

    CImgReader* outputReader = nullptr;      ///< the bipolar map
    CImgReader* adaptationReader = nullptr;  ///< the adaptation conductance
    float inputAmplification = 150.0f;
    float adaptationSigma = 0.2f;
    float adaptationTau = 0.01f;
    float gLeak = 5.0f;
    float adaptationThreshold = 0.0f;
    float adaptationLambda = 100.0f;
    CondCellMap map{0, 0, 1.0f};
    RetinaMapFilter adaptationFilter{1, 1, 1.0f};
    float adaptationReversal = 0.0f;
    float adaptationExponent = 2.0f;
    int twoSided = 1;
    RetinaMapFilter* feedbackFilter = nullptr;  ///< made at allocation when feedbackGain is not 0
    float feedbackGain = 1.0f;
    float feedbackTau = 0.03f;
};

/// Luminance gain control: the luminance drives a conductance map that its own rectified,
/// filtered potential shunts.
class GainControlOPL : public OPLLayers {
public:
    GainControlOPL();
    ~GainControlOPL() override;

    void feedInput(const CImg<float>& input) override;
    void tempStep() override;
    void allocateValues(bool verbose, float initLuminance) override;

    float gLeak = 10.0f;
    float channelGain = 200.0f;
    float channelReversal = 0.0f;
    CondCellMap map{0, 0, 1.0f};
    RetinaMapFilter feedbackFilter{1, 1, 1.0f};
};
