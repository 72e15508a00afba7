/*
 * Checks the lookups between words and byte codes in the neuron enum tables, in both directions. A
 * table is an array of rows with a code and a name, ended by a row with code 255, which is also
 * the answer for a word that is not found. Searched text is lower-cased and must match a whole
 * stored word, so the tables themselves have to be in lower case. Where rows share a code, the
 * first one gives the name, which makes row order part of the contract.
 */
#include "NeuronEnums.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct NamedTable {
    const char* name;
    const EnumNameEntry* table;
};

// The round trip test covers just the tables listed here, so a new enum table has to be added to
// be checked. The names serve only to label failures.
const NamedTable kTables[] = {
    {"NeuronCategory", NeuronCategoryTable},       {"ExType", ExTypeTable},
    {"MembraneModel", MembraneModelTable},         {"HomeRegion", HomeRegionTable},
    {"ProjectionTarget", ProjectionTargetTable},   {"Hemisphere", HemisphereTable},
    {"TargetCompartment", TargetCompartmentTable}, {"FillStrategy", FillStrategyTable},
};

struct CodeCase {
    const EnumNameEntry* table;
    const char* text;
    u8 code;
};

TEST(NeuronEnums, FindEnumCodeLowerCasesAndComparesWholeWords) {
    const std::string longText(300, 'a');
    // Code 0 is a real value, for example "inhibitory", so a missing word is answered with 255 and
    // not with 0. Empty text is missing too, except in the fill strategy table, which has a row
    // for it. Null text and text far longer than the table words must also give 255.
    const CodeCase cases[] = {
        {ExTypeTable, "Excitatory", 1},
        {ExTypeTable, "EXCITATORY", 1},
        {ExTypeTable, "excitatory", 1},
        {ExTypeTable, "inhibitory", 0},
        {ExTypeTable, "excitatory ", 255},  // blanks are part of the word
        {ExTypeTable, " excitatory", 255},
        {ExTypeTable, "excit", 255},
        {ExTypeTable, "excitatoryx", 255},
        {MembraneModelTable, "AdEx", 1},
        {MembraneModelTable, "Quartic", 2},
        {MembraneModelTable, "izhikevich", 0},
        {NeuronCategoryTable, "BNF_THA_TC", 40},
        {NeuronCategoryTable, "bnf_hippocampal_pyramidal", 48},
        {NeuronCategoryTable, "bnf_cortical_nonbasket_lts", 2},
        {NeuronCategoryTable, "bnf_cortical_pyramidal_ib", 19},
        {NeuronCategoryTable, "bnf_bs_ppt", 64},
        {NeuronCategoryTable, "bnf_cortical_chandelier", 255},
        {HomeRegionTable, "Brainstem", 3},
        {HomeRegionTable, "RTN", 2},
        {ProjectionTargetTable, "Local", 254},
        {ProjectionTargetTable, "rtn", 255},
        {HemisphereTable, "Contralateral", 1},
        {TargetCompartmentTable, "ddendrite", 3},
        {TargetCompartmentTable, "dendrite", 255},
        {FillStrategyTable, "RandomFill", 1},
        {FillStrategyTable, "nofill", 2},
        {FillStrategyTable, "", 2},  // the extra row (2, "")
        {ExTypeTable, "", 255},
        {NeuronCategoryTable, "", 255},
        {HomeRegionTable, "", 255},
        {TargetCompartmentTable, "", 255},
        {ExTypeTable, longText.c_str(), 255},
        {ExTypeTable, nullptr, 255},
    };
    for (const CodeCase& c : cases) {
        EXPECT_EQ(FindEnumCode(c.text, c.table), c.code) << (c.text ? c.text : "(null)");
    }
}

