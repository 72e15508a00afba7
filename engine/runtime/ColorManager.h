#pragma once
// The table of named colours of the visualisation.
#include "varnel/VarnelTypes.h"

struct SColorEntry {
    u8 id[16];       ///< the colour's identifier
    char name[128];  ///< NUL-terminated name
    float rgba[4];   ///< components, 0 to 1
};
static_assert(sizeof(SColorEntry) == 160);

class ColorManager {
public:
    ColorManager() = default;
    ColorManager(const ColorManager&) = delete;
    ColorManager& operator=(const ColorManager&) = delete;
    virtual ~ColorManager();

    /// Replaces the entries with a copy of the built-in table.
    void LoadDefaults();
    /// The colour of the first entry with this id, else the zero colour.
    const float* GetColor(const u8 id[16]) const;

    SColorEntry* entries = nullptr;  ///< 16-byte aligned array
    u64 count = 0;                   ///< number of entries
};

/// The built-in table, ended by an entry with an empty name.
extern const SColorEntry BuiltinColorTable[];
/// The id of 16 zero bytes and the colour answered for unknown ids.
extern const u8 ZeroColorId[16];
extern const float ZeroColor[4];
