// The project load from end to end: the system configuration, the project and the files it
// names, the brain model, the project tree, the copy into the simulation block, and the
// request/reply server, in that order.
#include "NeuroProject/NeuroProject.h"

#include "SimulationBlock.h"
#include "anatomy/BrainModel.h"
#include "control/RpcRequestHandler.h"
#include "control/VarnelRpcServer.h"
#include "varnel/VarnelLog.h"

#include <tinyxml2.h>

ProjectEventPostFn projectEventPost = nullptr;

bool CNeuroProject::ParseSystemConfig(const tinyxml2::XMLDocument& document) {
    return ::ParseSystemConfig(document, RpcPort, computeEngines, loadFailureLevel) &&
           ReadRpcAddress(document, rpcAddress);
}

void CNeuroProject::StopRpcServer() {
    if (!rpcServer) return;
    LogMessage(LogNormal, 0, "Shutting Down RPC Server...");
    // The server is stopped and destroyed, not only released: its thread would otherwise keep
    // calling the handler with this project as context, hold the port against the next load's
    // server, and outlive the project.
    rpcServer->Stop();
    rpcServer->Release();
    DestroyVarnelObject(rpcServer);
    rpcServer = nullptr;
}

void CNeuroProject::StartRpcServer() {
    IVarnelRpcServer* server = nullptr;
    if (VarnelRpcServerFactory(&server) != StatusOk || !server) {
        LogMessage(LogError, 0, "Encountered an error while attempting to create RPC server...");
        return;
    }
    server->SetBindAddress(rpcAddress.c_str());
    server->SetRequestHandler(HandleRpcRequest, this);
    // A port that cannot be bound costs only the request/reply interface: the load stands, and
    // no server is kept that would pretend to listen.
    if (server->Start(RpcPort) != StatusOk) {
        server->Release();
        DestroyVarnelObject(server);
        return;
    }
    rpcServer = server;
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
        const tinyxml2::XMLError error = config.LoadFile(kSystemConfigFileName);
        if (error != tinyxml2::XML_SUCCESS) {
            LogMessage(loadFailureLevel, 0,
                       "Error loading system configuration (BrenmoorConfig.xml), tinyxml error code: %u!",
                       unsigned(error));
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

    LogMessage(LogNormal, 0, "Starting RPC Server on port %u...", unsigned(RpcPort));
    StartRpcServer();
    return true;
}

bool CNeuroProject::LoadProject(SSimulationBlock* simulationBlock, const char* projectPath) {
    const bool ok = Load(simulationBlock, projectPath);
    if (controller && projectEventPost) {
        projectEventPost(controller, kProjectEventCategory, ok ? kProjectLoadedEvent : kProjectLoadFailedEvent, 0);
    }
    return ok;
}
