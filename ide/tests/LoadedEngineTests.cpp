// The engine library as the programs load it: every entry of every record through which a layer
// reaches the layers above it is filled once the library is loaded, with no program code run
// before the check, and the display entries once its display part is loaded as a run with windows
// loads it. Each build of the tree is loaded in a process of its own, once the way the launcher
// loads it and once the way the desktop program does; loaded headless, it maps no window system,
// OpenGL or toolkit library and its display entries keep their headless start values.
#include "EngineBinding.h"
#include "library/EngineHooks.h"

#include "platform/Module.h"
#include "platform/ProcessControl.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using HookTableFn = u32 (*)(const SEngineHookEntry** entries);
using LoadDisplayFn = bool (*)();

/// The layers that live in the display part, as the table names them.
bool FilledByDisplay(const SEngineHookEntry& e) {
    const std::string by = e.filledBy;
    return by == "NeuroDraw" || by == "visualisation" || by == "frontend";
}

/// The libraries of the window system, OpenGL and the toolkit that this process maps, one line each.
std::string WindowLibrariesMapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line, found;
    for (const char* name : {"libQt6", "libGL", "libX11", "libxcb", "libEGL", "libBrenmoor64Display"}) {
        maps.clear();
        maps.seekg(0);
        while (std::getline(maps, line))
            if (line.find(std::string("/") + name) != std::string::npos) {
                found += line.substr(line.rfind(' ') + 1) + "\n";
                break;
            }
    }
    return found;
}

/// The engine builds beside the test program's tree (build/lib).
std::vector<std::string> EngineBuilds() {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(ENGINE_FOLDER)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("libBrenmoor64", 0) == 0 && name.rfind("libBrenmoor64Display", 0) != 0 &&
            entry.path().extension() == ".so")
            files.push_back(name);
    }
    return files;
}

/// The loaded library's hook table: its entries in `entries`, or null without the table's export.
HookTableFn HookTableOf(void* module) {
    return module ? reinterpret_cast<HookTableFn>(platform::FindSymbol(module, "BrenmoorEngineHooks")) : nullptr;
}

/// Every entry of the loaded library's table that is empty, or that still holds its record's
/// start value where a layer above should have put its own; one line each.
std::string EmptyEntries(void* module) {
    auto table = HookTableOf(module);
    if (!table) return "the library exports no BrenmoorEngineHooks\n";
    const SEngineHookEntry* entries = nullptr;
    const u32 count = table(&entries);
    std::string empty;
    if (count == 0 || !entries) return "the table is empty\n";
    for (u32 i = 0; i < count; ++i) {
        const SEngineHookEntry& e = entries[i];
        if (!e.value || !e.installedAtLoad)
            empty += std::string(e.record) + "." + e.entry + " (" + e.filledBy + "): " +
                     (e.value ? "not installed" : "empty") + "\n";
    }
    return empty;
}

/// Loads `file` the launcher's way in a child process, and its display part as a run with windows
/// loads it; the status says whether the table is full.
void CheckAsTheLauncherLoads(const std::string& file) {
    std::string error;
    int errorNumber = 0;
    void* module = platform::LoadModuleBesideProgram(file, &error, &errorNumber);
    if (!module) {
        fprintf(stderr, "%s: %s\n", file.c_str(), error.c_str());
        std::exit(2);
    }
    auto loadDisplay = reinterpret_cast<LoadDisplayFn>(platform::FindSymbol(module, "BrenmoorLoadDisplay"));
    if (!loadDisplay || !loadDisplay()) {
        fprintf(stderr, "%s: the display part did not load\n", file.c_str());
        std::exit(3);
    }
    const std::string empty = EmptyEntries(module);
    fputs(empty.c_str(), stderr);
    std::exit(empty.empty() ? 0 : 1);
}

/// The same, the desktop program's way.
void CheckAsTheDesktopProgramLoads(const std::string& file) {
    const SEngineModule m = LoadEngineModule(file, ENGINE_FOLDER);
    if (!m.module || !m.createSimulation || !m.createVisualization) {
        fprintf(stderr, "%s: %s\n", file.c_str(), m.error.c_str());
        std::exit(2);
    }
    const std::string empty = EmptyEntries(m.module);
    fputs(empty.c_str(), stderr);
    std::exit(empty.empty() ? 0 : 1);
}

