/*
 * Points the hook records of the compute, wiring and network build layers at control's functions,
 * so that those layers can call upwards through them.
 */
#include "control/ControlHooks.h"

#include "circuit/NetworkBuild.h"
#include "circuit/SynapseWiring.h"
#include "compute/ComputeMgr.h"
#include "control/RetinaLink.h"
#include "control/simulationControl.h"

void InstallControlHooks() {
    computeHooks.retinaBarrier = RetinaTakeBarrier;
    networkBuildServices.retinaModel = RetinaOf;
    retinaWiring.addTerminal = RetinaAddTerminal;
    networkBuildServices.createRetina = RetinaCreate;
    networkBuildServices.allocateRetinaTargets = RetinaAllocateTargets;
    networkBuildServices.publishRetinaTargets = RetinaPublishTargets;
    networkBuildServices.createLgnInputView = CreateLgnInputViewOfTheHost;
    networkBuildServices.announceRunPlan = AnnounceRunPlan;
    // The hook's signature also passes the compute manager, which StopSimulation does not take.
    computeHooks.stopProcedure = [](SSimulationBlock* block, CComputeMgr*) { StopSimulation(block); };
}
