#include "control/ProjectStartup.h"

#include "NeuroProject/NeuroProject.h"
#include "SimulationBlock.h"
#include "varnel/VarnelLog.h"

bool LoadPendingProject(SSimulationBlock* block, CNeuroProject* project) {
    if (!block || !project || !block->projectReloadPending) return false;
    if (!project->LoadProject(block, block->projectPath)) {
        LogMessage(LogFatal, 0, "Unable to load simulation project!");
        return true;
    }
    block->projectReloadPending = 0;
    return true;
}
