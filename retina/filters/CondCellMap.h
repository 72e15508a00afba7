#pragma once
// A map of passive conductance-based cells: one potential per pixel, driven by current ports and
// ionic channels, shunted by a uniform leak, integrated exactly for inputs held over the step.
//
//   dV/dt = sum_j i_j + sum_c g_c (E_c - V) - gLeak V
#include "MapFilter.h"
#include "RadialFilter.h"

class CondCellMap : public CellPortHandler, public CImgReader {
public:
    CondCellMap(int sizeX, int sizeY, float step);
    ~CondCellMap() override;

    CondCellMap& set_sizeX(int x);
    CondCellMap& set_sizeY(int y);
    CondCellMap& set_ratiopix(float r);
    CondCellMap& set_radialScheme(RadialScheme* scheme);
    CondCellMap& set_step(float s);
    CondCellMap& set_gLeak(float g);

    /// Creates the maps (once).
    void allocateValues();
    /// Adds `input`, through the port's synapse, to a current port.
    void feedCurrent(const CImg<float>& input, int port);
    /// Adds `input`, through the port's synapse, to an ionic channel; `quiet` drops the reminder
    /// that conductances must be positive.
    void feedCond(const CImg<float>& input, int port, bool quiet = false);
    /// Advances every cell by one step.
    void tempStep();

    float step;
    int sizeX;
    int sizeY;
    float ratiopix = 1.0f;
    float gLeak = 50.0f;
    RadialScheme* radialScheme = nullptr;
    CImg<float> potential;                 ///< newest potentials: the output
    CImg<float> previousPotential;         ///< potentials of the step before
    std::vector<CImg<float>> portInputs;   ///< each port's input in the running step
    CImg<float> totalConductance;          ///< G of the running step
    CImg<float> attenuation;               ///< exp(-step G) of the running step
    bool allocated = false;
    RadialFilter spatialFilter{1, 1};

private:
    bool UsablePort(int port);
};
