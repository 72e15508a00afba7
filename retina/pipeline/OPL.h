#pragma once
// The outer plexiform layer: centre minus surround on the luminance map.
#include "Retina.h"

/// What the retina asks of its first stage.
class OPLLayers : public RetinaStage {
public:
    virtual ~OPLLayers();
    virtual void feedInput(const CImg<float>& input) = 0;
    virtual void tempStep() = 0;
    virtual void allocateValues(bool verbose, float initLuminance) = 0;

    CImgReader* outputReader = nullptr;    ///< where the next stage reads this stage's output
    CImgReader* centerReader = nullptr;
    CImgReader* surroundReader = nullptr;
    float centerSigma = 0.0f;
    float surroundSigma = 0.0f;
    float surroundTau = 0.0f;
    float surroundWeight = 0.0f;
    CImg<float> output;

protected:
    /// Sizes `output` to the retina and makes it the stage's output, for a stage that combines
    /// its centre and surround itself.
    void useOwnOutput(const Retina& retina);

private:
    CImgReader ownOutputReader_;
};

/// The linear OPL: a centre low-pass scaled to a relative amplitude, an optional linear
/// undershoot, a wider and faster surround low-pass of the centre, output centre - surround.
class LinearOPL : public OPLLayers {
public:
    /// in - relativeWeight x lowpass_tau(in).
    class Undershoot : public RetinaMapFilter {
    public:
        Undershoot() : RetinaMapFilter(1, 1, 1.0f) {}
        ~Undershoot() override;
        float relativeWeight = 0.8f;
        float tau = 0.1f;
    };

    LinearOPL();
    ~LinearOPL() override;
    LinearOPL(const LinearOPL&) = delete;
    LinearOPL& operator=(const LinearOPL&) = delete;

    void feedInput(const CImg<float>& input) override;
    void tempStep() override;
    void allocateValues(bool verbose, float initLuminance) override;

    float centerTau = 0.01f;
    int centerN = 0;
    int leakyHeat = 1;                   ///< 1 leaky heat equations, 0 separable blur + exponentials
    RetinaMapFilter* centerFilter;
    RetinaMapFilter* surroundFilter;
    float oplAmplification = 10.0f;      ///< output amplitude of a white input, relative to maxLuminance
    float relativeAmplification = 1.0f;  ///< oplAmplification / maxLuminance, set at allocation
    Undershoot* undershoot;              ///< null: none
};
