/*
 * Feeds gather in one input map per port, each passed through that port's synapse on the way in.
 * tempStep then turns the gathered maps into a total conductance and a drive, moves the potentials
 * on and clears the inputs. All input for a step must therefore be fed before tempStep is called.
 * Maps are created on first use, so sizes have to be set earlier.
 */
#include "CondCellMap.h"

#include "RetinaMessages.h"

#include <atomic>
#include <cmath>

namespace {

// Printed once per process, for all maps together.
std::atomic<bool> g_warnLinearConductance{true};

}  // namespace

CondCellMap::CondCellMap(int x, int y, float s) : step(s), sizeX(x), sizeY(y) {}

CondCellMap::~CondCellMap() = default;

CondCellMap& CondCellMap::set_sizeX(int x) {
    sizeX = x;
    spatialFilter.set_sizeX(x);
    return *this;
}

CondCellMap& CondCellMap::set_sizeY(int y) {
    sizeY = y;
    spatialFilter.set_sizeY(y);
    return *this;
}

CondCellMap& CondCellMap::set_ratiopix(float r) {
    ratiopix = r;
    spatialFilter.set_ratiopix(r);
    return *this;
}

CondCellMap& CondCellMap::set_radialScheme(RadialScheme* scheme) {
    radialScheme = scheme;
    spatialFilter.set_radialScheme(scheme);
    return *this;
}

CondCellMap& CondCellMap::set_step(float s) {
    step = s;
    return *this;
}

// Keep this positive: tempStep divides by the total conductance, which is the leak alone wherever
// no channel is open.
CondCellMap& CondCellMap::set_gLeak(float g) {
    gLeak = g;
    return *this;
}

void CondCellMap::allocateValues() {
    // Later calls change nothing, so a new size or port no longer reaches the maps.
    if (allocated) return;
    potential.assign(sizeX, sizeY, 1, 1, 0.0f);
    previousPotential.assign(sizeX, sizeY, 1, 1, 0.0f);
    targets = &potential;
    portInputs.assign(size_t(nPorts) + 1, CImg<float>(sizeX, sizeY, 1, 1, 0.0f));
    totalConductance.assign(sizeX, sizeY, 1, 1, 0.0f);
    attenuation.assign(sizeX, sizeY, 1, 1, 0.0f);
    allocated = true;
}

bool CondCellMap::UsablePort(int port) {
    if (port > nPorts || port < 0) {
        RetinaError("Warning in function CondCellMap::feedInput(). Required port index is bigger than number of "
                    "ports initialized.");
        return false;
    }
    // A port added after allocation has no input map: its input reaches nothing.
    return size_t(port) < portInputs.size();
}

void CondCellMap::feedCurrent(const CImg<float>& input, int port) {
    if (isIonicChannel(port)) RetinaFatal("Error in function feedCurrent(): you are using it with a CONDUCTANCE port!");
    if (!allocated) allocateValues();
    if (!UsablePort(port)) return;
    ports[size_t(port)]->addTransmission(input, portInputs[size_t(port)]);
}

void CondCellMap::feedCond(const CImg<float>& input, int port, bool quiet) {
    // An index without a port skips this check, so that UsablePort can report it below.
    if (hasPort(port) && !isIonicChannel(port))
        RetinaFatal("Error in function feedCond(): you are using it with a CURRENT port!");
    if (!allocated) allocateValues();
    if (!quiet && hasPort(port) && (!ports[size_t(port)]->active || ports[size_t(port)]->linear) &&
        g_warnLinearConductance.exchange(false))
        RetinaError(
            "WARNING: You are using CondCellMap::feedInput() (or feedCond()) into a port corresponding to an ionic "
            "channel, so you should make sure that the input values are positive. At least once in your program, the "
            "corresponding port has no synaptic rectification (the synapse is linear). So, no guarantee that the input "
            "is positive, unless YOU know it. No offense, huh... I just wanted to point out this possible source of "
            "bugs.");
    if (!UsablePort(port)) return;
    ports[size_t(port)]->addTransmission(input, portInputs[size_t(port)]);
}

void CondCellMap::tempStep() {
    if (!allocated) allocateValues();
    // The newest potentials become the previous ones without a copy; the old map is fully
    // overwritten below.
    potential.swap(previousPotential);
    targets = &potential;

    const size_t count = potential.size();
    const size_t inputs = portInputs.size();
    float* g = totalConductance.data();
    for (size_t p = 0; p < count; ++p) g[p] = gLeak;
    for (size_t c = 1; c < inputs; ++c) {
        // A port without a reversal potential is a current port and adds nothing to the
        // conductance.
        if (!reversalPotentials[c]) continue;
        const float* in = portInputs[c].data();
        for (size_t p = 0; p < count; ++p) g[p] += in[p];
    }
    float* att = attenuation.data();
    const float minusStep = -step;
    for (size_t p = 0; p < count; ++p) att[p] = std::exp(minusStep * g[p]);
    // Turns each conductance into the current g E in place. This must follow the sum above, which
    // needs the bare conductances.
    for (size_t c = 1; c < inputs; ++c) {
        if (!reversalPotentials[c]) continue;
        const float e = *reversalPotentials[c];
        float* in = portInputs[c].data();
        for (size_t p = 0; p < count; ++p) in[p] = e * in[p];
    }
    // Map 0 doubles as the accumulator for the currents of all ports.
    float* drive = portInputs[0].data();
    for (size_t c = 1; c < inputs; ++c) {
        const float* in = portInputs[c].data();
        for (size_t p = 0; p < count; ++p) drive[p] += in[p];
    }
    // Drive over conductance is the potential the cell would settle at if its inputs stayed.
    for (size_t p = 0; p < count; ++p) drive[p] = drive[p] / g[p];
    float* v = potential.data();
    const float* old = previousPotential.data();
    // The distance to that resting value shrinks by exp(-step G). With a leak of 50, a step of
    // 0.01, no open channel and a current of 100, the target is 2 and a cell at 0 moves to 2 - 2
    // exp(-0.5), about 0.79.
    for (size_t p = 0; p < count; ++p) v[p] = (old[p] - drive[p]) * att[p] + drive[p];
    // Feeds add to these maps, so input left here would count again in the next step.
    for (CImg<float>& in : portInputs) in.fill(0.0f);
}
