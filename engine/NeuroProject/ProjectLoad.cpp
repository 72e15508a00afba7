// The project load from end to end: the system configuration, the project and the files it
// names, the brain model, the project tree and the copy into the simulation block, in that order.
#include "NeuroProject/NeuroProject.h"

#include "NeuroProject/OptionParser.h"

#include "SimulationBlock.h"
#include "anatomy/BrainModel.h"
#include "varnel/VarnelLog.h"

#include <tinyxml2.h>

#include <string>

bool CNeuroProject::ParseSystemConfig(const tinyxml2::XMLDocument& document) {
    if (!::ParseSystemConfig(document, RpcPort, computeEngines, loadFailureLevel) ||
        !ReadRpcAddress(document, rpcAddress)) {
        return false;
    }
    ReadNeuronMapLimits(document, neuronMapLimits);
    ReadRpcWithoutSecret(document, rpcWithoutSecret);
    ReadWorkerThreads(document, workerThreads);
    return true;
}

bool CNeuroProject::LoadBrainModel() {
    UseForwardSlashes(params.BrainData);
    // With the block, the data files open below its home directory and the brain summary is
    // written when the front end asks for it.
    if (!theBrainModel.Load(block, params.BrainData, &anatomy)) return false;

    theBrainModel.ComputeExtents(kBrainModelExtent);
    if (block) {
        theBrainModel.CenterAt(block->volumeCentre[0], block->volumeCentre[1], block->volumeCentre[2]);
    } else {
        theBrainModel.CenterAt(0.0f, 0.0f, 0.0f);
    }
    theBrainModel.ComputeBoundingVolumes();
    LogMessage(LogNormal, 0, "Brain geometry successfully loaded.");
    // A damaged thickness or map file is reported by its reader; the load must not go on as if
    // the cortex had been measured.
    if (!theBrainModel.LoadCorticalThickness() || !theBrainModel.LoadSupplementaryUvMap()) return false;
    theBrainModel.ComputeLayerBoundaries();
    return true;
}

bool CNeuroProject::Load(SSimulationBlock* simulationBlock, const char* projectPath) {
    block = simulationBlock;
    Reset();

    {
        tinyxml2::XMLDocument config;
        std::string problem;
        const int error = LoadXmlFile(config, kSystemConfigFileName, &problem);
        if (error != tinyxml2::XML_SUCCESS) {
            LogMessage(loadFailureLevel, 0,
                       "Error loading system configuration (BrenmoorConfig.xml), tinyxml error code: %u!\n%s",
                       unsigned(error), problem.c_str());
            return false;
        }
        if (!ParseSystemConfig(config)) {
            LogMessage(loadFailureLevel, 0,
                       "Encountered an error while parsing system configuration (BrenmoorConfig.xml)");
            return false;
        }
    }

    if (!LoadProjectFiles(projectPath)) {
        loaded = 0;
        return false;
    }

    LogMessage(LogNormal, 0, "Loading brain geometry...");
    if (!LoadBrainModel()) {
        LogMessage(LogNormal, 0, "Error occurred during loading of brain model data.");
        loaded = 0;
        return false;
    }

    distanceBiasUsed = 0;
    for (const SNeuron* type : neuronTypes) {
        if (type->linearFalloff == 0) distanceBiasUsed = 1;
    }

    loaded = 1;
    BuildProjectTree();
    ApplyToSimulation();
    return true;
}
