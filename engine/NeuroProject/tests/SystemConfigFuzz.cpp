// Feeds arbitrary text to the system configuration reader. Failures are taken as results.
#include "FuzzLog.h"
#include "NeuroProject/SystemConfig.h"
#include "runtime/Guid.h"

#include <tinyxml2.h>

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        QuietLogAbortOnFatal();
        return true;
    }();
    (void)once;

    const std::string text(reinterpret_cast<const char*>(data), size);
    tinyxml2::XMLDocument doc;
    doc.Parse(text.c_str(), text.size());

    u16 port = kDefaultRpcPort;
    std::vector<SComputeEngineEntry> engines;
    if (ParseSystemConfig(doc, port, engines, LogError)) {
        // An accepted configuration has at least one engine and no two with one id.
        if (engines.empty()) abort();
        for (size_t i = 0; i < engines.size(); ++i) {
            if (engines[i].moduleX64.empty() || engines[i].moduleIa32.empty()) abort();
            (void)engines[i].ModuleFile();
            for (size_t j = 0; j < i; ++j) {
                if (GuidEquals(engines[i].id, engines[j].id)) abort();
            }
        }
    }
    return 0;
}
