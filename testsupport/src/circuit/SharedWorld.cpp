/*
 * Keeps one CCircuitWorld for the tests to share: built by the first SharedWorld call, deleted by
 * DropSharedWorld or after the run; pointers taken before a drop dangle.
 */
#include "testsupport/circuit/CircuitWorld.h"

#include <gtest/gtest.h>

namespace {

CCircuitWorld* world = nullptr;

class WorldEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        delete world;
        world = nullptr;
    }
};
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new WorldEnvironment);

}  // namespace

CCircuitWorld* SharedWorld() {
    if (!world) world = new CCircuitWorld(4);
    return world;
}

void DropSharedWorld() {
    delete world;
    world = nullptr;
}
