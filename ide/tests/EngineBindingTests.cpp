// The desktop column of the build table, the override file as an outside writer makes it, and
// the choice between them.
#include "EngineBinding.h"
#include "IdeTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <vector>

namespace {

// Checks how the program picks an engine build and binds to it. A processor level gives a default
// build, a word read from an override file can force another one the processor is able to run, and
// the resulting file name is loaded from a given folder. The choice is tested as plain values; the
// file reader and the loader work on temporary folders that each test makes for itself.
TEST(DesktopBuildTable, LevelsPickTheDesktopColumn) {
    struct Row {
        u32 level;
        const char* file;
    };
    // The desktop program never picks the AVX2 or AVX-512 builds.
    const Row rows[] = {{5, "libBrenmoor64.so"},       {6, "libBrenmoor64.so"},       {8, "libBrenmoor64_SSE4.so"},
                        {9, "libBrenmoor64_SSE4.so"},  {10, "libBrenmoor64_SSE4.so"}, {11, "libBrenmoor64_SSE4.so"},
                        {12, "libBrenmoor64_AVX.so"},  {13, "libBrenmoor64_AVX.so"},  {14, "libBrenmoor64_AVX.so"},
                        {15, "libBrenmoor64_AVX.so"},  {16, "libBrenmoor64_AVX.so"}};
    for (const Row& r : rows) {
        EXPECT_STREQ(DesktopBuildFileName(DesktopBuildForLevel(r.level)), r.file) << "level " << r.level;
        // Without an override the full choice must agree with the plain lookup by level, with
        // neither flag set.
        const SDesktopBuildChoice c = ChooseDesktopBuild(r.level, false, 0);
        EXPECT_STREQ(DesktopBuildFileName(c.build), r.file);
        EXPECT_FALSE(c.forced);
        EXPECT_FALSE(c.refused);
    }
}

// Writes the bytes to a real file and reads them back through a FILE pointer. Both sides use
// binary mode so that no byte is translated, and the temporary stream has closed the file before
// it is opened for reading.
u32 WordOfFile(const std::vector<unsigned char>& bytes) {
    STempFolder folder("override");
    const std::string path = folder.Path("tallowin.debug");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    FILE* f = fopen(path.c_str(), "rb");
    const u32 word = ReadDesktopBuildOverride(f);
    fclose(f);
    return word;
}

TEST(DesktopBuildOverride, FileWordIsLittleEndianWithMissingHighBytesZero) {
    EXPECT_EQ(WordOfFile({}), 0u);
    EXPECT_EQ(WordOfFile({0x33}), 0x33u);
    EXPECT_EQ(WordOfFile({0x33, 0x33}), 0x3333u);
    EXPECT_EQ(WordOfFile({0x33, 0x33, 0x33}), 0x333333u);
    EXPECT_EQ(WordOfFile({0x33, 0x33, 0x33, 0x33}), 0x33333333u);
    // The first byte is the lowest, so 01 02 03 04 gives 0x04030201; the fifth byte is not read
    // into the word.
    EXPECT_EQ(WordOfFile({0x01, 0x02, 0x03, 0x04, 0x05}), 0x04030201u);
    // No file gives the same 0 as an empty one, and 0 forces nothing.
    EXPECT_EQ(ReadDesktopBuildOverride(nullptr), 0u);
}

// Only a full word forces a build: 0x33333333 asks for AVX, while 0x333333, which a file of three
// bytes would give, and a bare 3 leave the table's choice alone. At level 8 the AVX word is
// refused, so the file stays SSE4 with refused set and forced clear. The two flags are never set
// together in these rows.
TEST(DesktopBuildOverride, ForcedBuildsAndRefusals) {
    struct Row {
        u32 level;
        u32 word;
        const char* file;
        bool forced;
        bool refused;
    };
    const Row rows[] = {
        {13, 0x33333333u, "libBrenmoor64_AVX.so", true, false},
        {16, 0x22222222u, "libBrenmoor64_SSE4.so", true, false},
        {12, 0x11111111u, "libBrenmoor64.so", true, false},
        {8, 0x22222222u, "libBrenmoor64_SSE4.so", true, false},
        // A build the processor cannot run is refused: the table's choice stays.
        {8, 0x33333333u, "libBrenmoor64_SSE4.so", false, true},
        {11, 0x33333333u, "libBrenmoor64_SSE4.so", false, true},
        {5, 0x22222222u, "libBrenmoor64.so", false, true},
        // Any other word changes nothing.
        {12, 0x333333u, "libBrenmoor64_AVX.so", false, false},
        {12, 0u, "libBrenmoor64_AVX.so", false, false},
        {9, 0x44444444u, "libBrenmoor64_SSE4.so", false, false},
        {9, 3u, "libBrenmoor64_SSE4.so", false, false},
    };
    for (const Row& r : rows) {
        const SDesktopBuildChoice c = ChooseDesktopBuild(r.level, true, r.word);
        EXPECT_STREQ(DesktopBuildFileName(c.build), r.file) << "level " << r.level << " word " << std::hex << r.word;
        EXPECT_EQ(c.forced, r.forced) << r.level;
        EXPECT_EQ(c.refused, r.refused) << r.level;
    }
    // refusedBuild names the build that was asked for, not the one that is used instead.
    EXPECT_EQ(ChooseDesktopBuild(8, true, 0x33333333u).refusedBuild, DesktopBuildAvx);
}

TEST(EngineModule, LoadsByAbsolutePathOnly) {
    // A folder without the build loads nothing, even when a file of that name lies in the
    // current directory.
    SEngineFolder empty;
    STempFolder current("current");
    // The link carries exactly the wanted name, so a loader that looked in the current directory
    // would find a working engine and the checks below would fail.
    std::filesystem::create_symlink(IDE_FAKE_ENGINE, current.dir / "libBrenmoor64.so");
    const auto saved = std::filesystem::current_path();
    std::filesystem::current_path(current.dir);
    const SEngineModule none = LoadEngineModule("libBrenmoor64.so", empty.dir.string());
    // Restored before the checks and before the temporary folder is removed, so that the process
    // does not stay in a deleted directory.
    std::filesystem::current_path(saved);
    EXPECT_EQ(none.module, nullptr);
    EXPECT_FALSE(none.error.empty());
    EXPECT_EQ(none.createSimulation, nullptr);

    SEngineFolder fake(IDE_FAKE_ENGINE);
    const SEngineModule found = LoadEngineModule("libBrenmoor64_SSE4.so", fake.dir.string());
    ASSERT_NE(found.module, nullptr);
    EXPECT_NE(found.createSimulation, nullptr);
    EXPECT_NE(found.createVisualization, nullptr);
    EXPECT_TRUE(found.readers.Complete());

    SEngineFolder novis(IDE_FAKE_ENGINE_NOVIS);
    // A missing CreateVisualization does not make the load fail: the module and the other entry
    // are set and this pointer stays null, so callers have to test it separately.
    const SEngineModule partial = LoadEngineModule("libBrenmoor64.so", novis.dir.string());
    ASSERT_NE(partial.module, nullptr);
    EXPECT_NE(partial.createSimulation, nullptr);
    EXPECT_EQ(partial.createVisualization, nullptr);
}

}  // namespace
