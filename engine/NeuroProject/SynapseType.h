#pragma once
// One synapse type of the synapse library: its short-term plasticity, its conductance gains and
// whether it excites or inhibits.
#include "varnel/VarnelTypes.h"

#include <string>

struct SSynapseType {
    f32 U;              ///< baseline utilisation of the short-term plasticity model
    f32 F;              ///< facilitation time constant, ms
    f32 D;              ///< recovery (depression) time constant, ms
    f32 FastRatio;      ///< gain of the fast conductance (AMPA or GABAa)
    f32 SlowRatio;      ///< gain of the slow conductance (NMDA or GABAb)
    u8 excitation;      ///< ExType code: 0 inhibitory, 1 excitatory
    u8 id[16];          ///< id by which neuron types name the synapse type
    u8 runtimeIndex;    ///< position in the project's list
    std::string name;   ///< attribute `name`
};
