#pragma once
// The network the thread-count and level tests compare their runs on.
#include "SyntheticNetwork.h"

/// 3,000 cells of 90 synapses each with delays of 1 to 20 steps, of `compartments` compartments,
/// with or without plasticity, stepped by `threads` compute threads.
inline SSyntheticNetworkOptions ComparisonNetwork(u32 compartments, bool stdp, u32 threads) {
    SSyntheticNetworkOptions o;
    o.neurons = 3000;
    o.synapsesPerNeuron = 90;
    o.delayMin = 1;
    o.delayMax = 20;
    o.compartments = compartments;
    o.stdp = stdp;
    o.threads = threads;
    return o;
}
