/*
 * Keeps a heap copy of a built-in colour table and answers lookups by a linear search over the
 * ids. GetColor returns a pointer into that copy, valid until LoadDefaults runs again or the
 * manager is destroyed; before LoadDefaults every lookup yields the zero colour.
 */
#include "runtime/ColorManager.h"

#include "runtime/Guid.h"
#include "runtime/OutOfMemory.h"

#include <cstdlib>
#include <cstring>

const SColorEntry BuiltinColorTable[] = {
    {{0xe8, 0x22, 0xd6, 0x9f, 0xd9, 0x44, 0x44, 0x04, 0xa2, 0x13, 0x51, 0xf6, 0xcc, 0xfa, 0x74, 0x1c},
     "Background Color",
     {0.0f, 0.0f, 0.0f, 1.0f}},
    {{0xe8, 0xc1, 0x03, 0x9f, 0xd9, 0x4a, 0x08, 0x04, 0xa2, 0xe3, 0x5c, 0xf6, 0x0c, 0xff, 0xa7, 0x1c},
     "Background Color",
     {0.2f, 0.2f, 0.2f, 1.0f}},
    {{0xe3, 0x15, 0xda, 0x40, 0xc9, 0xb1, 0x00, 0x8a, 0xa1, 0xd0, 0xa4, 0x55, 0x92, 0xd1, 0x85, 0x9b},
     "Background Color (Graph Controls)",
     {0.1175f, 0.1175f, 0.1175f, 1.0f}},
    {{0}, "", {0, 0, 0, 0}},
};

const u8 ZeroColorId[16] = {};
const float ZeroColor[4] = {0, 0, 0, 0};

ColorManager::~ColorManager() { free(entries); }

void ColorManager::LoadDefaults() {
    free(entries);
    entries = nullptr;
    u64 n = 0;
    while (BuiltinColorTable[n].name[0] != 0) ++n;
    // aligned_alloc memory is released with free, and the size is a multiple of the alignment: 3
    // entries of 160 bytes make 480.
    void* p = aligned_alloc(16, n * sizeof(SColorEntry));
    if (!p) BookkeepingAllocationFailed();
    memcpy(p, BuiltinColorTable, n * sizeof(SColorEntry));
    entries = static_cast<SColorEntry*>(p);
    count = n;
}

const float* ColorManager::GetColor(const u8 id[16]) const {
    for (u64 i = 0; i < count; ++i)
        if (GuidEquals(entries[i].id, id)) return entries[i].rgba;
    return ZeroColor;
}
