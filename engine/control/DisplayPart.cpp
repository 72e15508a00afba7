#include "control/DisplayPart.h"

#include "varnel/VarnelLog.h"

#include "platform/Module.h"
#include "platform/Process.h"

#include <mutex>

std::atomic<bool> displayPartInstalled{false};

namespace {
constexpr const char kEngineStem[] = "libBrenmoor64";
std::mutex loadLock;
}  // namespace

std::string DisplayPartFileFor(const std::string& engineFile) {
    const size_t slash = engineFile.rfind('/');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    const std::string name = engineFile.substr(base);
    const size_t stem = sizeof kEngineStem - 1;
    if (name.compare(0, stem, kEngineStem) != 0 || name.size() < stem + 3 ||
        name.compare(name.size() - 3, 3, ".so") != 0)
        return std::string();
    // The rest is the level's suffix ("", "_SSE4", ... "_AVX512") and ".so".
    const std::string rest = name.substr(stem);
    if (rest != ".so" && rest[0] != '_') return std::string();
    return engineFile.substr(0, base) + kEngineStem + "Display" + rest;
}

bool LoadDisplayPart(std::string* why) {
    std::lock_guard<std::mutex> guard(loadLock);
    if (displayPartInstalled.load()) return true;
    // The file of this engine build: the display part lies beside it and is of its level.
    const std::string engineFile = platform::ModuleFileOf(reinterpret_cast<const void*>(&LoadDisplayPart));
    if (engineFile.empty()) {
        if (why) *why = "the engine library's own file is unknown";
        return false;
    }
    const std::string file = DisplayPartFileFor(engineFile);
    if (file.empty()) {
        if (why) *why = engineFile + " is no engine build with a display part";
        return false;
    }
    // Its load runs the display layers' installer (their constructor). It stays loaded: the
    // records point into it from then on.
    void* module = platform::LoadModule(file);
    if (!module) {
        if (why) *why = platform::ModuleError();
        return false;
    }
    if (!displayPartInstalled.load()) {
        if (why) *why = file + " did not install the display entries";
        return false;
    }
    return true;
}

bool BrenmoorLoadDisplay() {
    std::string why;
    if (LoadDisplayPart(&why)) return true;
    LogMessage(LogWarning, 0, "The engine's windows cannot be loaded (%s).", why.c_str());
    return false;
}