TEST(NeuronEnums, EveryWordRoundTrips) {
    for (const NamedTable& t : kTables) {
        int rows = 0;
        // The row with code 255 ends the table and is not an entry, so the loop stops before it.
        for (const EnumNameEntry* row = t.table; row->code != 255; ++row, ++rows) {
            const char* word = nullptr;
            ASSERT_TRUE(FindEnumName(row->code, t.table, &word)) << t.name;
            // The first row of a code gives its word, and it is the table's own storage.
            if (row->name[0] != '\0') {
                EXPECT_EQ(FindEnumCode(row->name, t.table), row->code) << t.name << " " << row->name;
                // Only the first row of a run with equal codes is compared, since later ones are
                // aliases that the name lookup does not return. Testing for the first row of the
                // table beforehand keeps row[-1] inside the array.
                if (row == t.table || row[-1].code != row->code) {
                    // Both sides are `const char*`, so this compares addresses and not text: the
                    // lookup must hand out the table's own string, not a copy.
                    EXPECT_EQ(word, row->name) << t.name;
                }
            }
            // A capital letter in a stored word would make its row unreachable, because the text
            // searched for is lower-cased first.
            for (const char* p = row->name; *p; ++p) EXPECT_FALSE(*p >= 'A' && *p <= 'Z') << row->name;
        }
        // Without this, a table holding nothing but its end row would pass with no word checked.
        EXPECT_GT(rows, 1) << t.name;
    }
}

TEST(NeuronEnums, TablesKeepTheirStoredOrder) {
    // The codes are not in ascending order: 48 stands before 33. Code that searches these tables
    // must walk them to the end row and cannot rely on sorting.
    const u8 categories[] = {0, 1, 2, 16, 17, 18, 19, 48, 33, 34, 40, 64, 255};
    for (size_t i = 0; i < sizeof categories; ++i) EXPECT_EQ(NeuronCategoryTable[i].code, categories[i]) << i;
    EXPECT_STREQ(NeuronCategoryTable[12].name, "");
    const u8 fills[] = {0, 1, 2, 2, 255};
    for (size_t i = 0; i < sizeof fills; ++i) EXPECT_EQ(FillStrategyTable[i].code, fills[i]) << i;
    EXPECT_STREQ(FillStrategyTable[3].name, "");
    // Every category up to the last interneuron code is inhibitory, and only those.
    for (const EnumNameEntry* row = NeuronCategoryTable; row->code != 255; ++row) {
        // The search is for a part of the name, so "bnf_cortical_nonbasket_lts" counts as well as
        // the basket types.
        const bool interneuron = std::string(row->name).find("basket") != std::string::npos;
        EXPECT_EQ(row->code <= kLastInhibitoryCategory, interneuron) << row->name;
    }
}

TEST(NeuronEnums, FindEnumNameTakesTheFirstRowAndRefuses255) {
    const char* word = nullptr;
    ASSERT_TRUE(FindEnumName(2, FillStrategyTable, &word));
    EXPECT_STREQ(word, "nofill");
    // The marker text shows that a failed lookup leaves the caller's pointer as it was.
    word = "unchanged";
    EXPECT_FALSE(FindEnumName(2, TargetCompartmentTable, &word));
    EXPECT_STREQ(word, "unchanged");
    // 255 is refused before the table is looked at.
    EXPECT_FALSE(FindEnumName(255, nullptr, &word));
    EXPECT_FALSE(FindEnumName(255, FillStrategyTable, &word));
    EXPECT_FALSE(FindEnumName(40, ExTypeTable, &word));
    ASSERT_TRUE(FindEnumName(254, ProjectionTargetTable, &word));
    EXPECT_STREQ(word, "local");
}

TEST(NeuronEnums, CheckedLookupReportsUnknownWords) {
    // 77 is a marker that tells the two failures apart: null text leaves the output alone, while
    // an unknown word overwrites it with 255. Both return false, so the output is meaningful only
    // if text was given.
    u8 out = 77;
    EXPECT_FALSE(FindEnumCode(nullptr, HomeRegionTable, &out));
    EXPECT_EQ(out, 77);  // nothing written for a missing text
    EXPECT_FALSE(FindEnumCode("cerebellum", HomeRegionTable, &out));
    EXPECT_EQ(out, 255);
    EXPECT_TRUE(FindEnumCode("Thalamus", HomeRegionTable, &out));
    EXPECT_EQ(out, HomeThalamus);
    EXPECT_TRUE(FindEnumCode("", FillStrategyTable, &out));
    EXPECT_EQ(out, FillNone);
}

}  // namespace
