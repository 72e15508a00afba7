#pragma once
// A simulation's start, build and stop: StartSimulation turns a filled block into a simulation
// that waits, paused, for the 3-D view (or the headless front end) to release it; StopSimulation
// ends it and releases, in a fixed order, everything the start and the build made; PauseIfRunning
// and ResumeIfPaused are the pause and resume primitives. The controller calls them from its
// worker threads, the standalone front end directly.
#include "RunSettings.h"
#include "control/SimulationServices.h"
#include "varnel/VarnelTypes.h"

#include <atomic>

struct SSimulationBlock;
class CComputeMgr;

/// The stop's release of network construction's data: the white-matter tracts and the neuron
/// voxel grid (the production services' releaseNetworkData).
void ReleaseNetworkData(SSimulationBlock* block);
/// The stop's release of the build's joined brain geometry, and of the engine's view of it
/// (the production services' releaseGeometry).
void ReleaseBuildGeometry(SSimulationBlock* block);

/// What the standalone front end's switches say of the run, as the front end hands them on (the
/// record's defaults in hosted use). Every start takes them into its run's settings; the worker
/// count is no switch (it is the block's: the system configuration's, the project's or the
/// configuration sheet's) and is not read here.
extern SRunSettings runSwitches;

/// The run's settings of a start: the switches' settings and the worker count of the block (its
/// project loaded), that count limited to what the machine runs, which is said when it changes
/// ("%u worker threads were asked for; the simulation runs %u."). Not checked: see
/// RunSettingProblems, which the start calls on the result.
SRunSettings MakeRunSettings(const SSimulationBlock* block, const SRunSettings& switches);

/// Set by the visualisation controller when a host program owns the window: then any number of
/// simulations may follow one another in the process, and a stop keeps the project.
extern std::atomic<bool> hostedMode;

/// Readies the block's simulation: the project (loaded when a new path is pending), the run's
/// settings (MakeRunSettings over runSwitches, checked once: a setting no run can use is fatal,
/// named with its cause; kept in the engine context as runSettings), the thread layout, the
/// network build (the block's services, kept in its engine context) and the compute manager and
/// its nodes (each handed the settings), the counters.
/// Returns with the simulation paused, and (unless the settings start it paused) a start-wait
/// thread that resumes it once SimulationStartEvent is signalled. Fatal errors end the process.
void StartSimulation(SSimulationBlock* block);
/// Outside hosted mode a process runs one simulation: a second StartSimulation is fatal. This
/// lets one more start, for a program that has ended its simulation and begins another (a test
/// program that repeats its cases in one process).
void AllowAnotherStandaloneSimulation();
/// Ends the simulation and releases what the start and the build made, skipping what was never
/// made. The request/reply server finishes the request in hand, and answers "not running" to
/// later ones, before the network is freed.
void StopSimulation(SSimulationBlock* block);
/// Pauses a running simulation (state 1 with a compute manager).
void PauseIfRunning(SSimulationBlock* block);
/// Resumes a paused simulation (state 2 with a compute manager); the first call starts the
/// compute threads.
void ResumeIfPaused(SSimulationBlock* block);
/// Whether this process has had its one simulation (outside hosted mode, after a start): a new
/// simulation then needs a new run of the program, which the idle text and the Start button say.
bool NewSimulationNeedsNewRun();

/// The build's words on the run it makes (networkBuildServices.announceRunPlan): where the
/// benchmark report goes, and the warm-up noise unless it is off or the run is a benchmark.
void AnnounceRunPlan(const SRunSettings& settings);
/// The display's view of the retina's input (networkBuildServices.createLgnInputView).
void CreateLgnInputViewOfTheHost(SSimulationBlock* block);

/// The transparency of drawn neurons of a started network: 0.1 below 40,000 neurons, 0.065 below
/// 100,000, 0.035 below 200,000, else 0.025.
f32 StartNeuronTransparency(u32 neuronCount);

/// Whether a start-wait thread of an earlier start is still running (tests).
bool StartWaitThreadRunning();
