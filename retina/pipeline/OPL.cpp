/*
 * Turns luminance frames into a centre-minus-surround map. Allocation sets up the centre filter,
 * the optional undershoot and the surround in that order, because each later one takes its
 * starting value from the map before it, and it also settles which map each reader points at.
 * Feeding and stepping follow the same chain, with centerReader standing for the undershoot when
 * there is one and for the centre filter otherwise.
 */
#include "OPL.h"

#include "filters/RetinaMessages.h"

#include <iostream>

OPLLayers::~OPLLayers() = default;

// The map holds zeros until the first tempStep fills it. The reader keeps the address of the
// member `output`, so the stage must stay where it is in memory.
void OPLLayers::useOwnOutput(const Retina& retina) {
    output.assign(retina.sizeX, retina.sizeY, 1, 1, 0.0f);
    ownOutputReader_.targets = &output;
    outputReader = &ownOutputReader_;
}

LinearOPL::Undershoot::~Undershoot() = default;

LinearOPL::LinearOPL() {
    centerSigma = 0.15f;
    surroundSigma = 0.8f;
    surroundTau = 0.005f;
    surroundWeight = 1.0f;
    undershoot = new Undershoot();
    centerFilter = new RetinaMapFilter(1, 1, 1.0f);
    surroundFilter = new RetinaMapFilter(1, 1, 1.0f);
}

LinearOPL::~LinearOPL() {
    delete centerFilter;
    delete surroundFilter;
    delete undershoot;
}

namespace {

// One pixel can stand for the whole map here, because it is read at allocation, when the map comes
// from a uniform screen.
float CentreValue(const CImg<float>& map, const Retina& retina) {
    return map(retina.sizeX / 2, retina.sizeY / 2);
}

}  // namespace

void LinearOPL::allocateValues(bool verbose, float initLuminance) {
    if (verbose) {
        RetinaProgress("Allocating values for the LINEAR version LinearOPL.");
        RetinaProgress(leakyHeat ? "Low-pass filter for each layer of cells is a non-separable leaky heat equation."
                                 : "Low-pass filter for each layer of cells is a separable spatial_gaussian / "
                                   "temporal_negative_exponential.");
        if (undershoot) RetinaProgress("A linear undershoot (transient) has been added.");
    }
    checkFatherRetina();
    const Retina& retina = *fatherRetina;
    if (oplAmplification < 1.0f || oplAmplification > 20.0f)
        RetinaError("WARNING from the LinearOPL object: The parameter LinearOPL::opl-amplification does not seem well "
                    "suited. It is a RELATIVE factor with respect to input luminosity on the retina. It should always "
                    "be set between 1 and 20 for the output range of the OPL to have values of order 1. CHANGE IT in "
                    "your retina definition file!");
    // With the default 10 and a maxLuminance of 255 the factor is about 0.039, so a steady input
    // of 255 comes out near 10. An amplification outside 1 to 20 is reported but still used.
    relativeAmplification = oplAmplification / retina.maxLuminance;

    GiveRetinaGeometry(*centerFilter, retina);
    if (!leakyHeat) {
        centerFilter->ExpCascade(centerTau, centerN);
        centerFilter->set_sigma(centerSigma);
    } else {
        centerFilter->leakyHeatEquation(centerTau, centerSigma);
        if (centerN != 0)
            RetinaError("WARNING from the LinearOPL object: You have chosen a 'leaky heat equation' filter, so "
                        "parameter center-n__uint32 is inefficient ! It will be considered as having value zero "
                        "(simple exponential filter).");
    }
    *centerFilter *= relativeAmplification;
    centerFilter->set_initValue(initLuminance);
    centerFilter->allocateValues();
    centerReader = centerFilter;

    if (undershoot) {
        BaseRecFilter lowpass(retina.step);
        lowpass.Exp(undershoot->tau);
        lowpass.warnOnSum = false;
        lowpass *= undershoot->relativeWeight;
        undershoot->set_sizeX(retina.sizeX).set_sizeY(retina.sizeY);
        undershoot->set_step(retina.step);
        *undershoot -= lowpass;
        undershoot->set_initValue(CentreValue(centerFilter->read(), retina));
        undershoot->allocateValues();
        centerReader = undershoot;
    }

    // Without a surround the output is the centre map itself, read in place, and surroundReader is
    // not set. feedInput and tempStep test the weight again, so it has to stay zero or non-zero as
    // it was at allocation.
    if (surroundWeight == 0.0f) {
        outputReader = centerReader;
        return;
    }
    GiveRetinaGeometry(*surroundFilter, retina);
    if (!leakyHeat) {
        surroundFilter->Exp(surroundTau);
        surroundFilter->set_sigma(surroundSigma);
    } else {
        surroundFilter->leakyHeatEquation(surroundTau, surroundSigma);
    }
    *surroundFilter *= surroundWeight;
    // Comes after centerReader is settled, so the surround starts from the undershoot's level when
    // there is one.
    surroundFilter->set_initValue(CentreValue(centerReader->read(), retina));
    surroundFilter->allocateValues();
    surroundReader = surroundFilter;
    useOwnOutput(retina);
}

void LinearOPL::feedInput(const CImg<float>& input) {
    centerFilter->feedInput(input, 0);
    if (undershoot) undershoot->feedInput(centerFilter->read(), 0);
    if (surroundWeight != 0.0f) surroundFilter->feedInput(centerReader->read(), 0);
}

void LinearOPL::tempStep() {
    centerFilter->tempStep();
    if (undershoot) undershoot->tempStep();
    if (surroundWeight == 0.0f) return;
    surroundFilter->tempStep();
    // The subtraction waits until the filters have advanced, so both maps belong to the same step.
    // The flat loop relies on the three maps having the same number of pixels.
    const CImg<float>& centre = centerReader->read();
    const CImg<float>& surround = surroundReader->read();
    const size_t count = output.size();
    const float* c = centre.data();
    const float* s = surround.data();
    float* o = output.data();
    for (size_t p = 0; p < count; ++p) o[p] = c[p] - s[p];
}
