/*
 * Adds two radial blurs to the base map filter: one over the input, one over the filter's own
 * state after each time step. Size and pixel-ratio setters pass the value to the base and to both
 * blurs, so that all three work on the same grid. leakyHeatEquation belongs before allocateValues,
 * which turns the diffusion coefficient into the scale of the state blur.
 */
#include "RetinaMapFilter.h"

#include "RetinaMessages.h"

#include <cmath>

RetinaMapFilter::RetinaMapFilter(int x, int y, float step) : BaseMapFilter(x, y, step) {
    spatialRadialFilter.set_order(0);
    diffusionRadialFilter.set_order(0);
}

RetinaMapFilter::~RetinaMapFilter() = default;

RetinaMapFilter& RetinaMapFilter::set_sizeX(int x) {
    BaseMapFilter::set_sizeX(x);
    spatialRadialFilter.set_sizeX(x);
    diffusionRadialFilter.set_sizeX(x);
    return *this;
}

RetinaMapFilter& RetinaMapFilter::set_sizeY(int y) {
    BaseMapFilter::set_sizeY(y);
    spatialRadialFilter.set_sizeY(y);
    diffusionRadialFilter.set_sizeY(y);
    return *this;
}

RetinaMapFilter& RetinaMapFilter::set_ratiopix(float r) {
    BaseMapFilter::set_ratiopix(r);
    spatialRadialFilter.set_ratiopix(r);
    diffusionRadialFilter.set_ratiopix(r);
    return *this;
}

RetinaMapFilter& RetinaMapFilter::set_radialScheme(RadialScheme* scheme) {
    checkNotStarted();
    spatialRadialFilter.set_radialScheme(scheme);
    diffusionRadialFilter.set_radialScheme(scheme);
    return *this;
}

RetinaMapFilter& RetinaMapFilter::set_sigma(float s) {
    sigma = s;
    spatialRadialFilter.set_sigma0(s);
    return *this;
}

// For tau 0.01 and s 2 the coefficient is 4 / 0.02 = 200; with a step of 0.001, allocateValues
// then gives the state blur a scale of sqrt(0.4), about 0.63.
RetinaMapFilter& RetinaMapFilter::leakyHeatEquation(float tau, float s) {
    // Without a time constant there is nothing to diffuse over: the filter stays the identity.
    diffusion = tau > 0.0f ? s * s / (2.0f * tau) : 0.0f;
    Exp(tau);
    return *this;
}

void RetinaMapFilter::spatialFiltering(CImg<float>& image) {
    if (sigma != 0.0f) spatialRadialFilter.filter(image);
}

void RetinaMapFilter::tempStep() {
    BaseMapFilter::tempStep();
    // The state is blurred only once the base step has run; a zero coefficient leaves the step to
    // the base alone.
    if (diffusion != 0.0f) diffusionRadialFilter.filter(*targets);
}

void RetinaMapFilter::allocateValues() {
    // This only warns; the allocation goes on with both settings.
    if (diffusion != 0.0f && order > 1)
        RetinaError("Warning in RetinaMapFilter: if you use function leakyHeatEquation, you must not add any other "
                    "temporal initialization on your filter.");
    BaseMapFilter::allocateValues();
    // A second allocation restarts the state but keeps the frozen scale.
    if (!diffusionRadialFilter.started) diffusionRadialFilter.set_sigma0(std::sqrt(2.0f * diffusion * step));
}
