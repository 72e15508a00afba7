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

void CProjectServer::Start() {
    LogMessage(LogNormal, 0, "Starting RPC Server on port %u...", unsigned(project->RpcPort));
    IVarnelRpcServer* made = nullptr;
    if (VarnelRpcServerFactory(&made) != StatusOk || !made) {
        LogMessage(LogError, 0, "Encountered an error while attempting to create RPC server...");
        return;
    }
    made->SetBindAddress(project->rpcAddress.c_str());
    made->SetRequestHandler(&CProjectServer::ServeRequest, this);
    // A port that cannot be bound costs only the request/reply interface: the load stands, and
    // no server is kept that would pretend to listen.
    if (made->Start(project->RpcPort) != StatusOk) {
        made->Release();
        DestroyVarnelObject(made);
        return;
    }
    server = made;
}

void CProjectServer::ServeRequest(void* self, IRpcDataMessage* request, IRpcDataMessage** reply) {
    auto* served = static_cast<CProjectServer*>(self);
    std::lock_guard<std::mutex> guard(served->requestInHand);
    HandleRpcRequest(served->project, request, reply);
}

void CProjectServer::WaitForRequestInHand() { std::lock_guard<std::mutex> guard(requestInHand); }

bool CProjectServer::LoadProject(SSimulationBlock* block, const char* projectPath) {
    // First of all: no request may reach the project while it is taken apart.
    Stop();
    const bool ok = project->Load(block, projectPath);
    if (ok) Start();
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
