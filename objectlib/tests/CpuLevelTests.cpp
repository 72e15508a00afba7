/*
 * Checks the rule that turns CPU feature bits into a level, from two sides. A table of hand-built
 * bit sets goes through ComputeCpuLevel directly and, by way of SetCpuIdOverride, through the
 * cached GetCpuLevel. The last test works out the running machine's level from the flag words of
 * /proc/cpuinfo and compares it with both functions. The override is state shared between tests,
 * so it is cleared with a null pointer after each table case and again before the machine is
 * asked.
 */
#include "varnel/CpuLevel.h"

#include "platform/CpuId.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

// Feature bits by name, as the level rule reads them.
constexpr u32 SSE3 = 1u << 0, PCLMUL = 1u << 1, SSSE3 = 1u << 9, FMA = 1u << 12, SSE41 = 1u << 19,
              SSE42 = 1u << 20, POPCNT = 1u << 23, AES = 1u << 25, OSXSAVE = 1u << 27, AVX = 1u << 28,
              F16C = 1u << 29;
// These bits belong to the second word of CpuIdBits, so their values may repeat those of the first
// word.
constexpr u32 BMI1 = 1u << 3, AVX2 = 1u << 5, BMI2 = 1u << 8, AVX512F = 1u << 16, AVX512DQ = 1u << 17,
              AVX512BW = 1u << 30, AVX512VL = 1u << 31;
// Same value as AVX2, but read from the third word; swapping the two words in a case would go
// unnoticed by the compiler.
constexpr u32 LZCNT = 1u << 5;

constexpr u32 kToSse42 = SSE3 | SSSE3 | SSE41 | POPCNT | SSE42;
// OSXSAVE is part of the set because AVX does not count without it: the case AvxWithoutOsxsave
// stays at 10.
constexpr u32 kToAes = kToSse42 | OSXSAVE | AVX | PCLMUL | AES;
constexpr u32 kLevel14Ecx = kToAes | FMA | F16C;

// The braces of `bits` fill, in order, the word from SSE3 to F16C, the word from BMI1 to AVX512VL,
// the word with LZCNT, and the mask of register state the system saves. With AVX and OSXSAVE
// present, a mask of 0x7 reaches level 11, while 0x1 and 0x5 stay at 10.
struct LevelCase {
    const char* name;
    platform::CpuIdBits bits;
    u32 level;
};

// GoogleTest finds this by argument type and prints the case's name in place of a dump of its
// bytes.
void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class CpuLevelTable : public ::testing::TestWithParam<LevelCase> {};

TEST_P(CpuLevelTable, Computes) {
    EXPECT_EQ(ComputeCpuLevel(GetParam().bits), GetParam().level);

    // The cached entry point agrees when the same bits are injected.
    SetCpuIdOverride(&GetParam().bits);
    EXPECT_EQ(GetCpuLevel(), GetParam().level);
    SetCpuIdOverride(nullptr);
}

