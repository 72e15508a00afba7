#pragma once
// The spatial filter of the retina's maps: a separable recursive Deriche filter (blur, first or
// second derivative of a Gaussian), applied in place along x and then along y.
#include "RetinaImage.h"

/// A radial density profile that would let the scale vary with the distance from the centre.
/// Filters carry its pointer; the model never creates one, so every scale is uniform.
class RadialScheme {};

class RadialFilter {
public:
    RadialFilter(int sizeX, int sizeY);

    RadialFilter& set_sizeX(int x);
    RadialFilter& set_sizeY(int y);
    RadialFilter& set_ratiopix(float r);
    RadialFilter& set_radialScheme(RadialScheme* scheme);
    RadialFilter& set_sigma0(float s);
    RadialFilter& set_order(int o);

    /// Filters `image` in place; the first call freezes the parameters.
    void filter(CImg<float>& image);

    float ratiopix = 1.0f;               ///< pixels per unit of sigma0
    int sizeX = 1;                       ///< size of the map served (for the owner)
    int sizeY = 1;
    float sigma0 = 0.0f;                 ///< scale; 0 means no filtering
    int order = 0;                       ///< 0 blur, 1 and 2 derivatives of a Gaussian
    RadialScheme* radialScheme = nullptr;
    bool started = false;

private:
    void CheckNotStarted() const;
};
