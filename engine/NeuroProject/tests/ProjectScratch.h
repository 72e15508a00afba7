#pragma once
// A folder in which a whole project loads: a copy of the test cell library, a synthetic brain data
// set made by the generator (reached as "brain", the anatomy file's BrainData), and a system
// configuration. The test process works in it (a project load reads its configuration from the
// current directory), and a block that loads from it takes it as its home directory (the brain
// data set is opened below the home directory).
#include "testsupport/NeuroProject/FixtureLibrary.h"
#include "SimulationBlock.h"
#include "SystemConfigText.h"
#include "testsupport/anatomy/SyntheticBrain.h"

#include <tinyxml2.h>
#include <zmq.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

/// A TCP port of the loopback interface that nothing listens on (bound once, then released).
inline u16 FreeLoopbackPort() {
    void* context = zmq_ctx_new();
    void* socket = zmq_socket(context, ZMQ_REP);
    const int linger = 0;
    zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
    u16 port = 0;
    if (zmq_bind(socket, "tcp://127.0.0.1:*") == 0) {
        char endpoint[256] = {};
        size_t length = sizeof endpoint - 1;
        zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, endpoint, &length);
        port = u16(atoi(strrchr(endpoint, ':') + 1));
    }
    zmq_close(socket);
    zmq_ctx_term(context);
    return port;
}

/// The system configuration text with the CPU engine, the port and extra elements.
inline std::string SystemConfigText(u16 port, const std::string& extra = "") {
    return ConfigWithEngines(std::string("<CpuEngine><id>") + kCpuEngineId +
                                 "</id><module_ia32>none</module_ia32><module_x64>none</module_x64></CpuEngine>",
                             "<RpcPort>" + std::to_string(port) + "</RpcPort>" + extra);
}

class CProjectScratch {
public:
    /// Copies the library, makes the brain and enters the folder.
    explicit CProjectScratch(const std::string& name) {
        std::random_device random;
        dir = std::filesystem::temp_directory_path() /
              ("brenmoor-" + name + "-" + std::to_string(random()) + "-" + std::to_string(random()));
        std::filesystem::create_directories(dir);
        std::filesystem::copy(FixtureDir() + "/lib-min", dir, std::filesystem::copy_options::recursive);
        brain = std::make_unique<CSyntheticBrain>(name);
        savedDirectory = std::filesystem::current_path();
        std::filesystem::current_path(dir);
        std::error_code error;
        std::filesystem::create_directory_symlink(brain->dir, dir / "brain", error);
        ok = brain->ok && !error;
    }
    ~CProjectScratch() {
        std::filesystem::current_path(savedDirectory);
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    CProjectScratch(const CProjectScratch&) = delete;
    CProjectScratch& operator=(const CProjectScratch&) = delete;

    /// Makes the folder the block's home directory.
    void UseAsHome(SSimulationBlock* block) const {
        const std::string home = dir.string() + "/";
        snprintf(block->homeDirectory, sizeof block->homeDirectory, "%s", home.c_str());
    }

    /// Writes BrenmoorConfig.xml into the folder.
    void WriteConfig(u16 port, const std::string& extra = "") { WriteText("BrenmoorConfig.xml", SystemConfigText(port, extra)); }
    void WriteText(const std::string& file, const std::string& text) { std::ofstream(dir / file) << text; }
    void RemoveConfig() { std::filesystem::remove(dir / "BrenmoorConfig.xml"); }

    /// Loads `file` of the folder, lets `edit` change it and writes it back.
    template <class Edit>
    bool EditXml(const std::string& file, Edit edit) {
        tinyxml2::XMLDocument document;
        if (document.LoadFile((dir / file).c_str()) != tinyxml2::XML_SUCCESS) return false;
        edit(document);
        return document.SaveFile((dir / file).c_str()) == tinyxml2::XML_SUCCESS;
    }

    std::filesystem::path dir;
    std::filesystem::path savedDirectory;
    std::unique_ptr<CSyntheticBrain> brain;
    bool ok = false;
};
