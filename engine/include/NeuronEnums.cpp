/*
 * Holds the constant word tables and the linear scans that turn configuration words into one-byte
 * codes and back. Both directions walk a table row by row until the row coded 255, so a table
 * without that closing row would be read past its end. Nothing here is modified at run time, and
 * names handed out point into these tables.
 */
#include "NeuronEnums.h"

// Row order is part of the contract: FindEnumCode takes the last match, FindEnumName the first.
const EnumNameEntry NeuronCategoryTable[] = {
    {CategoryCorticalBasket, "bnf_cortical_basket"},
    {CategoryCorticalNonBasket, "bnf_cortical_nonbasket"},
    {CategoryCorticalNonBasketLts, "bnf_cortical_nonbasket_lts"},
    {CategoryCorticalPyramidal, "bnf_cortical_pyramidal"},
    {CategoryCorticalSpinyStellate, "bnf_cortical_spinystellate"},
    {CategoryCorticalPyramidalSup, "bnf_cortical_pyramidal_sup"},
    {CategoryCorticalPyramidalIb, "bnf_cortical_pyramidal_ib"},
    {CategoryHippocampalPyramidal, "bnf_hippocampal_pyramidal"},
    {CategoryThalamicReticular, "bnf_tha_rtn"},
    {CategoryThalamicInterneuron, "bnf_tha_ti"},
    {CategoryThalamicRelay, "bnf_tha_tc"},
    {CategoryBrainstemPpt, "bnf_bs_ppt"},
    {kEnumUnknown, ""},
};

const EnumNameEntry ExTypeTable[] = {
    {ExTypeInhibitory, "inhibitory"},
    {ExTypeExcitatory, "excitatory"},
    {kEnumUnknown, ""},
};

const EnumNameEntry MembraneModelTable[] = {
    {ModelIzhikevich, "izhikevich"},
    {ModelAdex, "adex"},
    {ModelQuartic, "quartic"},
    {kEnumUnknown, ""},
};

const EnumNameEntry HomeRegionTable[] = {
    {HomeCortex, "cortex"},
    {HomeThalamus, "thalamus"},
    {HomeRtn, "rtn"},
    {HomeBrainstem, "brainstem"},
    {kEnumUnknown, ""},
};

const EnumNameEntry ProjectionTargetTable[] = {
    {TargetCortex, "cortex"},
    {TargetThalamus, "thalamus"},
    {TargetLocal, "local"},
    {kEnumUnknown, ""},
};

const EnumNameEntry HemisphereTable[] = {
    {HemiIpsilateral, "ipsilateral"},
    {HemiContralateral, "contralateral"},
    {kEnumUnknown, ""},
};

// Codes are not row positions: "ddendrite" sits in the third row but has code 3, so lookups
// compare the code field instead of indexing.
const EnumNameEntry TargetCompartmentTable[] = {
    {CompartmentSoma, "soma"},
    {CompartmentProximalDendrite, "pdendrite"},
    {CompartmentDistalDendrite, "ddendrite"},
    {kEnumUnknown, ""},
};

// The row (2, "") makes an empty FillStrategy text mean "nofill", as a missing element does.
const EnumNameEntry FillStrategyTable[] = {
    {FillRescale, "rescale"},
    {FillRandom, "randomfill"},
    {FillNone, "nofill"},
    {FillNone, ""},
    {kEnumUnknown, ""},
};

namespace {

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Whole-string compare of the lower-cased text with a table word, without copying the text.
bool MatchesLowered(const char* text, const char* word) {
    size_t i = 0;
    for (; i < sizeof(EnumNameEntry::name); ++i) {
        const char t = AsciiLower(text[i]);
        // Only the text is lowered, so a table word with a capital could never match. Testing for
        // a difference before the terminator rejects prefixes both ways: "adexx" fails against
        // "adex" at index 4, 'x' against NUL, and the text is not read beyond its own NUL.
        if (t != word[i]) return false;
        if (t == '\0') return true;
    }
    return false;  // longer than any word
}

}  // namespace

u8 FindEnumCode(const char* text, const EnumNameEntry* table) {
    if (!text || !table) return kEnumUnknown;
    u8 code = kEnumUnknown;
    // The closing row ends the loop before its empty word is compared, so empty text gets a code
    // only from an explicit row such as (2, "").
    for (const EnumNameEntry* row = table; row->code != kEnumUnknown; ++row) {
        if (MatchesLowered(text, row->name)) code = row->code;
    }
    return code;
}

bool FindEnumCode(const char* text, const EnumNameEntry* table, u8* out) {
    if (!text) return false;
    // A null table arrives here as 255, so unlike null text it does overwrite the output.
    const u8 code = FindEnumCode(text, table);
    if (out) *out = code;
    return code != kEnumUnknown;
}

bool FindEnumName(u8 code, const EnumNameEntry* table, const char** out) {
    if (code == kEnumUnknown || !table) return false;
    for (const EnumNameEntry* row = table; row->code != kEnumUnknown; ++row) {
        // Stopping at the first hit makes code 2 in FillStrategyTable give "nofill" and not the
        // empty word below it.
        if (row->code == code) {
            if (out) *out = row->name;
            return true;
        }
    }
    return false;
}
