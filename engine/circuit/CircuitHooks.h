#pragma once
// What network construction gives the compute layer below it: the sensory stimulator's firing and
// the classification queries of the engine's network view. Filled once when the engine library
// loads (engine/library/EngineHooks.cpp calls the installers of every layer in turn).
#include "varnel/VarnelTypes.h"

struct SNetworkView;

/// Fills network construction's entries of the compute layer's records (computeHooks and the
/// queries of networkView).
void InstallCircuitHooks();

/// Points `view` at network construction's queries (its data is FillNetworkView's).
void InstallNetworkQueries(SNetworkView* view);
