#pragma once
// The static transfer function of one input port of a retina stage: identity, a linear gain, or
// a smooth saturating rectifier of the distance to a threshold.
#include "RetinaImage.h"

class instantSynapse {
public:
    instantSynapse() = default;

    /// Saturating rectifier: `valueAtThreshold` at `threshold`, slope `slope` near it.
    instantSynapse& set_rectification(float threshold, float slope, float valueAtThreshold);
    instantSynapse& set_linearGain(float gain);
    /// Power of the drive: 2 a signed square, 1 linear, anything else the general power.
    instantSynapse& set_exponent(float e);

    /// output += T(input), value by value; the two images must have one size.
    void addTransmission(const CImg<float>& input, CImg<float>& output);
    /// Replaces every value v of `image` by T(v).
    void transmit(CImg<float>& image);
    /// A copy of `input` with every value v replaced by T(v).
    CImg<float> transmission(const CImg<float>& input);
    /// T of one value.
    float transmit(float x);
    /// The transmission of 200 inputs from lo to hi, drawn into a 400 x 300 figure.
    CImg<float> transferFigure(float lo, float hi, const float* color);
    /// Shows the transfer figure in a window until the user closes it.
    void displayTransfer(float lo, float hi, const float* color);

    float normValueAtThreshold = 0.0f;  ///< value at the threshold / saturation
    float saturation = 50000.0f;        ///< upper bound of the transmitted value
    float linearGain = 1.0f;            ///< slope in input units
    float threshold = 0.0f;             ///< input at which the drive is 0
    float lastDrive = 0.0f;             ///< drive of the last rectified value
    float exponent = 1.0f;              ///< power of the drive for the general shape
    float normSlope = 1.0f / 50000.0f;  ///< linearGain / saturation
    int shape = 1;                      ///< 1 linear drive, 2 signed square, 0 general power
    bool active = false;                ///< false: the identity
    bool linear = false;                ///< with active: multiply by linearGain

private:
    float Rectify(float x);
};
