#pragma once
// A home directory of its own for a test that makes the engine write files.
#include "runtime/HomeFile.h"

#include <filesystem>
#include <string>
#include <unistd.h>

/// A fresh directory used as the engine's home directory, removed again with the object.
struct STempHome {
    std::filesystem::path dir;  ///< the directory, named after the test and this process
    SHomeDirectory home{};      ///< the engine's home, set to `dir`
    bool ok = false;            ///< the engine took `dir` as its home directory
    explicit STempHome(const std::string& name) {
        dir = std::filesystem::path(BRENMOOR_BINARY_DIR) / "test-homes" / (name + "-" + std::to_string(getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        ok = SetHomeDirectory(&home, dir.c_str()) == &home;
    }
    ~STempHome() { std::filesystem::remove_all(dir); }
    STempHome(const STempHome&) = delete;
    STempHome& operator=(const STempHome&) = delete;
};
