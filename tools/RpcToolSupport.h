#pragma once
// What the two console clients of a running simulation share: which port they reach, how long
// the client library tries before it gives up, and what they say and return when no engine
// answers.
#include "varnel/VarnelRpc.h"

/// Exit status of a run that gave up because no engine answered within the client's attempts
/// (the usage and start-up failures keep -1).
inline constexpr int kToolExitNoEngine = 1;
/// Exit status of neuronprobe when the mapped neuron data is not laid out as its own sizes say.
inline constexpr int kToolExitDamagedMap = 2;
/// Exit status of a run that the engine turned away: its key is not among those it lets in.
inline constexpr int kToolExitRefused = 3;

/// The environment variable that points the tools at an engine serving another port than 9107
/// (a project's system configuration may choose one).
inline constexpr const char* kRpcPortVariable = "BRENMOOR_RPC_PORT";

/// The port to reach: 9107, or the variable's value when it is set and not empty. False, with a
/// message on standard output, when the value is not a port number from 1 to 65535.
bool ToolRpcPort(u16* port);

/// Whether a call's status says the client gave up: no reply came on any of its attempts, or the
/// engine turned the program's key away.
bool EngineDidNotAnswer(SVarnelStatus status);

/// How long the API's client tries before it gives up, in ms: attempts times the time-out of each.
/// Waits of the tools' own are bounded by it.
u32 ClientPatienceMs(IVarnelRpcApi* api);

/// Prints why the run ends, and gives the exit status: the engine refused the program's key
/// (kToolExitRefused: which key, and how to let it in again), or no engine answered on the port
/// within the client's attempts (kToolExitNoEngine; and, when this program holds no usable
/// request/reply key, that an engine with a secret lets in only the programs that hold a key).
int ReportNoEngine(IVarnelRpcApi* api, u16 port);

/// Lets the API's client make one attempt per call from now on (for a last request after the
/// engine did not answer, which should not wait out all the attempts again).
void ShortenPatience(IVarnelRpcApi* api);

/// Drops the reference a factory handed out and destroys the object (null does nothing).
void ReleaseAndDestroy(IVarnelObject* object);