/// Runs `check` on every engine build of the tree, each in a child process that must end with 0
/// and print nothing.
void CheckEveryBuild(void (*check)(const std::string& file)) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<std::string> builds = EngineBuilds();
    ASSERT_FALSE(builds.empty());
    for (const std::string& file : builds) {
        SCOPED_TRACE(file);
        EXPECT_EXIT(check(file), ::testing::ExitedWithCode(0), "^$");
    }
}

TEST(LoadedEngine, EveryRecordIsCompleteAsTheLauncherLoadsIt) {
    CheckEveryBuild(CheckAsTheLauncherLoads);
}

/// Loads `file` as a headless run does (no display part): every entry that is not the display
/// part's is installed, the display entries hold their start values, and nothing of the window
/// system, OpenGL or the toolkit is mapped.
void CheckHeadlessLoad(const std::string& file) {
    std::string error;
    int errorNumber = 0;
    void* module = platform::LoadModuleBesideProgram(file, &error, &errorNumber);
    auto table = HookTableOf(module);
    if (!table) {
        fprintf(stderr, "%s: %s\n", file.c_str(), module ? "no BrenmoorEngineHooks" : error.c_str());
        std::exit(2);
    }
    const SEngineHookEntry* entries = nullptr;
    const u32 count = table(&entries);
    std::string wrong;
    u32 display = 0;
    for (u32 i = 0; i < count; ++i) {
        const SEngineHookEntry& e = entries[i];
        const std::string name = std::string(e.record) + "." + e.entry + " (" + e.filledBy + ")";
        if (!e.value) wrong += name + ": empty\n";
        if (FilledByDisplay(e)) {
            ++display;
            if (e.installedAtLoad) wrong += name + ": installed without the display part\n";
        } else if (!e.installedAtLoad) {
            wrong += name + ": not installed\n";
        }
        if (std::string(e.record) == "GlDispatch") wrong += name + ": the display part's record is listed\n";
    }
    if (display == 0) wrong += "no display entry in the table\n";
    wrong += WindowLibrariesMapped();
    fputs(wrong.c_str(), stderr);
    std::exit(wrong.empty() ? 0 : 1);
}

TEST(LoadedEngine, AHeadlessLoadLeavesTheWindowsOut) {
    CheckEveryBuild(CheckHeadlessLoad);
}

TEST(LoadedEngine, EveryRecordIsCompleteAsTheDesktopProgramLoadsIt) {
    CheckEveryBuild(CheckAsTheDesktopProgramLoads);
}

/// In a child process: the table names the records of every boundary with the layers that fill
/// them (a record that lost its place in the table would go unchecked).
void CheckTheTableNamesEveryBoundary() {
    std::string error;
    int errorNumber = 0;
    void* module = platform::LoadModuleBesideProgram("libBrenmoor64.so", &error, &errorNumber);
    auto table = HookTableOf(module);
    const SEngineHookEntry* entries = nullptr;
    const u32 count = table ? table(&entries) : 0;
    struct SWanted {
        const char* record;
        const char* entry;
        const char* by;
        bool found;
    } wanted[] = {
        {"log reporter", "fatalMessage", nullptr, false},
        {"computeHooks", "sensoryStimulus", "circuit", false},
        {"computeHooks", "stopProcedure", "control", false},
        {"computeHooks", "retinaBarrier", "control", false},
        {"networkView", "getMapCell", "circuit", false},
        {"frontEndHost", "processKeyCommands", "console", false},
        {"frontEndHost", "runVisualisationWindow", "visualisation", false},
        {"frontEndHost", "shaderUniformsChanged", "visualisation", false},
        {"frontEndHost", "createLgnInputView", "NeuroDraw", false},
        {"frontEndHost", "buildColourTables", "visualisation", false},
        {"frontEndHost", "messageBox", nullptr, false},
    };
    for (u32 i = 0; i < count; ++i)
        for (SWanted& w : wanted)
            if (std::string(entries[i].record) == w.record && std::string(entries[i].entry) == w.entry &&
                (!w.by || std::string(entries[i].filledBy) == w.by))
                w.found = true;
    bool all = count > 0;
    for (const SWanted& w : wanted) {
        if (!w.found) fprintf(stderr, "missing %s.%s\n", w.record, w.entry);
        all &= w.found;
    }
    std::exit(all ? 0 : 1);
}

TEST(LoadedEngine, TheTableNamesTheRecordsOfEveryBoundary) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(CheckTheTableNamesEveryBoundary(), ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
