/*
 * Turns the XML system configuration into an SSystemConfig. LoadSystemConfig is the whole path: it
 * resets the result, loads the document, then hands it to one reader per setting, each of which
 * looks up <SystemConfig> for itself. The port, the engines and the address can fail the load,
 * while the map limits, the secret switch and the worker count cannot. An absent optional setting
 * leaves the caller's value alone, so the defaults come from the struct the caller passes in.
 */
#include "NeuroProject/SystemConfig.h"

#include "NeuroProject/OptionParser.h"
#include "platform/Module.h"
#include "runtime/Guid.h"
#include "platform/WholeNumber.h"

#include <tinyxml2.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

using tinyxml2::XMLElement;

std::string SComputeEngineEntry::ModuleFile() const { return platform::ModuleFileName(moduleX64); }

namespace {

// Reads one engine element; logs and returns false at the first missing or bad value.
bool ReadComputeEngine(const XMLElement* engine, SComputeEngineEntry& entry) {
    // The id and both module names are required, and reading stops at the first that fails, so one
    // bad element gives one message.
    if (!ReadChildGuid(engine, "id", entry.id)) {
        LogMessage(LogError, 0, "Encountered an invalid UUID while parsing <ComputeEngines> system parameter!");
        return false;
    }
    if (!ReadChildString(engine, "module_ia32", entry.moduleIa32)) {
        LogMessage(LogError, 0,
                   "Invalid or missing 32-bit module name encountered while parsing <ComputeEngines> system "
                   "parameter!");
        return false;
    }
    if (!ReadChildString(engine, "module_x64", entry.moduleX64)) {
        LogMessage(LogError, 0,
                   "Invalid or missing 64-bit module name encountered while parsing <ComputeEngines> system "
                   "parameter!");
        return false;
    }
    i32 value = 0;
    // Both settings are optional. When a read yields nothing, the entry keeps what the caller
    // prepared: 0 here and -1 for the device.
    if (ReadChildInt(engine, "EnableMultiDevice", value)) entry.enableMultiDevice = u16(value) != 0 ? 1 : 0;
    if (ReadChildInt(engine, "ForceCudaDeviceId", value)) entry.forceCudaDeviceId = value;
    return true;
}

}  // namespace

// Writes straight into the caller's variables as it goes, so a failure in the engines can come
// after rpcPort has already been changed. An absent or empty <RpcPort> keeps the port passed in.
bool ParseSystemConfig(const tinyxml2::XMLDocument& document, u16& rpcPort,
                       std::vector<SComputeEngineEntry>& computeEngines, u8 failureLevel) {
    const XMLElement* system = document.FirstChildElement("SystemConfig");
    if (!system) {
        LogMessage(failureLevel, 0, "Unable to locate <SystemConfig> section the system configuration data!\n");
        return false;
    }

    // A port that is no number (a word was read as 0, a port the system picks) or beyond 65535
    // (which kept its low 16 bits) would have the server listen where no tool looks for it:
    // refused, naming the place. An explicit 0 still asks for a free port.
    if (const XMLElement* element = system->FirstChildElement("RpcPort"); element && element->GetText()) {
        const char* text = element->GetText();
        i64 port = 0;
        if (platform::ReadWholeNumber(text, 0, 65535, &port) != platform::WholeNumberText::Number) {
            LogMessage(LogError, 0, "%s: <RpcPort> \"%s\" is not a port number (0 to 65535)", XmlPlace(element).c_str(),
                       text);
            return false;
        }
        // The range check above makes this narrowing lossless.
        rpcPort = u16(port);
    }

    const XMLElement* engines = system->FirstChildElement("ComputeEngines");
    if (!engines) {
        LogMessage(failureLevel, 0, "Unable to locate <ComputeEngines> section the system configuration data!\n");
        return false;
    }

    size_t count = 0;
    // Marks where this call's engines begin; entries already in the list are left out of the
    // duplicate check below.
    const size_t first = computeEngines.size();
    for (const XMLElement* engine = engines->FirstChildElement(); engine; engine = engine->NextSiblingElement()) {
        // Elements that do not pass the name test are skipped without a message and do not count
        // as engines.
        if (!NameContains(engine, "Engine")) continue;
        SComputeEngineEntry entry{};
        // The braces set the number fields to 0, which would read as a forced device 0, so "none"
        // has to be set explicitly.
        entry.forceCudaDeviceId = -1;
        const bool ok = ReadComputeEngine(engine, entry);
        if (!ok) return false;
        computeEngines.push_back(std::move(entry));
        ++count;
    }
    if (count == 0) {
        LogMessage(LogError, 0, "No compute engines defined in the system configuration data!");
        return false;
    }

    // Compares each new engine with the new ones before it. With first = 2 and three engines
    // added, the pairs are 3-2, 4-2 and 4-3.
    for (size_t i = first + 1; i < computeEngines.size(); ++i) {
        for (size_t j = first; j < i; ++j) {
            if (GuidEquals(computeEngines[i].id, computeEngines[j].id)) {
                LogMessage(LogError, 0,
                           "Duplicate compute engines found in system configuration.  Only one instance of each "
                           "compute engine plug-in is allowed!");
                return false;
            }
        }
    }
    return true;
}

