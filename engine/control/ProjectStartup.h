#pragma once
// The first step of a simulation start: the project the block names is (re)loaded when the block
// asks for it. A project that does not load leaves nothing to simulate, so here, unlike in a
// host's own load, the failure ends the process.
struct SSimulationBlock;
class CNeuroProject;

/// When the block's project-reload flag is set: loads `project` from the block's project path
/// (LoadProject, which reports to the controller's host), ends the process with "Unable to load
/// simulation project!" when that fails, and clears the flag. Returns whether a load ran.
bool LoadPendingProject(SSimulationBlock* block, CNeuroProject* project);
