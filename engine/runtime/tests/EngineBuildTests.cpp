// Every engine build in build/lib reports its own instruction-set level and a 64-bit word size,
// and runs its process set-up once however often it is loaded.
#include "runtime/EngineBuild.h"

#include "varnel/CpuLevel.h"

#include "platform/Module.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct SLevel {
    const char* name;
    const char* suffix;
};
const SLevel kLevels[] = {{"PLAIN", ""}, {"SSE4", "_SSE4"}, {"AVX", "_AVX"}, {"AVX2", "_AVX2"}, {"AVX512", "_AVX512"}};

bool Built(const char* level) {
    std::stringstream list(BRENMOOR_LEVELS_BUILT);
    std::string item;
    while (std::getline(list, item, ','))
        if (item == level) return true;
    return false;
}

SEngineBuildInfo InfoOf(void* module) {
    SEngineBuildInfo info{};
    auto query = reinterpret_cast<SVarnelStatus (*)(SEngineBuildInfo*)>(platform::FindSymbol(module, "GetEngineBuildInfo"));
    EXPECT_NE(query, nullptr) << platform::ModuleError();
    if (query) {
        EXPECT_EQ(query(&info), StatusOk);
    }
    return info;
}

TEST(EngineBuilds, EachReportsItsOwnLevel) {
    int loaded = 0;
    std::vector<void*> modules;
    for (const SLevel& level : kLevels) {
        SCOPED_TRACE(level.name);
        const std::string path = std::string(BRENMOOR_BINARY_DIR) + "/lib/libBrenmoor64" + level.suffix + ".so";
        const bool exists = std::filesystem::exists(path);
        if (Built(level.name)) {
            EXPECT_TRUE(exists) << path;
        }
        if (!exists) continue;
        if (GetCpuLevel() < RequiredCpuLevel(level.name)) {
            // This processor cannot run the build: loading it could fault on its first instruction.
            std::printf("skipping %s: processor level %u is below %u\n", level.name, GetCpuLevel(),
                        RequiredCpuLevel(level.name));
            continue;
        }
        void* module = platform::LoadModule(path);
        ASSERT_NE(module, nullptr) << platform::ModuleError();
        modules.push_back(module);
        SEngineBuildInfo info = InfoOf(module);
        EXPECT_STREQ(info.isaName, level.name);
        EXPECT_EQ(info.wordBits, 64u);
        EXPECT_EQ(info.requiredCpuLevel, RequiredCpuLevel(level.name));
        EXPECT_EQ(info.processSetupRuns, 1u);

        // Loading the same build again gives the same module; its set-up does not run again.
        void* again = platform::LoadModule(path);
        EXPECT_EQ(again, module);
        EXPECT_EQ(InfoOf(again).processSetupRuns, 1u);
        ++loaded;
    }
    EXPECT_GE(loaded, 1);
    // Every build loaded so far still counts one set-up: loading another build repeated nothing in it.
    for (void* module : modules) EXPECT_EQ(InfoOf(module).processSetupRuns, 1u);
}

TEST(EngineBuilds, LinkedEngineIsThePlainBuild) {
    SEngineBuildInfo info{};
    ASSERT_EQ(GetEngineBuildInfo(&info), StatusOk);
    EXPECT_STREQ(info.isaName, "PLAIN");
    EXPECT_EQ(info.wordBits, 64u);
    struct Case {
        const char* name;
        u32 level;
    };
    const Case cases[] = {{"PLAIN", 5}, {"SSE4", 10}, {"AVX", 11}, {"AVX2", 14}, {"AVX512", 16}, {"MMX", 0}, {nullptr, 0}};
    for (const Case& c : cases) EXPECT_EQ(RequiredCpuLevel(c.name), c.level) << (c.name ? c.name : "null");
}

}  // namespace
