#include "circuit/ThalamocorticalSystem.h"

#include "NeuroProject/NeuroProject.h"
#include "NeuronIndex.h"
#include "VisualMapLayout.h"
#include "anatomy/BrainModel.h"
#include "circuit/BuildShape.h"
#include "circuit/BuilderWorkers.h"
#include "circuit/SynapseGrowth.h"
#include "circuit/CircuitBuilder.h"
#include "circuit/NeuronClassification.h"
#include "circuit/dsiTracking.h"
#include "circuit/NeuronSort.h"
#include "circuit/NeuronVoxelGrid.h"
#include "circuit/TractEndpoints.h"
#include "circuit/brainMesh.h"
#include "circuit/geoUtils.h"
#include "compute/MeasureNetwork.h"
#include "neuronData.h"
#include "platform/Clock.h"
#include "runtime/OutOfMemory.h"
#include "runtime/cachedMalloc.h"
#include "runtime/memoryManager.h"
#include "varnel/VarnelLog.h"

#include <algorithm>
#include <cfloat>
#include <cstdlib>
#include <cstring>

SCompartment* ProvisionalCompartments = nullptr;

void IgnoreCircuitPhase(SSimulationBlock*, CircuitPhase) {}

const SCircuitPhases& ProductionCircuitPhases() {
    static constexpr SCircuitPhases production{BuildWhiteMatterTracts, RunSomaBuilders, RunSynapseBuilders,
                                               IgnoreCircuitPhase};
    return production;
}

namespace {

/// Networks above this size reserve half as much again as planned instead of a fifth.
constexpr u32 kLargeNetworkNeurons = 8388608;

void Enter(const SCircuitPhases& phases, SSimulationBlock* block, CircuitPhase phase) {
    if (phases.observer) phases.observer(block, phase);
}

void RunPhase(SSimulationBlock* block, void (*phase)(SSimulationBlock*), const char* name) {
    if (phase) phase(block);
    else LogMessage(LogNormal, 0, "Network construction: %s are not part of this build; the phase is skipped.", name);
}

/// The visual map layout, when the block simulates the visual pathway. A retinal input without
/// the layout that the project reader makes for it cannot place its LGN pool.
const SVisualMapLayout* VisualLayoutOf(const SVisualMapLayout* layout, const SBuildShape& shape) {
    if (!shape.retinalInput) return nullptr;
    if (!layout && shape.sensoryNeurons)
        LogMessage(LogFatal, 0, "Internal error encountered while creating LGN neuron pool: no visual map layout!");
    return layout;
}

/// Phase 14: one zeroed compartment per neuron holds its soma position; the record's first
/// points are cleared for the axon targets, and the block's neuron bounds take in every soma.
void MakeProvisionalCompartments(SSimulationBlock* block, const SBuildShape& shape) {
    const u32 n = shape.neurons;
    ProvisionalCompartments = static_cast<SCompartment*>(AlignedZeroed(u64(n ? n : 1) * sizeof(SCompartment)));
    f32 low[3] = {FLT_MAX, FLT_MAX, FLT_MAX}, high[3] = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
    for (u32 i = 0; i < n; ++i) {
        SNeuronRecord* record = NeuronRecordFromIndex(block, i);
        SCompartment& slot = ProvisionalCompartments[i];
        record->compartments = &slot;
        memcpy(slot.position, &record->axonTargets[0].x, sizeof slot.position);
        for (u32 a = 0; a < 3; ++a) low[a] = std::min(low[a], slot.position[a]), high[a] = std::max(high[a], slot.position[a]);
        memset(&record->axonTargets[0], 0, sizeof(SAxonTarget));
    }
    if (n) WidenNeuronBounds(block, low, high);
}

/// Phase 18.
void ComputeAllArborLimits(SSimulationBlock* block, const SBuildShape& shape) {
    FreeArborLimits();
    const u32 n = shape.neurons;
    NeuronArborLimits = static_cast<SNeuronArborLimits*>(AlignedZeroed(u64(n ? n : 1) * sizeof(SNeuronArborLimits)));
    const CNeuroProject& project = *ProjectOf(block);
    for (u32 i = 0; i < n; ++i) ComputeArborLimits(block, project, NeuronRecordFromIndex(block, i), &NeuronArborLimits[i]);
}

}  // namespace

void FreeArborLimits() {
    free(NeuronArborLimits);
    NeuronArborLimits = nullptr;
}

u64 SynapseReservationFor(u64 plannedSynapses, u32 neurons) {
    const u64 factor = neurons <= kLargeNetworkNeurons ? 1200 : 1500;
    const u64 reserved = plannedSynapses * factor / 1000;
    return std::min<u64>(reserved, 0xFFFFFFFFull);
}

void ReserveSynapseStorage(SSimulationBlock* block) {
    const CNeuroProject& project = *ProjectOf(block);
    const SBuildShape shape = ReadBuildShape(block);
    for (u32 d = 0; d < shape.nodes; ++d) {
        const SNodeNeurons local = NodeNeuronsOf(block, d);
        u64 sum = 0;
        for (u32 i = 0; i < local.count; ++i) {
            const u8 type = local.records[i].typeIndex;
            if (type < project.neuronTypes.size()) sum += project.neuronTypes[type]->synapseSlots;
        }
        if (sum) SetSynapseCapacity(shape.memoryManager, SynapseReservationFor(sum, shape.neurons), u8(d));
    }
}

