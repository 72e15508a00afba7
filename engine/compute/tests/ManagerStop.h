#pragma once
// A compute manager run without a simulation around it: the stop at a set step stops the manager
// itself instead of the whole simulation that the library's load installs (StopSimulation). The
// installed stop comes back when the scope ends.
#include "SimulationBlock.h"
#include "compute/ComputeMgr.h"

struct SManagerStopsAlone {
    SManagerStopsAlone() : installed(computeHooks.stopProcedure) {
        computeHooks.stopProcedure = [](SSimulationBlock*, CComputeMgr* manager) { manager->StopSimulation(); };
    }
    ~SManagerStopsAlone() { computeHooks.stopProcedure = installed; }
    SManagerStopsAlone(const SManagerStopsAlone&) = delete;
    SManagerStopsAlone& operator=(const SManagerStopsAlone&) = delete;
    StopProcedureHook installed;
};
