#pragma once
// The experiment panel's switch table without its widgets: one row per check item of the panel's
// property grid, in the order the items are added, each bound to the block byte it switches.
#include "varnel/VarnelTypes.h"

#include <cstdint>
#include <cwchar>

struct SSimulationBlock;

/// Host dialog 108's property grid.
inline constexpr u32 IDC_EXPERIMENT_GRID = 1033;
/// Description of every row of the panel.
inline constexpr const wchar_t* kExperimentRowDescription = L"This field is editable";

/// One row of the panel as it is added: its category, its name, and the block byte it switches
/// (null: a row that switches nothing).
struct SExperimentRowInfo {
    const wchar_t* category;
    const wchar_t* name;
    u8* (*field)(SSimulationBlock* block);
};
inline constexpr u32 kExperimentRowCount = 29;
extern const SExperimentRowInfo ExperimentRows[kExperimentRowCount];

/// Row kinds of the switch table (the panel makes switch rows only).
enum ExperimentRowKind : u8 {
    ExperimentRowNone = 0,
    ExperimentRowSwitch = 1,
};

/// One row of the switch table.
struct SExperimentSwitch {
    wchar_t text[512];
    u8 initial;  ///< the byte's value when the row was made
    u8 kind;
    u8* target;  ///< the block byte, or null
};
inline constexpr u32 kExperimentSwitchCapacity = 96;
extern SExperimentSwitch ExperimentSwitchTable[kExperimentSwitchCapacity];

/// Clears the table and fills one row per ExperimentRows entry for `block`; returns the count.
u32 FillExperimentSwitchTable(SSimulationBlock* block);
/// Sets the byte of row `index` from a check value (1 when not 0); false when the row has none.
bool ApplyExperimentSwitch(u32 index, intptr_t checked);
