/*
 * Binds each check item of a panel to one byte of a simulation block and writes that byte when the
 * item changes. A constant table of rows supplies each name and an accessor function, and the fill
 * step calls the accessors on a given block and stores the resulting addresses in a global table.
 * A later change needs only the row index, so the fill must come first and the block must outlive
 * the stored addresses.
 */
#include "control/ExperimentSwitches.h"

#include "SimulationBlock.h"

#include <atomic>
#include <cstring>

// There is one table for the whole process, so filling it for another block rebinds every row.
// Before the first fill it is all zero, and each row then refuses a switch because its target is
// null.
SExperimentSwitch ExperimentSwitchTable[kExperimentSwitchCapacity];

namespace {

constexpr const wchar_t* kExperiments = L"Experiments";
constexpr const wchar_t* kGroups = L"Functional Groups Control";
constexpr const wchar_t* kRegions = L"Individual Brain Regions Control:";
constexpr const wchar_t* kReceptors = L"Global Synaptic Receptor Control:";
constexpr const wchar_t* kTypes = L"Individual Neuronal Types Control:";

// The index is a template argument so that each instance is a plain function whose pointer fits
// the row's field member.
template <int I>
u8* Hemisphere(SSimulationBlock* b) {
    return &b->experimentHemisphere[I];
}
template <int I>
u8* Layer(SSimulationBlock* b) {
    return &b->experimentLayer[I];
}
template <int I>
u8* Receptor(SSimulationBlock* b) {
    return &b->experimentReceptor[I];
}
u8* Enabled(SSimulationBlock* b) { return &b->experimentsEnabled; }
u8* CorpusCallosum(SSimulationBlock* b) { return &b->corpusCallosumEnabled; }

}  // namespace

// The neuronal type rows have no switch of their own in the block and no test in the kernels:
// they are shown, and switch nothing, until per-type switches exist.
const SExperimentRowInfo ExperimentRows[kExperimentRowCount] = {
    {kExperiments, L"Enable Experiments", Enabled},
    {kGroups, L"Enable Cortex (Left Hemisphere): ", Hemisphere<0>},
    {kGroups, L"Enable Cortex (Right Hemisphere): ", Hemisphere<1>},
    {kGroups, L"Enable Thalamus (Left Hemisphere): ", Hemisphere<2>},
    {kGroups, L"Enable Thalamus (Right Hemisphere): ", Hemisphere<3>},
    {kRegions, L"Enable Cortical Layer I: ", Layer<0>},
    {kRegions, L"Enable Cortical Layers II/III: ", Layer<1>},
    {kRegions, L"Enable Cortical Layer IV: ", Layer<2>},
    {kRegions, L"Enable Cortical Layer V: ", Layer<3>},
    {kRegions, L"Enable Cortical Layer VI: ", Layer<4>},
    {kRegions, L"Enable Corpus Callosum: ", CorpusCallosum},
    {kReceptors, L"Enable AMPA Synaptic Receptors: ", Receptor<0>},
    {kReceptors, L"Enable NMDA Synaptic Receptors: ", Receptor<1>},
    {kReceptors, L"Enable GABAa Synaptic Receptors: ", Receptor<2>},
    {kReceptors, L"Enable GABAb Synaptic Receptors: ", Receptor<3>},
    {kTypes, L"Enable Non-Basket Interneurons of L1: ", nullptr},
    {kTypes, L"Enable Pyramidal Neurons of L2/3: ", nullptr},
    {kTypes, L"Enable Basket Interneurons of L2/3: ", nullptr},
    {kTypes, L"Enable Non-Basket Interneurons of L2/3: ", nullptr},
    {kTypes, L"Enable Pyramidal Neurons of L4: ", nullptr},
    {kTypes, L"Enable Spiny Stellate Neurons of L4: ", nullptr},
    {kTypes, L"Enable Basket Interneurons of L4: ", nullptr},
    {kTypes, L"Enable Non-Basket Interneurons of L4: ", nullptr},
    {kTypes, L"Enable Pyramidal Neurons of L5: ", nullptr},
    {kTypes, L"Enable Basket Interneurons of L5: ", nullptr},
    {kTypes, L"Enable Non-Basket Interneurons of L5: ", nullptr},
    {kTypes, L"Enable Pyramidal Neurons of L6: ", nullptr},
    {kTypes, L"Enable Basket Interneurons of L6: ", nullptr},
    {kTypes, L"Enable Non-Basket Interneurons of L6: ", nullptr},
};

// Row i of the table always comes from entry i of ExperimentRows, which makes the panel's item
// order the index: item 7, for example, reaches Layer<2>.
u32 FillExperimentSwitchTable(SSimulationBlock* block) {
    memset(ExperimentSwitchTable, 0, sizeof ExperimentSwitchTable);
    for (u32 i = 0; i < kExperimentRowCount; ++i) {
        const SExperimentRowInfo& wanted = ExperimentRows[i];
        SExperimentSwitch& row = ExperimentSwitchTable[i];
        // At most 511 characters are copied, and the cleared last element keeps even a cut name
        // terminated.
        wcsncpy(row.text, wanted.name, std::size(row.text) - 1);
        row.kind = ExperimentRowSwitch;
        row.target = wanted.field ? wanted.field(block) : nullptr;
        // A type row shows the experiments' usual state: everything on.
        row.initial = row.target ? *row.target : 1;
    }
    return kExperimentRowCount;
}

bool ApplyExperimentSwitch(u32 index, intptr_t checked) {
    // The bound is the capacity of 96, not the 29 filled rows; indexes 29 to 95 pass here and are
    // turned away by their null target.
    if (index >= kExperimentSwitchCapacity) return false;
    u8* target = ExperimentSwitchTable[index].target;
    if (!target) return false;
    // The compute threads read these bytes while they step.
    std::atomic_ref<u8>(*target).store(checked != 0 ? 1 : 0, std::memory_order_relaxed);
    return true;
}
