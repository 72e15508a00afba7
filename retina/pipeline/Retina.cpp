/*
 * Runs the chain of stages of one retina: the OPL, the optional contrast gain control, then the
 * ganglion layers side by side. Sizes are fixed once, the stages are allocated to them, and from
 * then on each time step is a feedInput followed by a tempStep. feedInput hands each stage the map
 * its predecessor holds, and tempStep advances the stages in chain order. A caller may leave out
 * both set-up calls, since the first feedInput then makes them from the frame's size, but may not
 * leave out allocateValues alone.
 */
#include "Retina.h"

#include "ContrastGainControl.h"
#include "OPL.h"
#include "filters/RetinaMessages.h"

#include <cmath>
#include <sstream>

void RetinaStage::checkFatherRetina() const {
    if (!fatherRetina) RetinaFatal("ERROR in this retinal stage: Its fatherRetina has not been set.");
}

Retina::Retina(float s) : step(s) {
    // The order of the signs puts the OFF layer at index 0 and the ON layer at index 1. Each layer
    // points back to this retina, which also deletes it.
    for (float sign : {-1.0f, 1.0f}) {
        GanglionLayer* layer = new GanglionLayer();
        layer->fatherRetina = this;
        layer->sign = sign;
        ganglionLayers.push_back(layer);
    }
}

Retina::~Retina() {
    for (GanglionLayer* layer : ganglionLayers) delete layer;
    delete contrastGainControl;
    delete opl;
}

// Blurs in sequence add their squared sigmas, while the ganglion layers lie side by side, so only
// the widest of them counts. With sigmas 0.15 and 0.8 in the OPL, 0.2 in the gain control, no
// pooling and a ratiopix of 1, the sum is 0.7025 and the required size is ceil(7 x 0.838) = 6. A
// smaller image only brings a warning and its size is still taken.
void Retina::adjustSizes(int imX, int imY) {
    if (sizesAdjusted) RetinaFatal("ERROR in Retina::adjustSizes(): Trying to adjust sizes for the second time!");
    float s2 = 0.0f;
    for (const GanglionLayer* layer : ganglionLayers) s2 = std::max(s2, layer->sigmaPool * layer->sigmaPool);
    if (opl) s2 += opl->centerSigma * opl->centerSigma + opl->surroundSigma * opl->surroundSigma;
    if (contrastGainControl) s2 += contrastGainControl->adaptationSigma * contrastGainControl->adaptationSigma;
    const int required = int(std::ceil(7.0f * ratiopix * std::sqrt(s2)));
    if (imX < required || imY < required) {
        std::ostringstream text;
        text << "WARNING in Retina::adjustSizes(): Given the spatial filtering parameters ('xx-sigma-xx') required "
                "for the retina in its successive layers, the input image should be at least of size "
             << required << ", to avoid edge effects in the filtering at central pixel (at least).";
        RetinaError(text.str());
    }
    sizeX = imX;
    sizeY = imY;
    sizesAdjusted = true;
}