// Levels are climbed in order, so a gap hides everything above it: Sse41NoPopcnt has SSE42 yet
// stays at 8, and Avx512WithoutAvx2 falls back to 12.
INSTANTIATE_TEST_SUITE_P(
    Table, CpuLevelTable,
    ::testing::Values(
        LevelCase{"Baseline", {0, 0, 0, 0}, 4}, LevelCase{"Sse3", {SSE3, 0, 0, 0}, 5},
        LevelCase{"Ssse3", {SSE3 | SSSE3, 0, 0, 0}, 6},
        LevelCase{"Sse41NoPopcnt", {SSE3 | SSSE3 | SSE41 | SSE42, 0, 0, 0}, 8},
        LevelCase{"Popcnt", {SSE3 | SSSE3 | SSE41 | POPCNT, 0, 0, 0}, 9},
        LevelCase{"Sse42", {kToSse42, 0, 0, 0}, 10},
        LevelCase{"AvxWithoutOsSave", {kToSse42 | AVX | OSXSAVE, 0, 0, 0x1}, 10},
        LevelCase{"AvxWithoutOsxsave", {kToSse42 | AVX, 0, 0, 0x7}, 10},
        LevelCase{"AvxOnlyYmmSaved", {kToSse42 | AVX | OSXSAVE, 0, 0, 0x5}, 10},
        LevelCase{"Avx", {kToSse42 | AVX | OSXSAVE, 0, 0, 0x7}, 11},
        LevelCase{"AvxAesWithoutPclmul", {kToSse42 | AVX | OSXSAVE | AES, AVX2, 0, 0x7}, 11},
        LevelCase{"Aes", {kToAes, 0, 0, 0x7}, 12},
        LevelCase{"Avx2WithoutFma", {kToAes | F16C, AVX2 | BMI1 | BMI2, LZCNT, 0x7}, 13},
        LevelCase{"Avx2WithoutLzcnt", {kLevel14Ecx, AVX2 | BMI1 | BMI2, 0, 0x7}, 13},
        LevelCase{"Fma", {kLevel14Ecx, AVX2 | BMI1 | BMI2, LZCNT, 0x7}, 14},
        LevelCase{"Avx512F", {kLevel14Ecx, AVX2 | BMI1 | BMI2 | AVX512F | AVX512DQ, LZCNT, 0xE7}, 15},
        LevelCase{"Avx512All",
                  {kLevel14Ecx, AVX2 | BMI1 | BMI2 | AVX512F | AVX512DQ | AVX512BW | AVX512VL, LZCNT, 0xE7}, 16},
        LevelCase{"Avx512WithoutAvx2", {kLevel14Ecx, BMI1 | BMI2 | AVX512F | AVX512DQ | AVX512BW | AVX512VL, LZCNT, 0xE7},
                  12}),
    [](const auto& info) { return std::string(info.param.name); });

// The same rule applied to the flag words of /proc/cpuinfo.
u32 LevelFromCpuinfo(const std::set<std::string>& f) {
    auto has = [&](std::initializer_list<const char*> names) {
        for (auto* n : names)
            if (!f.count(n)) return false;
        return true;
    };
    // Runs parallel to `levels` below: step i must be met to reach levels[i], so a new step needs
    // an entry at the same place in both.
    const std::initializer_list<std::initializer_list<const char*>> steps = {
        {"pni"}, {"ssse3"}, {"sse4_1"}, {"popcnt"}, {"sse4_2"}, {"avx"}, {"pclmulqdq", "aes"}, {"avx2"},
        {"fma", "f16c", "bmi1", "bmi2", "abm"}, {"avx512f"}, {"avx512dq", "avx512bw", "avx512vl"}};
    const u32 levels[] = {5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    u32 level = 4;
    int i = 0;
    for (auto& step : steps) {
        // The first unmet step ends the climb. With pni, ssse3, sse4_1 and sse4_2 but no popcnt,
        // three steps pass and the result is 8.
        if (!has(step)) break;
        level = levels[i++];
    }
    return level;
}

TEST(CpuLevel, ThisMachineAgreesWithCpuinfo) {
    std::ifstream in("/proc/cpuinfo");
    ASSERT_TRUE(in.good());
    std::string line;
    std::set<std::string> flags;
    while (std::getline(in, line)) {
        // Only the first line that starts with "flags" is read, which describes one processor; the
        // words after its colon become the set.
        if (line.rfind("flags", 0) == 0) {
            std::istringstream words(line.substr(line.find(':') + 1));
            std::string w;
            while (words >> w) flags.insert(w);
            break;
        }
    }
    ASSERT_FALSE(flags.empty());
    SetCpuIdOverride(nullptr);
    EXPECT_EQ(GetCpuLevel(), LevelFromCpuinfo(flags));
    EXPECT_EQ(GetCpuLevel(), ComputeCpuLevel(platform::ReadCpuIdBits()));
}

}  // namespace
