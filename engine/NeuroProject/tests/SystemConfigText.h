#pragma once
// System configuration texts for the tests that read one: the built-in CPU engine's ID and the
// file around a list of compute engines.
#include <string>

/// The ID of the built-in CPU compute node, as a configuration names it.
inline constexpr const char* kCpuEngineId = "79b63c6c-45fc-401c-ae9c-28a5c523f23b";

/// A system configuration file text: `beforeEngines` (the port, other elements), then `engines` in
/// its ComputeEngines element.
inline std::string ConfigWithEngines(const std::string& engines, const std::string& beforeEngines = "") {
    return "<?xml version=\"1.0\"?>\n<SystemConfig>" + beforeEngines + "<ComputeEngines>" + engines +
           "</ComputeEngines></SystemConfig>\n";
}
