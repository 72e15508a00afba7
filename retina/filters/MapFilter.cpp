/*
 * Gives a retina stage a readable output, numbered input ports and a recursive filter run on every
 * pixel of a float map. Within a step, feedInput passes images through their port's synapse and
 * sums them in inputHistory[0]; tempStep then filters that sum in space, applies the coefficients
 * inherited from BaseRecFilter and publishes the result through targets. The histories are
 * pointers to images the filter owns, and a step rotates the pointers instead of copying pixels.
 * Sizes and filter order must be set before the first feed or step, which allocates the histories.
 */
#include "MapFilter.h"

#include "RetinaMessages.h"

#include <algorithm>
#include <cstdio>

namespace {

const char* const kNoPortText = "Error in CellPortHandler::inputSynapse(port): Asking for a synaptic port that does not exist.";

}  // namespace

// A writable output takes precedence when both pointers are set. The fallback image is static, so
// the returned reference stays valid after the call.
const CImg<float>& CImgReader::read() const {
    if (targets) return *targets;
    if (const_targets) return *const_targets;
    RetinaError("error in CImgReader::read() : const_targets is not initialized.");
    static const CImg<float> empty;
    return empty;
}

// Port 0 is not counted in nPorts, so nPorts is also the highest valid port number, which hasPort
// relies on.
CellPortHandler::CellPortHandler() {
    ownSynapses_.push_back(std::make_unique<instantSynapse>());
    ports.push_back(ownSynapses_.back().get());
    reversalPotentials.push_back(nullptr);
}

CellPortHandler::~CellPortHandler() = default;

int CellPortHandler::addCurrentPort(instantSynapse* synapse) {
    if (!synapse) {
        ownSynapses_.push_back(std::make_unique<instantSynapse>());
        synapse = ownSynapses_.back().get();
    }
    // Both vectors grow together, with nullptr marking a current port, so one port number indexes
    // both. A synapse passed in by the caller is not owned here and must outlive its use by this
    // handler.
    ports.push_back(synapse);
    reversalPotentials.push_back(nullptr);
    return ++nPorts;
}

int CellPortHandler::new_ionicChannel(float reversal, instantSynapse* synapse) {
    if (!synapse) {
        ownSynapses_.push_back(std::make_unique<instantSynapse>());
        synapse = ownSynapses_.back().get();
    }
    // Each reversal potential has its own heap allocation, so the pointer kept in
    // reversalPotentials stays valid when ownReversals_ grows.
    ownReversals_.push_back(std::make_unique<float>(reversal));
    ports.push_back(synapse);
    reversalPotentials.push_back(ownReversals_.back().get());
    return ++nPorts;
}

instantSynapse& CellPortHandler::inputSynapse(int port) {
    if (!hasPort(port)) {
        RetinaError(kNoPortText);
        spare_ = instantSynapse();
        return spare_;
    }
    return *ports[size_t(port)];
}

BaseMapFilter::BaseMapFilter(int x, int y, float step) : BaseRecFilter(step) {
    set_sizeX(x);
    set_sizeY(y);
}

BaseMapFilter::~BaseMapFilter() = default;

BaseMapFilter& BaseMapFilter::operator=(const BaseMapFilter& other) {
    // The base assignment runs first because it makes the started check before the sizes change.
    // Ports, initValue and the histories are left as they are.
    BaseRecFilter::operator=(other);
    sizeX = other.sizeX;
    sizeY = other.sizeY;
    ratiopix = other.ratiopix;
    return *this;
}

BaseMapFilter& BaseMapFilter::set_sizeX(int x) {
    if (x < 1)
        RetinaError("error in function BaseMapFilter::set_sizeX(): a dimension must be strictly positive.");
    else
        sizeX = x;
    return *this;
}

BaseMapFilter& BaseMapFilter::set_sizeY(int y) {
    if (y < 1)
        RetinaError("error in function BaseMapFilter::set_sizeY(): a dimension must be strictly positive.");
    else
        sizeY = y;
    return *this;
}

BaseMapFilter& BaseMapFilter::set_ratiopix(float r) {
    if (!(r > 0.0f))
        RetinaError("error in function BaseMapFilter::set_ratiopix(): the ratio must be strictly positive.");
    else
        ratiopix = r;
    return *this;
}

int BaseMapFilter::new_ionicChannel(float, instantSynapse*) {
    RetinaError(
        "Warning in BaseMapFilter::new_ionicChannel(). Sorry! A BaseMapFilter only performs linear filtering, so "
        "it cannot deal with (conductance-based) ionic channels. Your command was not taken into account!");
    return 0;
}

