/*
 * Smooths or differentiates an image in place with one Deriche pass along x and one along y, both
 * at the same scale. The setters can be chained, and a rejected value leaves the old one in force.
 * The first pass that runs sets started, after which every setter reports a fatal error.
 */
#include "RadialFilter.h"

#include "RetinaMessages.h"

RadialFilter::RadialFilter(int x, int y) {
    set_sizeX(x);
    set_sizeY(y);
}

void RadialFilter::CheckNotStarted() const {
    if (started)
        RetinaFatal("Error in object RadialFilter: You're changing parameter of a filter after it has started to "
                    "function.");
}

RadialFilter& RadialFilter::set_sizeX(int x) {
    CheckNotStarted();
    if (x < 1)
        RetinaError("error in function set_sizeX(): a dimension must be strictly positive.");
    else
        sizeX = x;
    return *this;
}

RadialFilter& RadialFilter::set_sizeY(int y) {
    CheckNotStarted();
    if (y < 1)
        RetinaError("error in function set_sizeY(): a dimension must be strictly positive.");
    else
        sizeY = y;
    return *this;
}

RadialFilter& RadialFilter::set_ratiopix(float r) {
    CheckNotStarted();
    if (!(r > 0.0f))
        RetinaError("error in function RadialFilter::set_ratiopix(): Ratio must be strictly positive.");
    else
        ratiopix = r;
    return *this;
}

RadialFilter& RadialFilter::set_radialScheme(RadialScheme* scheme) {
    CheckNotStarted();
    radialScheme = scheme;
    return *this;
}

RadialFilter& RadialFilter::set_sigma0(float s) {
    CheckNotStarted();
    // Zero is accepted, and writing the test as a negation also rejects NaN.
    if (!(s >= 0.0f))
        RetinaError("error in function RadialFilter::set_sigma0(): sigma0, scale of filtering at the center of the "
                    "image, must be positive or null (for no filtering at all).");
    else
        sigma0 = s;
    return *this;
}

RadialFilter& RadialFilter::set_order(int o) {
    CheckNotStarted();
    if (o < 0 || o > 2)
        RetinaError("error in function RadialFilter::set_order(): The order of a deriche filter is 0 (blur), 1 "
                    "(first derivative of a gaussian), or 2 (second derivative of a gaussian).");
    else
        order = o;
    return *this;
}

void RadialFilter::filter(CImg<float>& image) {
    if (image.is_empty()) return;
    // Converts sigma0 to pixels: 0.5 with a ratiopix of 4 gives a scale of 2.
    const float scale = sigma0 * ratiopix;
    // An axis one pixel long is skipped, so a 1 x 1 image is left unchanged and does not freeze
    // the parameters.
    if (image.width() > 1) {
        started = true;
        image.deriche(scale, unsigned(order), 'x', 1);
    }
    if (image.height() > 1) {
        started = true;
        image.deriche(scale, unsigned(order), 'y', 1);
    }
}