void BuildThalamocorticalSystem(SSimulationBlock* block, const SCircuitPhases& phases) {
    SMwcRandom4 random;
    random.Seed();
    circuitNeuronStreamStart = DrawStartValue();
    // Size, nodes and memory stay as they are for the whole build; each phase that is handed the
    // block reads what it needs of it itself.
    const SBuildShape shape = ReadBuildShape(block);

    Enter(phases, block, CircuitPhase::Geometry);
    SetupNeuronVoxelGrid(block);  // the brain voxel grid's parameters too
    TransformBrainGeometry(block);
    theBrainModel.BuildCorticalAreaTable();
    if (!theBrainModel.VoxelizeBrain()) {
        LogMessage(LogFatal, 0, "Internal error encountered while voxelizing the brain model!");
        return;
    }
    Enter(phases, block, CircuitPhase::Tracts);
    RunPhase(block, phases.buildWhiteMatterTracts, "white matter tracts");
    BuildVisualTractLists(block);
    // The brain model's retinal and LGN map slots, one set per side of the pathway.
    const SVisualMapLayout* layout = VisualLayoutOf(block->visualMapLayout, shape);
    if (layout) theBrainModel.AllocateVisualMapSlots(&layout->perSide);

    Enter(phases, block, CircuitPhase::Somata);
    const u32 lgnWidth = layout ? layout->perSide.lgnMapWidth : 0;
    const u32 lgnHeight = layout ? layout->perSide.lgnMapHeight : 0;
    PlaceNeuronSomata(block, &random, lgnWidth, lgnHeight, layout ? layout->lgnSize[0] : 0, layout ? layout->lgnSize[1] : 0);

    Enter(phases, block, CircuitPhase::Sort);
    SortNeurons(block);

    Enter(phases, block, CircuitPhase::RelayLists);
    BuildLgnRelayLists(block, lgnWidth);

    Enter(phases, block, CircuitPhase::ProvisionalCompartments);
    MakeProvisionalCompartments(block, shape);

    Enter(phases, block, CircuitPhase::NeuronGrid);
    const u64 started = platform::TickCountMs();
    u64 gridBytes = 0;
    BuildNeuronVoxelGrid(block, &gridBytes);

    Enter(phases, block, CircuitPhase::SomaBuilders);
    LogMessage(LogNormal, 0, "Creating neuron somae...");
    RunPhase(block, phases.runSomaBuilders, "soma builders");

    Enter(phases, block, CircuitPhase::TargetGrid);
    BuildTargetVoxelLists(block, &gridBytes);

    Enter(phases, block, CircuitPhase::ArborLimits);
    ComputeAllArborLimits(block, shape);

    Enter(phases, block, CircuitPhase::SynapseReservation);
    ReserveSynapseStorage(block);

    Enter(phases, block, CircuitPhase::SynapseBuilders);
    LogMessage(LogNormal, 0, "Growing neural connections...");
    RunPhase(block, phases.runSynapseBuilders, "synapse builders");

    // The workers took their runs of the pools as they came; in neuron order they give the
    // same network on every build of the same neurons (and neighbours' synapses side by side).
    Enter(phases, block, CircuitPhase::Prune);
    OrderSynapsePoolsByNeuron(block);
    PruneSynapseStorage(shape.memoryManager);
    ReportVisualPathwayInputs(block);

    LogMessage(LogNormal, 0, "Thalamocortical system successfully generated in %d ms.",
               int(platform::TickCountMs() - started));

    // The provisional compartments go; a neuron that the synapse phase gave no compartments
    // of its own keeps none rather than a pointer into freed memory.
    Enter(phases, block, CircuitPhase::Release);
    FreeNodeTriangleCopies(block);
    for (u32 i = 0; i < shape.neurons; ++i) {
        SNeuronRecord* record = NeuronRecordFromIndex(block, i);
        if (record->compartments == &ProvisionalCompartments[i]) {
            record->compartments = nullptr;
            record->compartmentCount = 0;
        }
    }
    free(ProvisionalCompartments);
    ProvisionalCompartments = nullptr;
}

namespace {

// The visual-pathway answers in the forms the measures ask them.
void ViewV1VisualFieldPos(const SSimulationBlock* block, u32, const SNeuronRecord* record, f32* u, f32* v) {
    GetV1VisualFieldPos(block, record, u, v);
}
bool ViewIsMappedThalamicRelayNeuron(const SSimulationBlock* block, u32 neuron) {
    u8 side = 0;
    return IsMappedThalamicRelayNeuron(block, neuron, &side);
}
bool ViewMapCell(const SSimulationBlock* block, u32 neuron, u16* a, u16* b) {
    u8 side = 0;
    if (!GetNeuronMapSide(block, neuron, &side) || !BrainGeometry.Placement) return false;
    *a = BrainGeometry.Placement[neuron].MapX;
    *b = BrainGeometry.Placement[neuron].MapY;
    return true;
}

}  // namespace

void FillNetworkView(SNetworkView* view) {
    view->brain = &theBrainModel;
    view->placementTriangle = BrainGeometry.NeuronTriangle;
    view->trianglePositions = BrainGeometry.Positions;
    view->trianglePositionStride = 3;
    view->trianglePositionCount = BrainGeometry.TriangleCount;
    view->isV1SensoryNeuron = IsV1SensoryNeuron;
    view->getNeuronMapUv = GetNeuronMapUv;
    view->getV1VisualFieldPos = ViewV1VisualFieldPos;
    view->isMappedThalamicRelayNeuron = ViewIsMappedThalamicRelayNeuron;
    view->getMapCell = ViewMapCell;
}

void EmptyNetworkView(SNetworkView* view) {
    view->brain = nullptr;
    view->placementTriangle = nullptr;
    view->trianglePositions = nullptr;
    view->trianglePositionStride = 1;
    view->trianglePositionCount = 0;
    view->isV1SensoryNeuron = nullptr;
    view->getNeuronMapUv = nullptr;
    view->getV1VisualFieldPos = nullptr;
    view->isMappedThalamicRelayNeuron = nullptr;
    view->getMapCell = nullptr;
}
