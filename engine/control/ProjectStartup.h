#pragma once
// A project as a simulation runs it: loaded, and served to other programs by the request/reply
// server. The server starts after a successful load and stops before the project is loaded
// again, reset or destroyed, so that no request reaches a project while it is taken apart. The
// first step of a simulation start loads the project the block names when the block asks for it;
// a project that does not load leaves nothing to simulate, so there, unlike in a host's own load,
// the failure ends the process.
#include "control/RpcRequestHandler.h"
#include "varnel/VarnelTypes.h"

#include <mutex>

struct SSimulationBlock;
class CNeuroProject;
class CSimulationController;
class IVarnelRpcServer;
class IRpcDataMessage;

/// How a load reaches its controller's host (the load of a server without a controller posts
/// nothing): PostProjectEvent, unless the server was made with another (a test that records the
/// events).
using ProjectEventPostFn = void (*)(CSimulationController* controller, i32 category, i32 code, u64 data);
/// The controller's way, the server's default: the controller posts the event to its host's
/// callback (SimulationController.cpp).
void PostProjectEvent(CSimulationController* controller, i32 category, i32 code, u64 data);

/// The request/reply server of one project object (which it does not own).
class CProjectServer {
public:
    /// The server of `project`, whose loads tell `controller` (the controller that owns both; null
    /// for a block that no controller drives) through `post`.
    explicit CProjectServer(CNeuroProject* project, CSimulationController* controller = nullptr,
                            ProjectEventPostFn post = &PostProjectEvent);
    /// Stops the server.
    ~CProjectServer();
    CProjectServer(const CProjectServer&) = delete;
    CProjectServer& operator=(const CProjectServer&) = delete;

    /// The load sequence with its server: stops the running server, loads the project
    /// (CNeuroProject::Load), starts the server on the configuration's address and port after a
    /// successful load, then reports the result to the controller's host (ProjectLoaded or
    /// ProjectLoadFailed). A server that cannot listen (the port is taken or refused) leaves the
    /// load standing: one warning names the port and the settings that choose another.
    bool LoadProject(SSimulationBlock* block, const char* projectPath);
    /// Stops the server, then returns the project to its empty state.
    void ResetProject();
    /// Stops and destroys the server ("Shutting Down RPC Server..."); nothing when none runs.
    void Stop();

    /// Returns once the request the server may be handling has been answered. A stop calls it
    /// after the simulation state became stopped and before the network is freed: a request
    /// taken after that sees the state and answers "not running".
    void WaitForRequestInHand();

    /// The running server, or null.
    IVarnelRpcServer* Server() const { return server; }
    CNeuroProject* Project() const { return project; }

private:
    /// Creates and starts the server; false when it cannot listen.
    bool Start();
    static void ServeRequest(void* self, const SRpcCaller& caller, IRpcDataMessage* request, IRpcDataMessage** reply);
    CNeuroProject* project;               ///< not owned
    CSimulationController* const controller;  ///< the controller a load tells, or null
    const ProjectEventPostFn post;        ///< how a load tells the controller
    IVarnelRpcServer* server = nullptr;   ///< owned while running
    std::mutex requestInHand;             ///< held by the server thread while it handles a request
    CRpcMapShares shares;                 ///< the maps each client holds (the server thread's)
    bool keysRefused = false;             ///< the last start failed for the secret or its list
};

/// When the block's project-reload flag is set: loads the served project from the block's
/// project path (LoadProject, which reports to the controller's host), ends the process with
/// "Unable to load simulation project!" when that fails, and clears the flag. Returns whether a
/// load ran.
bool LoadPendingProject(SSimulationBlock* block, CProjectServer* server);