// An absent element is a success that changes nothing, but an element without text is a failure,
// because its length counts as 0. The address is assigned only after every character has passed.
bool ReadRpcAddress(const tinyxml2::XMLDocument& document, std::string& address) {
    const XMLElement* system = document.FirstChildElement("SystemConfig");
    const XMLElement* element = system ? system->FirstChildElement("RpcAddress") : nullptr;
    if (!element) return true;
    const char* text = element->GetText();
    const size_t length = text ? strlen(text) : 0;
    // The text becomes part of a "tcp://address:port" endpoint: only what addresses are made of.
    bool ok = length > 0 && length <= kMaxRpcAddressLength;
    for (size_t i = 0; ok && i < length; ++i) {
        const char c = text[i];
        // strchr would also match the terminating zero, but c is never zero here since the loop
        // stops at strlen. The cast is needed because isalnum is undefined for negative char
        // values. "[::1]" passes, while "a/b" stops at the slash.
        ok = isalnum(static_cast<unsigned char>(c)) || strchr(".:-_*[]%", c) != nullptr;
    }
    if (!ok) {
        LogMessage(LogError, 0, "Invalid <RpcAddress> in the system configuration: \"%s\"!", text ? text : "");
        return false;
    }
    address = text;
    return true;
}

void ReadNeuronMapLimits(const tinyxml2::XMLDocument& document, SNeuronMapLimits& limits) {
    const XMLElement* system = document.FirstChildElement("SystemConfig");
    if (!system) return;
    i32 value = 0;
    if (ReadChildInt(system, "MaxNeuronMaps", value)) limits.maxMaps = value > 0 ? u32(value) : 0;
    // Widened to 64 bits before the shift from MiB to bytes: 256 becomes 268435456, and 4096 or
    // more would no longer fit in 32 bits.
    if (ReadChildInt(system, "MaxNeuronMapMemoryMB", value)) limits.maxBytes = value > 0 ? u64(value) << 20 : 0;
    if (ReadChildInt(system, "NeuronMapIdleSeconds", value)) limits.idleSeconds = value > 0 ? u32(value) : 0;
    if (ReadChildInt(system, "MaxNeuronMapsPerClient", value)) limits.clientMaps = value > 0 ? u32(value) : 0;
    if (ReadChildInt(system, "MaxNeuronMapMemoryMBPerClient", value)) limits.clientBytes = value > 0 ? u64(value) << 20 : 0;
}

