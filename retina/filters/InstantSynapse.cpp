/*
 * Passes values through a synapse that is either inactive (unchanged), linear (a gain) or
 * rectifying. The setters choose the mode, and the last one called decides it. The rectifier first
 * forms a drive s from the distance to the threshold, then squeezes it between 0 and the
 * saturation. Single values go through Rectify, while addTransmission runs whole maps through
 * loops of the same formulas and adds to its output.
 */
#include "InstantSynapse.h"

#include "RetinaMessages.h"

#include <cmath>

instantSynapse& instantSynapse::set_rectification(float newThreshold, float slope, float valueAtThreshold) {
    saturation = 500000.0f;
    linearGain = slope;
    // Stored as a fraction of the saturation. It must not be negative, or the divisor a - s in
    // Rectify could reach zero. Exponent and shape keep their earlier setting.
    normValueAtThreshold = valueAtThreshold / 500000.0f;
    normSlope = slope / 500000.0f;
    threshold = newThreshold;
    active = true;
    linear = false;
    return *this;
}

instantSynapse& instantSynapse::set_linearGain(float gain) {
    linearGain = gain;
    // Kept in step with the gain, so a later set_exponent, which ends linear mode, rectifies with
    // this slope.
    normSlope = gain / saturation;
    active = true;
    linear = true;
    return *this;
}

instantSynapse& instantSynapse::set_exponent(float e) {
    const float ulp = 1.0f / 8388608.0f;  // 2^-23
    // Exponents within rounding error of 2 or 1 get a plain product instead of powf.
    if (e >= 2.0f - ulp && e <= 2.0f)
        shape = 2;
    else if (e >= 1.0f - ulp && e <= 1.0f + ulp)
        shape = 1;
    else
        shape = 0;
    exponent = e;
    active = true;
    linear = false;
    return *this;
}

float instantSynapse::Rectify(float x) {
    const float k = normSlope;
    float s;
    if (shape == 1) {
        s = -((threshold - x) * k);
    } else if (shape == 2) {
        const float d = x - threshold;
        s = x > threshold ? k * d * d : -k * d * d;
    } else if (exponent == 1.0f) {
        s = k * (x - threshold);
    } else {
        const float d = x - threshold;
        // The power is taken of the magnitude and the sign put back, because powf of a negative
        // base with a fractional exponent is NaN.
        s = x > threshold ? k * powf(d, exponent) : -k * powf(-d, exponent);
    }
    lastDrive = s;
    const float a = normValueAtThreshold;
    const float g = saturation;
    // Zero needs its own form: the lower branch below would be 0 / 0 at s = 0.
    if (a == 0.0f) return s > 0.0f ? g * s / (s + 1.0f) : 0.0f;
    // Both branches meet at a g, the value at threshold, with equal slope. For a = 0.5, s = 0.5
    // gives 0.75 g and s = -0.5 gives 0.25 g; far out they approach g and 0.
    if (s > 0.0f) return (a + (1.0f - a) * s / (s + 1.0f - a)) * g;
    return a * a * g / (a - s);
}

float instantSynapse::transmit(float x) {
    if (!active) return x;
    if (linear) return linearGain * x;
    return Rectify(x);
}

namespace {

// The rectifier of one drive value s, for a = 0 (half-wave) and a != 0 (smooth); written without
// branches so that a whole map runs through it in vector registers.
inline float HalfWave(float s, float g) {
    // Computed for negative s too, even where s + 1 is zero; the selection then drops it.
    const float up = g * s / (s + 1.0f);
    return s > 0.0f ? up : 0.0f;
}

inline float Smooth(float s, float a, float g) {
    const float up = (a + (1.0f - a) * s / (s + 1.0f - a)) * g;
    const float down = a * a * g / (a - s);
    return s > 0.0f ? up : down;
}

template <class Drive>
float RectifyMap(const float* in, float* out, size_t n, float a, float g, Drive drive) {
    if (a == 0.0f) {
        for (size_t i = 0; i < n; ++i) out[i] += HalfWave(drive(in[i]), g);
    } else {
        for (size_t i = 0; i < n; ++i) out[i] += Smooth(drive(in[i]), a, g);
    }
    // The last pixel's drive, which is what lastDrive would hold after calling Rectify pixel by
    // pixel.
    return n ? drive(in[n - 1]) : 0.0f;
}

}  // namespace

void instantSynapse::addTransmission(const CImg<float>& input, CImg<float>& output) {
    // The loops below walk both images with one index, so the shapes must agree.
    if (input.width() != output.width() || input.height() != output.height() || input.depth() != output.depth() ||
        input.spectrum() != output.spectrum())
        RetinaFatal(
            "Error in function instantSynapse::addTransmission: input and output images do not have the same "
            "dimensions");
    const size_t n = input.size();
    const float* in = input.data();
    float* out = output.data();
    if (!active) {
        for (size_t i = 0; i < n; ++i) out[i] += in[i];
        return;
    }
    if (linear) {
        const float g = linearGain;
        for (size_t i = 0; i < n; ++i) out[i] += g * in[i];
        return;
    }
    // Local copies spare the loops from reloading members that a store through out might have
    // changed.
    const float k = normSlope, t = threshold, a = normValueAtThreshold, g = saturation, e = exponent;
    if (shape == 1 || (shape == 0 && e == 1.0f)) {
        if (shape == 1)
            lastDrive = RectifyMap(in, out, n, a, g, [=](float x) { return -((t - x) * k); });
        else
            lastDrive = RectifyMap(in, out, n, a, g, [=](float x) { return k * (x - t); });
    } else if (shape == 2) {
        lastDrive = RectifyMap(in, out, n, a, g, [=](float x) {
            const float d = x - t;
            const float s = k * d * d;
            return x > t ? s : -s;
        });
    } else {
        // General exponents need powf, so they go pixel by pixel; Rectify updates lastDrive
        // itself.
        for (size_t i = 0; i < n; ++i) out[i] += Rectify(in[i]);
    }
}

// Overwrites the image in place, where addTransmission adds to a separate output.
void instantSynapse::transmit(CImg<float>& image) {
    if (!active) return;
    for (float& v : image) v = transmit(v);
}

CImg<float> instantSynapse::transmission(const CImg<float>& input) {
    CImg<float> copy(input);
    transmit(copy);
    return copy;
}
