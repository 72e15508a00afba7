#pragma once
// A project of the test library loaded into a block and served by its request/reply server on a
// free loopback port, for tests that speak to the engine over the wire.
#include "HandlerNetwork.h"
#include "LogCapture.h"
#include "NeuroProject/NeuroProject.h"
#include "NeuroProject/tests/ProjectScratch.h"
#include "control/EngineContext.h"
#include "control/ProjectStartup.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

class CLoadedProjectTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        scratch = std::make_unique<CProjectScratch>("rpc-project");
        ASSERT_TRUE(scratch->ok);
        scratch->UseAsHome(owner.get());
        project = std::make_unique<CNeuroProject>();
        served = std::make_unique<CProjectServer>(project.get());
    }
    void TearDown() override {
        served.reset();  // stops the server before the network goes
        project.reset();
        EngineContextOf(owner.get()).computeManager = nullptr;
        SetProjectOf(owner.get(), nullptr);
        scratch.reset();
        LogCaptureTest::TearDown();
    }

    /// Writes the configuration (a free port, and `extra` elements inside <SystemConfig>) and
    /// loads the project with its server; the result of the load.
    bool LoadServed(const std::string& extra = "") {
        port = FreeLoopbackPort();
        if (port == 0) return false;
        scratch->WriteConfig(port, extra);
        endpoint = "tcp://127.0.0.1:" + std::to_string(port);
        return served->LoadProject(owner.get(), "Project.xml");
    }

    std::unique_ptr<CProjectScratch> scratch;
    SBlockOwner owner;
    std::unique_ptr<CNeuroProject> project;
    std::unique_ptr<CProjectServer> served;
    u16 port = 0;
    std::string endpoint;
};
