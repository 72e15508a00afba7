#include "control/ProjectStartup.h"

#include "NeuroProject/NeuroProject.h"
#include "NeuroProject/SystemConfig.h"
#include "SimulationBlock.h"
#include "control/RpcRequestHandler.h"
#include "control/SimulationController.h"
#include "control/VarnelRpcServer.h"
#include "varnel/VarnelLog.h"

CProjectServer::CProjectServer(CNeuroProject* project, CSimulationController* controller, ProjectEventPostFn post)
    : project(project), controller(controller), post(post) {}

CProjectServer::~CProjectServer() { Stop(); }

void CProjectServer::Stop() {
    if (!server) return;
    LogMessage(LogNormal, 0, "Shutting Down RPC Server...");
    // Stopped and destroyed, not only released: its thread would otherwise keep calling the
    // handler with the project as context, hold the port against the next load's server, and
    // outlive the project.
    server->Stop();
    server->Release();
    DestroyVarnelObject(server);
    server = nullptr;
}

bool CProjectServer::Start() {
    LogMessage(LogNormal, 0, "Starting RPC Server on port %u...", unsigned(project->RpcPort));
    IVarnelRpcServer* made = nullptr;
    if (VarnelRpcServerFactory(&made) != StatusOk || !made) {
        LogMessage(LogError, 0, "Encountered an error while attempting to create RPC server...");
        return false;
    }
    made->SetBindAddress(project->rpcAddress.c_str());
    made->SetServeWithoutSecret(project->rpcWithoutSecret);
    made->SetClientRequestHandler(&CProjectServer::ServeRequest, this);
    const SVarnelStatus started = made->Start(project->RpcPort);
    if (started != StatusOk) {
        made->Release();
        DestroyVarnelObject(made);
        keysRefused = started == StatusInvalidArgument;
        return false;
    }
    server = made;
    return true;
}

void CProjectServer::ServeRequest(void* self, const SRpcCaller& caller, IRpcDataMessage* request, IRpcDataMessage** reply) {
    auto* served = static_cast<CProjectServer*>(self);
    std::lock_guard<std::mutex> guard(served->requestInHand);
    HandleClientRpcRequest(served->project, &served->shares, caller, request, reply);
}

void CProjectServer::WaitForRequestInHand() { std::lock_guard<std::mutex> guard(requestInHand); }

bool CProjectServer::LoadProject(SSimulationBlock* block, const char* projectPath) {
    // First of all: no request may reach the project while it is taken apart.
    Stop();
    const bool ok = project->Load(block, projectPath);
    // The server is a service beside the simulation: a port that another program holds (a
    // second simulator, say) or that the system refuses, or a secret that cannot be used, leaves
    // the simulation running without it, and the user is told what to change.
    keysRefused = false;
    if (ok && !Start()) {
        if (keysRefused) {
            LogMessage(LogWarning, 0,
                       "WARNING: The RPC server is off (see above why and how to mend it), so other programs cannot "
                       "reach this simulation; it runs without them.");
        } else {
            LogMessage(LogWarning, 0,
                       "WARNING: The RPC server cannot listen on %s port %u, so other programs cannot reach this "
                       "simulation; it runs without them. Choose a free port with <RpcPort> (or another address "
                       "with <RpcAddress>) in %s.",
                       project->rpcAddress.c_str(), unsigned(project->RpcPort), kSystemConfigFileName);
        }
    }
    if (controller) post(controller, kProjectEventCategory, ok ? kProjectLoadedEvent : kProjectLoadFailedEvent, 0);
    return ok;
}

void CProjectServer::ResetProject() {
    Stop();
    project->Reset();
}

bool LoadPendingProject(SSimulationBlock* block, CProjectServer* server) {
    if (!block || !server || !block->projectReloadPending) return false;
    if (!server->LoadProject(block, block->projectPath)) {
        LogMessage(LogFatal, 0, "Unable to load simulation project!");
        return true;
    }
    block->projectReloadPending = 0;
    return true;
}
