#pragma once
// The parts of a start and a stop that other parts of the engine provide: the network build, the
// retina link, network construction's stimulator and its network data, and the end of a benchmark
// run. They are the simulation's
// own: whoever makes a block gives them once (the controller and the standalone front end when
// they are made, a test that makes its own block in that block's engine context), and every start
// and stop of that block goes through them. The production parts are the default; a test or a
// benchmark passes its own in their place instead of replacing them for the whole process.
struct SSimulationBlock;
struct SRunSettings;
class CComputeMgr;

/// Builds the network of a filled block (the start's network build) with the run's settings:
/// records, pools, cells, synapses, terminals and delays. Every failure in it is fatal.
using NetworkBuildFn = void (*)(SSimulationBlock* block, const SRunSettings& settings);

/// A null entry is a part that is left out: its step is skipped (a start without a network build
/// ends the process saying that no network builder is present).
struct SSimulationServices {
    NetworkBuildFn networkBuild;                                 ///< the start's network build
    void (*startRetina)(SSimulationBlock* block);                ///< the retina's Start
    void (*connectRetina)(SSimulationBlock* block, CComputeMgr* mgr);  ///< its spike and texture callbacks
    void (*stopRetina)(SSimulationBlock* block);                 ///< the retina's Stop
    void (*destroyRetina)(SSimulationBlock* block);              ///< DestroyRetinaInterface; clears the context's retina
    void (*destroyStimulator)(SSimulationBlock* block);          ///< the sensory stimulator
    void (*releaseNetworkData)(SSimulationBlock* block);         ///< tracts and the neuron voxel grid
    void (*releaseGeometry)(SSimulationBlock* block);            ///< the brain geometry of the build
    /// The end of a benchmark run with "benchexit" (the benchmark view's, CPmuView): the stop of
    /// the simulation, then the end of the process with the status given.
    void (*stopAfterBenchmark)(SSimulationBlock* block);
    void (*exitAfterBenchmark)(int status);
};

/// The product's parts: BuildNetwork, the retina link, the stimulator's end, ReleaseNetworkData,
/// ReleaseBuildGeometry, StopAfterBenchmark and ExitAfterBenchmark.
const SSimulationServices& ProductionSimulationServices();
