/*
 * Decides which engine library suits the processor and binds its entries at run time. The
 * instruction-set level gives a default build, an override word may lower it but not raise it, and
 * the build's number selects the file name. Loading then returns a module whose function pointers
 * are looked up by name.
 */
#include "EngineBinding.h"

#include "platform/Module.h"
#include "platform/ProcessControl.h"

namespace {

// Indexed by the build's number, so the order must follow the DesktopBuild values; a number above
// the AVX build falls back to the first name.
constexpr const char* kFileNames[] = {"libBrenmoor64.so", "libBrenmoor64_SSE4.so", "libBrenmoor64_AVX.so"};

template <class Fn>
Fn Find(void* module, const char* name) {
    return reinterpret_cast<Fn>(platform::FindSymbol(module, name));
}

}  // namespace

const char* DesktopBuildFileName(DesktopBuild build) { return kFileNames[build <= DesktopBuildAvx ? u32(build) : 0u]; }

// The level is matched against the highest threshold first: 12 and up gives AVX, 9 gives SSE4, 7
// gives SSE3.
DesktopBuild DesktopBuildForLevel(u32 level) {
    if (level >= 12) return DesktopBuildAvx;
    if (level >= 8) return DesktopBuildSse4;
    return DesktopBuildSse3;
}

u32 ReadDesktopBuildOverride(FILE* file) {
    if (!file) return 0;
    unsigned char bytes[4] = {0, 0, 0, 0};
    const size_t n = fread(bytes, 1, sizeof bytes, file);
    u32 word = 0;
    // The first byte is the lowest. A short file leaves the upper bytes zero: two bytes of 0x22
    // give 0x2222, which matches no override.
    for (size_t i = 0; i < n; ++i) word |= u32(bytes[i]) << (8 * i);
    return word;
}

bool DesktopBuildOverrideOf(u32 word, DesktopBuild* build) {
    switch (word) {
        case 0x11111111u: *build = DesktopBuildSse3; return true;
        case 0x22222222u: *build = DesktopBuildSse4; return true;
        case 0x33333333u: *build = DesktopBuildAvx; return true;
        default: return false;
    }
}

SDesktopBuildChoice ChooseDesktopBuild(u32 level, bool overrideGiven, u32 overrideWord) {
    SDesktopBuildChoice choice;
    choice.build = DesktopBuildForLevel(level);
    DesktopBuild forced;
    if (!overrideGiven || !DesktopBuildOverrideOf(overrideWord, &forced)) return choice;
    // At level 8 the default is SSE4: the word 0x33333333 is refused and SSE4 stays, while
    // 0x11111111 forces SSE3. Forcing the default build itself also counts as forced.
    if (forced > choice.build) {
        choice.refused = true;
        choice.refusedBuild = forced;
    } else {
        choice.build = forced;
        choice.forced = true;
    }
    return choice;
}

SEngineModule LoadEngineModule(const std::string& file, const std::string& folder) {
    SEngineModule m;
    if (folder.empty()) {
        int errorNumber = 0;
        m.module = platform::LoadModuleBesideProgram(file, &m.error, &errorNumber);
    } else {
        const std::string path = folder.back() == '/' ? folder + file : folder + "/" + file;
        m.module = platform::LoadModule(path);
        if (!m.module) m.error = platform::ModuleError();
    }
    // A null module is the failure sign, with the reason in the error text. Entries missing from a
    // loaded library set no error, so their pointers need their own null check.
    if (!m.module) return m;
    // The desktop program has windows: the engine's display part (its 3-D view and renderers)
    // comes in with the engine.
    if (auto loadDisplay = Find<bool (*)()>(m.module, "BrenmoorLoadDisplay")) loadDisplay();
    m.createSimulation = Find<CreateSimulationFn>(m.module, "CreateSimulation");
    m.createVisualization = Find<CreateVisualizationFn>(m.module, "CreateVisualization");
    m.setHomeDirectory = Find<SetHomeDirectoryFn>(m.module, "SimulationControllerSetHomeDirectory");
    SProjectTreeReaders& r = m.readers;
    r.controllerProject = Find<ControllerProjectFn>(m.module, "SimulationControllerProject");
    r.isLoaded = Find<ProjectIsLoadedFn>(m.module, "NeuroProjectIsLoaded");
    r.tree = Find<ProjectTreeFn>(m.module, "NeuroProjectTree");
    r.root = Find<TreeRootFn>(m.module, "ProjectTreeRoot");
    r.childCount = Find<NodeChildCountFn>(m.module, "ProjectTreeChildCount");
    r.child = Find<NodeChildFn>(m.module, "ProjectTreeChild");
    r.name = Find<NodeTextFn>(m.module, "ProjectTreeNodeName");
    r.text = Find<NodeTextFn>(m.module, "ProjectTreeNodeText");
    r.flags = Find<NodeFlagsFn>(m.module, "ProjectTreeNodeFlags");
    // One missing reader clears them all, so callers never walk the tree with a partial set.
    if (!r.Complete()) r = SProjectTreeReaders{};
    return m;
}
