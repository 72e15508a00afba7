// The compartment stack: two halves of 256 entries on a NUMA node, for walking a neuron's
// compartment tree level by level.
#include "CompartmentStack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

TEST(CompartmentStackTest, WalksATreeBreadthFirst) {
    // A compartment tree: 0 -> 1, 2; 1 -> 3, 4; 2 -> 5; 4 -> 6.
    const std::vector<std::vector<u8>> children = {{1, 2}, {3, 4}, {5}, {}, {6}, {}, {}};
    CompartmentStack* stack = CompartmentStack::Create(0);
    ASSERT_NE(stack, nullptr);
    EXPECT_EQ(stack->upper, stack->lower + 256);
    std::vector<std::vector<u8>> levels;
    stack->Reset();
    u32 half = 0;
    stack->Push(half, 0);
    size_t visited = 0;
    while (stack->Count(half) != 0 && visited < children.size()) {
        std::vector<u8> level;
        while (stack->Count(half) != 0) {
            const u8 c = stack->Pop(half);
            level.push_back(c);
            ++visited;
            for (u8 child : children[c]) stack->Push(1 - half, child);
        }
        std::sort(level.begin(), level.end());
        levels.push_back(level);
        half = 1 - half;
    }
    EXPECT_EQ(levels, (std::vector<std::vector<u8>>{{0}, {1, 2}, {3, 4, 5}, {6}}));

    // A half holds 255 entries of a neuron's compartments without touching the other.
    stack->Reset();
    for (u32 i = 0; i < 255; ++i) stack->Push(0, u8(i));
    stack->Push(1, 200);
    for (u32 i = 255; i-- > 0;) ASSERT_EQ(stack->Pop(0), u8(i));
    EXPECT_EQ(stack->Pop(1), 200);
    CompartmentStack::Destroy(stack);
    CompartmentStack::Destroy(nullptr);
    CompartmentStack::Destroy(CompartmentStack::Create(7));  // another node, placed anywhere here
}

}  // namespace
