#pragma once
// What simulation control gives the layers below it: the retina's barrier and the compute layer's
// stop (computeHooks), the synapse wiring's retina terminals (retinaWiring) and the network build's
// services (networkBuildServices). Filled once when the engine library loads
// (engine/library/EngineHooks.cpp calls the installers of every layer in turn).

/// Fills simulation control's entries of the records below it (the compute layer's computeHooks,
/// network construction's retinaWiring and networkBuildServices) when the engine library loads.
void InstallControlHooks();
