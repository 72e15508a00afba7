#pragma once
// The spatio-temporal filter every retina layer is made of: a map filter whose spatial part is a
// Deriche blur of each step's input (separable) and/or a small blur of its own state at every
// step (a leaky heat equation).
#include "MapFilter.h"
#include "RadialFilter.h"

class RetinaMapFilter : public BaseMapFilter {
public:
    RetinaMapFilter(int sizeX, int sizeY, float step);
    ~RetinaMapFilter() override;
    RetinaMapFilter& operator=(const RetinaMapFilter& other) {
        BaseMapFilter::operator=(other);
        return *this;
    }

    void tempStep() override;
    RetinaMapFilter& set_sizeX(int x) override;
    RetinaMapFilter& set_sizeY(int y) override;
    RetinaMapFilter& set_ratiopix(float r) override;
    void allocateValues() override;
    void spatialFiltering(CImg<float>& image) override;

    /// Refused once the filter has started.
    RetinaMapFilter& set_radialScheme(RadialScheme* scheme);
    /// Scale of the blur of each step's input.
    RetinaMapFilter& set_sigma(float s);
    /// Makes the filter a leaky diffusion: first-order low-pass of `tau` whose state spreads by
    /// about `sigma` per time constant.
    RetinaMapFilter& leakyHeatEquation(float tau, float sigma);

    float sigma = 0.0f;      ///< scale of the input blur; 0 none
    float diffusion = 0.0f;  ///< diffusion coefficient of the leaky heat equation; 0 none
    RadialFilter spatialRadialFilter{1, 1};
    RadialFilter diffusionRadialFilter{1, 1};
};
