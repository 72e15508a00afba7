#include "control/ProjectStartup.h"

#include "NeuroProject/NeuroProject.h"
#include "SimulationBlock.h"
#include "control/RpcRequestHandler.h"
#include "control/VarnelRpcServer.h"
#include "varnel/VarnelLog.h"

ProjectEventPostFn projectEventPost = nullptr;

CProjectServer::CProjectServer(CNeuroProject* project) : project(project) {}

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
    made->SetPeerRequestHandler(&CProjectServer::ServeRequest, this);
    if (made->Start(project->RpcPort) != StatusOk) {
        made->Release();
        DestroyVarnelObject(made);
        return false;
    }
    server = made;
    return true;
}

void CProjectServer::ServeRequest(void* self, u64 peer, IRpcDataMessage* request, IRpcDataMessage** reply) {
    auto* served = static_cast<CProjectServer*>(self);
    std::lock_guard<std::mutex> guard(served->requestInHand);
    HandlePeerRpcRequest(served->project, peer, request, reply);
}

void CProjectServer::WaitForRequestInHand() { std::lock_guard<std::mutex> guard(requestInHand); }

bool CProjectServer::LoadProject(SSimulationBlock* block, const char* projectPath) {
    // First of all: no request may reach the project while it is taken apart.
    Stop();
    bool ok = project->Load(block, projectPath);
    // A project that its configuration says is served, but that nobody can reach, is not what
    // the user asked for: the load fails, and says so, rather than running deaf.
    if (ok && !Start()) {
        LogMessage(LogError, 0, "Unable to serve the project: the RPC Server cannot listen on %s port %u!",
                   project->rpcAddress.c_str(), unsigned(project->RpcPort));
        project->Reset();
        ok = false;
    }
    if (project->controller && projectEventPost) {
        projectEventPost(project->controller, kProjectEventCategory, ok ? kProjectLoadedEvent : kProjectLoadFailedEvent,
                         0);
    }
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
