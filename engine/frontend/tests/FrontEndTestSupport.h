#pragma once
// What the front end's window tests share: the application on the offscreen platform with the
// window system's entries installed, blocks with their defaults, and waiting while the window
// system runs.
#include "LogCapture.h"
#include "SimulationBlock.h"

#include <QApplication>

#include <chrono>
#include <functional>
#include <memory>

/// The test program's application (offscreen), with the Qt front end installed.
QApplication& TestApp();

struct SBlockDeleter {
    void operator()(SSimulationBlock* block) const;
};
using BlockPtr = std::unique_ptr<SSimulationBlock, SBlockDeleter>;
/// A block with its defaults and its state lock.
BlockPtr MakeBlock();

/// Runs the window system's events until `done` holds or `seconds` pass; whether it held.
bool PumpUntil(const std::function<bool()>& done, double seconds = 20.0);
/// Runs the window system's events for a while.
void Pump(int milliseconds);

/// A test with captured log lines and the application ready.
class FrontEndTest : public LogCaptureTest {
protected:
    void SetUp() override;
    void TearDown() override;
};
