/*
 * Checks what a named shared memory object promises to the handle that creates it and to those
 * that open it read-only. All views show the same bytes, no view may be larger than the object,
 * and the name lasts until its creator ends or removes it. A failed call gives a null handle and
 * sets the error: Object when the name cannot be created or found, Map when the size does not fit.
 */
#include "platform/Random.h"
#include "platform/SharedMemory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

using platform::SharedMemory;
using platform::SharedMemoryError;

// The random number keeps runs apart. The name carries no prefix, because the first test adds
// "Global\" itself and expects the shared name to be "/" and this text.
std::string UniqueName(const char* stem) {
    uint32_t r = 0;
    platform::CryptoRandom32(&r);
    return std::string(stem) + std::to_string(r);
}

TEST(SharedMemory, CreateThenOpenReadOnlyElsewhere) {
    const std::string name = UniqueName("BrenmoorTestMap");
    SharedMemoryError error;
    auto creator = SharedMemory::Create(name.c_str(), 10000, &error);
    ASSERT_TRUE(creator) << strerror(errno);
    EXPECT_EQ(error, SharedMemoryError::None);
    // 10000 is no multiple of a 4096-byte page, so this shows that the size asked for is reported,
    // not the 12288 of three whole pages.
    EXPECT_EQ(creator->Size(), 10000u);
    EXPECT_EQ(creator->SharedName(), "/" + name);
    memset(creator->Data(), 0x5C, 10000);

    // "Global\" names the same object.
    auto reader = SharedMemory::OpenReadOnly(("Global\\" + name).c_str(), 10000, &error);
    ASSERT_TRUE(reader);
    EXPECT_NE(reader->Data(), creator->Data());
    EXPECT_EQ(static_cast<const uint8_t*>(reader->Data())[9999], 0x5C);
    static_cast<uint8_t*>(creator->Data())[9999] = 1;
    EXPECT_EQ(static_cast<const uint8_t*>(reader->Data())[9999], 1);  // one object, two views

    // A smaller view is fine; a larger one than the object holds is refused.
    EXPECT_TRUE(SharedMemory::OpenReadOnly(name.c_str(), 100, &error));
    // One byte too many is refused although it would lie in the same last page: the limit is the
    // object's exact size.
    EXPECT_FALSE(SharedMemory::OpenReadOnly(name.c_str(), 10001, &error));
    EXPECT_EQ(error, SharedMemoryError::Map);
    EXPECT_FALSE(SharedMemory::OpenReadOnly(name.c_str(), 0, &error));
    EXPECT_EQ(error, SharedMemoryError::Map);

    // The cast removes only the const; the mapping itself stays read-only, so the write kills the
    // child process that the death test runs it in. Without volatile the compiler could drop the
    // store.
    EXPECT_DEATH(static_cast<volatile uint8_t*>(reader->Data())[0] = 2, "");
}

TEST(SharedMemory, NamesAreExclusiveAndGoWithTheirCreator) {
    const std::string name = UniqueName("BrenmoorTestMap");
    SharedMemoryError error;
    auto creator = SharedMemory::Create(name.c_str(), 64, &error);
    ASSERT_TRUE(creator);
    EXPECT_FALSE(SharedMemory::Create(name.c_str(), 64, &error));
    EXPECT_EQ(error, SharedMemoryError::Object);
    EXPECT_EQ(errno, EEXIST);

    creator.reset();
    EXPECT_FALSE(SharedMemory::OpenReadOnly(name.c_str(), 64, &error));
    EXPECT_EQ(error, SharedMemoryError::Object);
    // Both failures here are Object; errno tells a taken name (EEXIST) from a missing one
    // (ENOENT).
    EXPECT_EQ(errno, ENOENT);
    // The name is free again.
    EXPECT_TRUE(SharedMemory::Create(name.c_str(), 64, &error));
}

TEST(SharedMemory, BadArguments) {
    SharedMemoryError error;
    EXPECT_FALSE(SharedMemory::Create(nullptr, 64, &error));
    EXPECT_EQ(error, SharedMemoryError::Object);
    EXPECT_FALSE(SharedMemory::Create("", 64, &error));
    EXPECT_FALSE(SharedMemory::Create(UniqueName("BrenmoorTestMap").c_str(), 0, &error));
    EXPECT_FALSE(SharedMemory::OpenReadOnly(nullptr, 64, &error));
    EXPECT_EQ(error, SharedMemoryError::Object);
}

TEST(SharedMemory, RemovedNameLeavesEveryViewWorking) {
    const std::string name = UniqueName("BrenmoorTestMap");
    SharedMemoryError error;
    auto creator = SharedMemory::Create(name.c_str(), 4096, &error);
    ASSERT_TRUE(creator);
    auto reader = SharedMemory::OpenReadOnly(name.c_str(), 4096, &error);
    ASSERT_TRUE(reader);
    creator->RemoveName();
    creator->RemoveName();  // once is enough
    EXPECT_FALSE(SharedMemory::OpenReadOnly(name.c_str(), 4096, &error));
    EXPECT_EQ(error, SharedMemoryError::Object);
    static_cast<uint8_t*>(creator->Data())[7] = 42;
    EXPECT_EQ(static_cast<const uint8_t*>(reader->Data())[7], 42);
    // The name is free for a new object, which the old handle's end does not touch.
    auto next = SharedMemory::Create(name.c_str(), 4096, &error);
    ASSERT_TRUE(next);
    // Both handles were made under the same name, so the old one has to remember that its name is
    // already removed. Removing it again here would take the name from next, and the open below
    // would fail.
    creator.reset();
    EXPECT_TRUE(SharedMemory::OpenReadOnly(name.c_str(), 4096, &error));
    reader->RemoveName();  // a reader removes nothing
    EXPECT_TRUE(SharedMemory::OpenReadOnly(name.c_str(), 4096, &error));
}

}  // namespace