void BaseMapFilter::allocateValues() {
    if (started) RetinaError("ERROR in BaseMapFilter::allocateValues() : can only be called once");
    // A filter always has the slot that collects the running step's input.
    const size_t m = bCount >= 1 ? size_t(bCount) : 1;
    const size_t n = size_t(order) + 1;
    const float g = gain();
    images_.clear();
    inputHistory.assign(m, nullptr);
    outputHistory.assign(n, nullptr);
    for (size_t k = 0; k < m; ++k) {
        // Slot 0 starts at zero because feedInput adds into it; older slots act as if initValue
        // had been fed all along. Outputs start at gain times initValue: with b = {1}, a = {1,
        // -0.5} and initValue 3 the gain is 2 and they start at 6, which feeding 3 keeps, as 3 +
        // 0.5 * 6 = 6.
        images_.push_back(std::make_unique<CImg<float>>(sizeX, sizeY, 1, 1, k == 0 ? 0.0f : initValue));
        inputHistory[k] = images_.back().get();
    }
    for (size_t k = 0; k < n; ++k) {
        images_.push_back(std::make_unique<CImg<float>>(sizeX, sizeY, 1, 1, g * initValue));
        outputHistory[k] = images_.back().get();
    }
    targets = outputHistory[0];
    started = true;
}

void BaseMapFilter::feedInput(const CImg<float>& input, int port) {
    if (!started) allocateValues();
    if (input.width() != sizeX || input.height() != sizeY) {
        std::fflush(stdout);
        const std::string error = "error in BaseMapFilter function feedInput: input image does not have the right dimensions.";
        RetinaError(error);
        char sizes[160];
        snprintf(sizes, sizeof sizes, "sizeX: %u, sizeY: %u,   new_inputX = %u,  newInputY = %u", unsigned(sizeX),
                 unsigned(sizeY), unsigned(input.width()), unsigned(input.height()));
        std::printf("%s\n", sizes);
        RetinaExit(error + "\n" + sizes);
    }
    if (!hasPort(port)) {
        // An input for a port that does not exist reaches nothing.
        RetinaError(kNoPortText);
        return;
    }
    // The transmission is added, so several ports, or repeated feeds to one port, sum within a
    // step.
    ports[size_t(port)]->addTransmission(input, *inputHistory[0]);
}

void BaseMapFilter::tempStep() {
    if (!started) allocateValues();
    // The hook alters the stored input in place, so older inputs in the history are already
    // spatially filtered and are not filtered again.
    spatialFiltering(*inputHistory[0]);

    const size_t n = outputHistory.size() - 1;
    // The oldest output's image is recycled for the new result. With order 0 that is the current
    // output itself, which is simply overwritten.
    CImg<float>* newest = outputHistory[n];
    for (size_t k = n; k >= 1; --k) outputHistory[k] = outputHistory[k - 1];
    outputHistory[0] = newest;

    const size_t count = size_t(sizeX) * size_t(sizeY);
    float* y0 = newest->data();
    const float* x0 = inputHistory[0]->data();
    const float b0 = b.empty() ? 0.0f : b[0];
    const size_t terms = std::min(inputHistory.size(), b.size());
    if (terms <= 2 && n <= 1 && a[0] == 1.0f) {
        // The shapes of the model's filters (identity, low-pass, low-pass subtracted from the
        // identity) in one pass, with the same operations in the same order as the general case.
        const float b1 = terms == 2 ? b[1] : 0.0f;
        const float* x1 = terms == 2 ? inputHistory[1]->data() : x0;
        const float a1 = n == 1 ? a[1] : 0.0f;
        const float* y1 = n == 1 ? outputHistory[1]->data() : y0;
        if (terms == 2 && n == 1) {
            for (size_t p = 0; p < count; ++p) {
                float v = b0 * x0[p];
                v += b1 * x1[p];
                y0[p] = v - a1 * y1[p];
            }
        } else if (n == 1) {
            for (size_t p = 0; p < count; ++p) y0[p] = b0 * x0[p] - a1 * y1[p];
        } else if (terms == 2) {
            for (size_t p = 0; p < count; ++p) y0[p] = b0 * x0[p] + b1 * x1[p];
        } else {
            for (size_t p = 0; p < count; ++p) y0[p] = b0 * x0[p];
        }
    } else {
        for (size_t p = 0; p < count; ++p) y0[p] = b0 * x0[p];
        for (size_t k = 1; k < terms; ++k) {
            const float bk = b[k];
            const float* xk = inputHistory[k]->data();
            for (size_t p = 0; p < count; ++p) y0[p] += bk * xk[p];
        }
        for (size_t k = 1; k <= n; ++k) {
            const float ak = a[k];
            const float* yk = outputHistory[k]->data();
            for (size_t p = 0; p < count; ++p) y0[p] -= ak * yk[p];
        }
        if (a[0] != 1.0f) {
            const float a0 = a[0];
            for (size_t p = 0; p < count; ++p) y0[p] /= a0;
        }
    }
    // The rotation can bring a different image into slot 0, so targets has to be set again after
    // each step.
    targets = newest;

    const size_t m = inputHistory.size();
    if (m > 1) {
        // The oldest input is no longer needed, so its image becomes the next step's accumulator
        // and is cleared below before new feeds are added.
        CImg<float>* oldest = inputHistory[m - 1];
        for (size_t k = m - 1; k >= 1; --k) inputHistory[k] = inputHistory[k - 1];
        inputHistory[0] = oldest;
    }
    inputHistory[0]->fill(0.0f);
}