void Retina::allocateValues(bool verbose, float initLuminance) {
    if (!sizesAdjusted) RetinaFatal("ERROR in Retina::allocateValues(): use adjustSizes(imX, imY) first!");
    // Only plus infinity asks for the default, which is 127.5 for a maxLuminance of 255.
    if (std::isinf(initLuminance) && initLuminance > 0) initLuminance = 0.5f * maxLuminance;
    if (verbose) {
        RetinaProgress("");
        RetinaProgress("The retina is currently allocating all its elements!");
        std::ostringstream size, luminance;
        size << "Size of its maps was fixed at: (" << sizeX << "," << sizeY << ").";
        RetinaProgress(size.str());
        luminance << "Initialization of the retina (OPL only) by a uniform screen of luminance " << initLuminance << ".";
        RetinaProgress(luminance.str());
        RetinaProgress("");
        RetinaProgress("(1) OUTER PLEXIFORM LAYER:");
    }
    if (!opl) RetinaFatal("ERROR: Your retina does not have an Outer Plexiform Layer, which is its minimal element!");
    opl->allocateValues(verbose, initLuminance);
    if (verbose) {
        RetinaProgress("");
        RetinaProgress("(2) CONTRAST GAIN CONTROL MECHANISM:");
        RetinaProgress(contrastGainControl ? "Allocating values for a conductance-based contrast-gain-control."
                                           : "No Contrast Gain Control mechanism was defined.");
    }
    if (contrastGainControl) contrastGainControl->allocateValues();
    if (verbose) {
        RetinaProgress("");
        RetinaProgress("(3) SPIKING LAYERS OF GANGLION CELLS:");
    }
    for (GanglionLayer* layer : ganglionLayers) {
        // The sign is reduced to +1 or -1, with zero counted as ON, because it multiplies the
        // threshold and the slope below and must not scale them.
        layer->sign = layer->sign >= 0.0f ? 1.0f : -1.0f;
        layer->checkFatherRetina();
        for (RetinaMapFilter* filter : {&layer->poolFilter, &layer->transientFilter}) {
            filter->set_sizeX(sizeX).set_sizeY(sizeY).set_ratiopix(ratiopix);
            filter->set_step(step);
        }
        BaseRecFilter slow(step);
        slow.Exp(layer->transientTau);
        slow.warnOnSum = false;
        slow *= layer->transientWeight;
        // With a zero weight the transient filter is still allocated, but feedInput and tempStep
        // pass it by.
        if (layer->transientWeight != 0.0f) layer->transientFilter -= slow;
        layer->transientFilter.allocateValues();
        // For the OFF layer the threshold and the slope both change sign: a lambda of 100 is
        // passed as -100, so that a falling potential raises the output.
        layer->poolFilter.inputSynapse(0).set_rectification(layer->threshold * layer->sign,
                                                            layer->lambda * layer->sign, layer->valueAtThreshold);
        layer->poolFilter.set_sigma(layer->sigmaPool);
        layer->poolFilter.allocateValues();
    }
    if (verbose) {
        if (!ganglionLayers.empty()) {
            std::ostringstream text;
            text << ganglionLayers.size()
                 << " layers of ganglion cells were defined, amongst which 0 are spiking channels, for a total of 0 "
                    "spiking ganglion cells.";
            RetinaProgress(text.str());
        } else {
            RetinaProgress("No layer of ganglion cells were defined. Retinal output will be an analog "
                           "spatio-temporal map corresponding to the potential of a layer of bipolar cells.");
        }
    }
    allocated = true;
}

void Retina::feedInput(const CImg<float>& frame) {
    if (!allocated) {
        if (sizesAdjusted) RetinaFatal("ERROR in Retina::adjustSizes(): Trying to adjust sizes for the second time!");
        adjustSizes(frame.width(), frame.height());
        allocateValues(true);
    }
    if (frame.width() == sizeX && frame.height() == sizeY) {
        inputReader.targets = nullptr;
        // The frame is not copied here. The reader keeps its address after the call, so the frame
        // has to outlive any later read through inputReader.
        inputReader.const_targets = &frame;
    } else {
        // The map is centred on the frame. A frame 10 wide on a map 6 wide gives x0 = 2 and
        // columns 2 to 7; a frame 4 wide gives x0 = -1 and one column of zeros on each side.
        const int x0 = (frame.width() - sizeX) / 2;
        const int y0 = (frame.height() - sizeY) / 2;
        // Pixels outside a smaller frame are 0.
        croppedInput = frame.get_crop(x0, y0, 0, 0, x0 + sizeX - 1, y0 + sizeY - 1, frame.depth() - 1,
                                      frame.spectrum() - 1, 0);
        inputReader.targets = nullptr;
        inputReader.const_targets = &croppedInput;
    }
    opl->feedInput(inputReader.read());
    if (contrastGainControl) contrastGainControl->feedInput(opl->outputReader->read());
    for (GanglionLayer* layer : ganglionLayers) {
        // The pooling filter reads from the last stage present before it: the transient filter if
        // its weight is not 0, else the gain control, else the OPL.
        const CImgReader* input = contrastGainControl ? contrastGainControl->outputReader : opl->outputReader;
        if (layer->transientWeight != 0.0f) {
            layer->transientFilter.feedInput(input->read(), 0);
            input = &layer->transientFilter;
        }
        layer->poolFilter.feedInput(input->read(), 0);
    }
}

void Retina::tempStep() {
    if (!allocated) {
        // Its stages have no maps to step yet.
        RetinaError("ERROR in Retina::tempStep(): feedInput first!");
        return;
    }
    opl->tempStep();
    if (contrastGainControl) contrastGainControl->tempStep();
    for (GanglionLayer* layer : ganglionLayers) {
        if (layer->transientWeight != 0.0f) layer->transientFilter.tempStep();
        layer->poolFilter.tempStep();
    }
}
