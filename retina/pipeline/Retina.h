#pragma once
// The retina: a chain of stages on float maps of one size, from a grey-level frame to the OFF
// and ON ganglion signal maps, advanced by one fixed time step.
#include "filters/MapFilter.h"
#include "filters/RadialFilter.h"
#include "filters/RetinaMapFilter.h"

#include <limits>
#include <vector>

class Retina;
class OPLLayers;
class ContrastGainControl;

/// What every stage of the retina holds: its owning retina (step, luminance, ratio, sizes).
struct RetinaStage {
    Retina* fatherRetina = nullptr;
    /// Ends the process when the stage has no owning retina.
    void checkFatherRetina() const;
};

/// One ganglion channel: a transient (band-pass) stage, then a rectifying, optionally pooling one.
class GanglionLayer : public RetinaStage {
public:
    GanglionLayer() = default;

    float sign = 1.0f;              ///< +1 ON, -1 OFF
    float threshold = 0.0f;         ///< threshold of the rectification (times sign)
    float valueAtThreshold = 80.0f; ///< rectifier output at the threshold
    float lambda = 100.0f;          ///< slope of the rectification (times sign)
    float transientTau = 0.03f;     ///< time constant of the subtracted slow component
    float transientWeight = 0.7f;   ///< its weight; 0 switches the transient stage off
    float sigmaPool = 0.0f;         ///< scale of the pooling blur
    RetinaMapFilter transientFilter{1, 1, 1.0f};
    RetinaMapFilter poolFilter{1, 1, 1.0f};  ///< its output is the channel's output
};

class Retina {
public:
    explicit Retina(float step);
    ~Retina();
    Retina(const Retina&) = delete;
    Retina& operator=(const Retina&) = delete;

    /// Fixes the size of every map (once).
    void adjustSizes(int imX, int imY);
    /// Allocates every stage; `initLuminance` +infinity means half the maximal luminance.
    void allocateValues(bool verbose = false, float initLuminance = std::numeric_limits<float>::infinity());
    /// Hands one frame to the chain (read in place when it has the map size).
    void feedInput(const CImg<float>& frame);
    /// Advances every stage by one step.
    void tempStep();

    float step;
    float maxLuminance = 255.0f;
    float ratiopix = 1.0f;
    int sizeX = 0;
    int sizeY = 0;
    RadialScheme* radialScheme = nullptr;
    OPLLayers* opl = nullptr;                         ///< required; owned
    ContrastGainControl* contrastGainControl = nullptr;  ///< optional; owned
    std::vector<GanglionLayer*> ganglionLayers;       ///< OFF then ON; owned
    CImgReader inputReader;
    CImg<float> croppedInput;
    bool sizesAdjusted = false;
    bool allocated = false;
};

/// Gives a stage's map (a filter or a conductance map) the retina's scheme, sizes, ratio and step.
template <class Map>
void GiveRetinaGeometry(Map& map, const Retina& retina) {
    map.set_radialScheme(retina.radialScheme);
    map.set_sizeX(retina.sizeX);
    map.set_sizeY(retina.sizeY);
    map.set_ratiopix(retina.ratiopix);
    map.set_step(retina.step);
}