// Surrounding white space and letter case do not matter, so " Yes " counts as "yes". An element
// that is present but empty falls through to the last branch and is reported.
void ReadRpcWithoutSecret(const tinyxml2::XMLDocument& document, bool& allowed) {
    const XMLElement* system = document.FirstChildElement("SystemConfig");
    const XMLElement* element = system ? system->FirstChildElement("RpcServeWithoutSecret") : nullptr;
    if (!element) return;
    std::string value = element->GetText() ? element->GetText() : "";
    while (!value.empty() && isspace(static_cast<unsigned char>(value.back()))) value.pop_back();
    while (!value.empty() && isspace(static_cast<unsigned char>(value.front()))) value.erase(0, 1);
    for (char& c : value) c = char(tolower(static_cast<unsigned char>(c)));
    if (value == "1" || value == "true" || value == "yes") {
        allowed = true;
    } else if (value == "0" || value == "false" || value == "no") {
        allowed = false;
    } else {
        // Set even if the caller passed true, so an unreadable value cannot leave the server open
        // without a secret.
        allowed = false;
        LogMessage(LogError, 0,
                   "Invalid <RpcServeWithoutSecret> in the system configuration: \"%s\" (1 to serve this machine "
                   "without a secret, 0 not to); the server does not serve without one.",
                   value.c_str());
    }
}

// Unlike the secret switch, a bad value here changes nothing. The word "auto" is compared as
// written, in lower case only.
void ReadWorkerThreads(const tinyxml2::XMLDocument& document, i32& workers) {
    const XMLElement* system = document.FirstChildElement("SystemConfig");
    const XMLElement* element = system ? system->FirstChildElement("WorkerThreads") : nullptr;
    if (!element) return;
    const char* text = element->GetText();
    std::string value = text ? text : "";
    while (!value.empty() && isspace(static_cast<unsigned char>(value.back()))) value.pop_back();
    size_t start = 0;
    while (start < value.size() && isspace(static_cast<unsigned char>(value[start]))) ++start;
    value.erase(0, start);
    if (value == "auto") {
        workers = 0;
        return;
    }
    // Five digits at most keep atoi within range, 99999 being the largest it can meet, and the
    // next test cuts that to 65535. Signs are refused because only digits pass, and "000008" is
    // refused for its length.
    bool ok = !value.empty() && value.size() <= 5;
    for (char c : value) ok = ok && c >= '0' && c <= '9';
    if (ok && atoi(value.c_str()) <= 65535) {
        workers = atoi(value.c_str());
        return;
    }
    LogMessage(LogError, 0,
               "Invalid <WorkerThreads> in the system configuration: \"%s\" (a number of threads, or 0 or auto for one "
               "per logical processor); the worker count is left as it is.",
               text ? text : "");
}

// On failure config may be partly filled, for example with a port or some engines, so callers
// should use it only when the result is true.
bool LoadSystemConfig(const char* path, SSystemConfig& config, u8 failureLevel) {
    // ParseSystemConfig appends to the engine list, so without this reset the engines of an
    // earlier load would stay in it.
    config = SSystemConfig{};
    tinyxml2::XMLDocument document;
    // This text is reported only for a null path, when LoadXmlFile is not called to supply its
    // own.
    std::string problem = "no file was named";
    const int error = path ? LoadXmlFile(document, path, &problem) : int(tinyxml2::XML_ERROR_FILE_NOT_FOUND);
    if (error != tinyxml2::XML_SUCCESS) {
        LogMessage(failureLevel, 0, "Error loading system configuration (BrenmoorConfig.xml), tinyxml error code: %u!\n%s",
                   unsigned(error), problem.c_str());
        return false;
    }
    // The address is read only if the port and engines were accepted. The specific fault has been
    // logged by then; this adds the file's name at the caller's level.
    if (!ParseSystemConfig(document, config.rpcPort, config.computeEngines, failureLevel) ||
        !ReadRpcAddress(document, config.rpcAddress)) {
        LogMessage(failureLevel, 0, "Encountered an error while parsing system configuration (BrenmoorConfig.xml)");
        return false;
    }
    // These three return nothing, so a bad value in them does not stop the load.
    ReadNeuronMapLimits(document, config.neuronMapLimits);
    ReadRpcWithoutSecret(document, config.rpcWithoutSecret);
    ReadWorkerThreads(document, config.workerThreads);
    return true;
}
