/*
 * Checks 16-byte ids, reference-counted objects, aligned blobs and an accumulating timer through
 * the library's own interfaces. Ids are mostly compared in their text form, so a wrong byte order
 * shows up in the expected string. The count tests pin down two lifetimes that callers must keep
 * apart: an id from its factory deletes itself when Release brings its count to zero, while a blob
 * survives Release and is ended with delete.
 */
#include "varnel/NanoTimer.h"
#include "varnel/VarnelBlob.h"
#include "varnel/VarnelExports.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The buffer holds 36 characters and the terminator. The check is an EXPECT because gtest's ASSERT
// macros work only in functions that return void.
std::string Text(const IVarnelGuid& id) {
    char buffer[37];
    EXPECT_EQ(id.ToString(buffer, sizeof buffer), StatusOk);
    return buffer;
}

// Not zero, so that a value left untouched can be told from one that was cleared.
const u8 kSentinel[16] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA,
                          0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};

// A refused text can still have a valueAfter, because parsing may have changed the value before it
// met the fault.
struct ParseCase {
    const char* name;
    const char* text;  // null: a null text
    u32 length;        // length handed to Parse
    bool accepted;
    const char* valueAfter;  // text form of the value after the call; null: left unchanged
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class GuidParse : public ::testing::TestWithParam<ParseCase> {};

// Each case starts from the sentinel, so the value afterwards shows how far Parse got as well as
// whether it accepted the text.
TEST_P(GuidParse, ParseAndParseUuidAgree) {
    const ParseCase& c = GetParam();
    CVarnelGuid id;
    id.SetBytes(kSentinel);
    SVarnelStatus status = id.Parse(c.text, c.length);
    EXPECT_EQ(status, c.accepted ? StatusOk : StatusInvalidArgument);
    if (c.valueAfter) {
        EXPECT_EQ(Text(id), c.valueAfter);
    } else {
        EXPECT_TRUE(id.EqualsBytes(kSentinel));
    }

    // The plain-array reader follows the same rules whenever the length was not the reason.
    if (c.length >= 36) {
        // __parse_uuid takes no length, so LengthArgument35, whose text is good, would be accepted
        // here and is left out by the condition above. NullText has length 36 and does come
        // through, so a null text must be refused here too.
        u8 out[16];
        memcpy(out, kSentinel, 16);
        EXPECT_EQ(__parse_uuid(c.text, out) != 0, c.accepted);
        if (c.accepted) {
            CVarnelGuid check;
            check.SetBytes(out);
            EXPECT_EQ(Text(check), c.valueAfter);
        }
    }
}

// A null text, a short text or a length below 36 is refused before anything is written. A fault
// found later leaves the bytes read so far and zeros after them: NonHexInPair keeps everything up
// to c5 and ends in 000000, MissingDash keeps the first eight bytes. TrailingCharacter has the
// whole id written and is still refused, because the text goes on after 36 characters.
INSTANTIATE_TEST_SUITE_P(
    Table, GuidParse,
    ::testing::Values(
        ParseCase{"UpperCase", "1B9AE439-BC6D-4BD8-B640-EC3C427E18A2", 36, true,
                  "1b9ae439-bc6d-4bd8-b640-ec3c427e18a2"},
        ParseCase{"LowerCase", "79b63c6c-45fc-401c-ae9c-28a5c523f23b", 36, true,
                  "79b63c6c-45fc-401c-ae9c-28a5c523f23b"},
        ParseCase{"LongerLengthIsFine", "79b63c6c-45fc-401c-ae9c-28a5c523f23b", 100, true,
                  "79b63c6c-45fc-401c-ae9c-28a5c523f23b"},
        ParseCase{"ShortText", "79b63c6c-45fc-401c-ae9c-28a5c523f23", 36, false, nullptr},
        ParseCase{"NullText", nullptr, 36, false, nullptr},
        ParseCase{"LengthArgument35", "79b63c6c-45fc-401c-ae9c-28a5c523f23b", 35, false, nullptr},
        ParseCase{"TrailingCharacter", "79b63c6c-45fc-401c-ae9c-28a5c523f23bX", 37, false,
                  "79b63c6c-45fc-401c-ae9c-28a5c523f23b"},
        ParseCase{"NonHexInPair", "79b63c6c-45fc-401c-ae9c-28a5c5g3f23b", 36, false,
                  "79b63c6c-45fc-401c-ae9c-28a5c5000000"},
        ParseCase{"MissingDash", "79b63c6c-45fc-401c_ae9c-28a5c523f23b", 36, false,
                  "79b63c6c-45fc-401c-0000-000000000000"},
        ParseCase{"FirstCharacterBad", "z9b63c6c-45fc-401c-ae9c-28a5c523f23b", 36, false,
                  "00000000-0000-0000-0000-000000000000"},
        ParseCase{"SpaceInside", "79b63c6c 45fc-401c-ae9c-28a5c523f23b", 36, false,
                  "79b63c6c-0000-0000-0000-000000000000"}),
    [](const auto& info) { return std::string(info.param.name); });

// A size of 36 would hold the digits and dashes but not the terminator. The call must then fail
// without writing, which the untouched 'x' shows.
TEST(Guid, ToStringNeedsRoomForTerminator) {
    CVarnelGuid id(0x79b63c6c, 0x45fc401c, 0xae9c28a5, 0xc523f23b);
    char buffer[37];
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(id.ToString(buffer, 36), StatusBadSize);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(id.ToString(buffer, 37), StatusOk);
    EXPECT_EQ(std::string(buffer), "79b63c6c-45fc-401c-ae9c-28a5c523f23b");
}

// Both setters must store the bytes 01 to 10 (hex) in order: the big-endian word 0x01020304 and
// the little-endian word 0x04030201 both become 01 02 03 04.
TEST(Guid, WordsAndHalves) {
    CVarnelGuid big, little;
    big.SetWordsBigEndian(0x01020304, 0x05060708, 0x090a0b0c, 0x0d0e0f10);
    EXPECT_EQ(Text(big), "01020304-0506-0708-090a-0b0c0d0e0f10");
    little.SetWordsLittleEndian(0x04030201, 0x08070605, 0x0c0b0a09, 0x100f0e0d);
    EXPECT_TRUE(big.Equals(little));

    u64 low = 0, high = 0;
    big.Get(&low, &high);
    // The first eight bytes form the low half, with byte 01 as its least significant one.
    EXPECT_EQ(low, 0x0807060504030201ull);  // memory order on a little-endian machine
    EXPECT_EQ(high, 0x100f0e0d0c0b0a09ull);
    EXPECT_TRUE(big.EqualsWords(low, high));
    EXPECT_FALSE(big.EqualsWords(low, high + 1));

    u8 bytes[16];
    EXPECT_EQ(big.CopyTo(static_cast<void*>(bytes), 15), StatusBadSize);
    EXPECT_EQ(big.CopyTo(bytes, 16), StatusOk);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[15], 0x10);
    big.Clear();
    EXPECT_EQ(Text(big), "00000000-0000-0000-0000-000000000000");
}

TEST(Guid, NewRandomDiffers) {
    CVarnelGuid a, b;
    EXPECT_EQ(a.NewRandom(), 0u);
    EXPECT_EQ(b.NewRandom(), 0u);
    EXPECT_FALSE(a.Equals(b));
    // Comparing with a fresh id catches a NewRandom that reports success but writes nothing.
    CVarnelGuid zero;
    EXPECT_FALSE(a.Equals(zero));
}

// Programs find interfaces by these values, so a changed byte would break lookups. The first two
// rows must agree, as both name the same interface.
TEST(Guid, FixedTableFollowsText) {
    struct {
        const CVarnelGuid* id;
        const char* text;
    } table[] = {
        {&VarnelObject::iid, "00000000-0000-0000-0000-000000000001"},
        {&IID_IVarnelObject, "00000000-0000-0000-0000-000000000001"},
        {&IID_ISimulation, "581c688b-9a3b-4610-a1c6-059ec83e4b74"},
        {&IID_IVarnelBlob, "1d8c961f-faf6-49ae-b9a1-986aae06b2fb"},
        {&IID_IVarnelRpcClient, "c7f27fb8-7774-42ad-82a2-9f3cba31b67a"},
        {&IID_IVarnelRpcServer, "086ca38c-a1b6-4dd7-a9f4-d813bd45c57d"},
        {&IID_IRpcDataMessage, "76106236-fd3b-4621-a39b-f05069e2d310"},
        {&IID_IVarnelRpcApi, "d43b2c55-5fc7-40a7-abab-7de7ff60caa2"},
        {&IID_INanoTimer, "0573272a-1bf3-4738-bc4f-e7a40a15093d"},
        {&IID_IThreadBarrier, "be2d0e58-8070-4f34-bc3f-3c7bc9639fe0"},
        {&IID_IComputeMgr, "1510d733-f803-42b1-86f1-1f8a4a2dd0fe"},
        {&CpuComputeNodeId, "79b63c6c-45fc-401c-ae9c-28a5c523f23b"},
        {&IID_INeuronDataMap, "488eb859-ba5f-4461-8925-d1856b0d0758"},
        {&IID_IVarnelEvent, "7a332495-13e0-4fbb-96f3-e7d732700d48"},
        {&IID_Reserved9ebabe52, "9ebabe52-a9cc-4e1f-aeaf-f8cd97d14d96"},
        {&IID_AllOnes, "ffffffff-ffff-ffff-ffff-ffffffffffff"},
    };
    for (auto& row : table) EXPECT_EQ(Text(*row.id), row.text);
}

// The factory hands out a count of 0, so a caller must AddRef before the Release that is meant to
// delete the id.
TEST(Guid, FactoryCountAndSelfDelete) {
    IVarnelGuid* id = nullptr;
    ASSERT_EQ(VarnelGuidFactory(&id), StatusOk);
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(Text(*id), "00000000-0000-0000-0000-000000000000");
    // Release without AddRef wraps the count and keeps the ID alive.
    EXPECT_EQ(id->Release(), 0xFFFFFFFFu);
    // The count goes from 0xFFFFFFFF back to 0, then to 1. Only the Release that arrives at 0
    // deletes, so the id must not be used after it.
    EXPECT_EQ(id->AddRef(), 0u);
    EXPECT_EQ(id->AddRef(), 1u);
    EXPECT_EQ(id->Release(), 0u);  // deletes itself (the sanitizer build sees any misuse)

    IVarnelGuid* other = nullptr;
    ASSERT_EQ(VarnelGuidFactory(&other), StatusOk);
    other->CopyFrom(CpuComputeNodeId);
    EXPECT_TRUE(other->Equals(CpuComputeNodeId));
    other->AddRef();
    other->Release();
}

// The name is matched whole and with its case. The length is only tested for zero and does not
// shorten the name: a length of 1 still finds "IComputeMgr", so the text has to be
// null-terminated.
TEST(Guid, GetInterfaceIdByName) {
    CVarnelGuid out;
    EXPECT_EQ(GetInterfaceID("IComputeMgr", 0, out), StatusInvalidArgument);
    EXPECT_EQ(GetInterfaceID(nullptr, 11, out), StatusInvalidArgument);
    EXPECT_EQ(GetInterfaceID("ICOMPUTEMGR", 11, out), StatusNoInterface);
    EXPECT_EQ(GetInterfaceID("IComputeMg", 10, out), StatusNoInterface);
    EXPECT_EQ(GetInterfaceID("IComputeMgr", 1, out), StatusOk);  // the length only has to be non-zero
    EXPECT_TRUE(out.Equals(IID_IComputeMgr));
}

// The blob lives on the stack, so a Release that deleted it would be an error; the count is only a
// number here.
TEST(VarnelObjectBase, ReferenceCountsNeverFree) {
    CVarnelBlob blob;
    EXPECT_EQ(blob.RefCount(), 0u);
    EXPECT_EQ(blob.Release(), 0xFFFFFFFFu);  // wraps; the object stays usable
    EXPECT_EQ(blob.AddRef(), 0u);
    EXPECT_EQ(blob.AddRef(), 1u);
    // Doubly negated: the blob must still be empty, since nothing was allocated.
    EXPECT_FALSE(!blob.IsEmpty());

    // Copying an object copies the count value as it stands.
    VarnelObject a;
    a.AddRef();
    a.AddRef();
    VarnelObject b(a);
    EXPECT_EQ(b.RefCount(), 2u);
    VarnelObject c;
    c = a;
    EXPECT_EQ(c.RefCount(), 2u);
}

// Each thread adds 100000 and then takes away 50000, so eight threads leave 400000. An update lost
// between threads would change that total, which is read only after all have joined.
TEST(VarnelObjectBase, CountsFromManyThreads) {
    VarnelObject object;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 100000; ++i) object.AddRef();
            for (int i = 0; i < 50000; ++i) object.Release();
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(object.RefCount(), 8u * 50000u);
}

// Each successful query adds one reference and a failed one adds none, so the count goes 1, 1, 2.
TEST(VarnelObjectBase, QueryInterfaceRule) {
    CVarnelBlob blob;
    void* out = nullptr;
    EXPECT_EQ(blob.QueryInterface(&out, IID_IVarnelObject), StatusOk);
    // An object with several bases can hold them at different addresses, so the expected pointer
    // is cast to the base first and only then to void*.
    EXPECT_EQ(out, static_cast<void*>(static_cast<VarnelObject*>(&blob)));  // the VarnelObject part
    EXPECT_EQ(blob.RefCount(), 1u);

    out = nullptr;
    EXPECT_EQ(blob.QueryInterface(&out, IID_IThreadBarrier), StatusNoInterface);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(blob.RefCount(), 1u);

    EXPECT_EQ(blob.QueryInterface(&out, IID_IVarnelBlob), StatusOk);
    EXPECT_EQ(out, static_cast<void*>(static_cast<IVarnelBlob*>(&blob)));
    EXPECT_EQ(blob.RefCount(), 2u);

    EXPECT_EQ(blob.QueryInterface(nullptr, IID_IVarnelBlob), StatusInvalidArgument);
    // The two nulls are told apart: a null object gives StatusOutOfMemory, a null place for the
    // result StatusInvalidArgument.
    EXPECT_EQ(VarnelObject::GetInterface(&out, nullptr), StatusOutOfMemory);
    EXPECT_EQ(VarnelObject::GetInterface(nullptr, static_cast<VarnelObject*>(&blob)), StatusInvalidArgument);
}

TEST(Blob, FactoryAllocateAndFree) {
    IVarnelBlob* blob = nullptr;
    ASSERT_EQ(VarnelBlobFactory(&blob), StatusOk);
    // Unlike an id from its factory, a new blob starts with a count of 1.
    EXPECT_EQ(static_cast<CVarnelBlob*>(blob)->RefCount(), 1u);
    EXPECT_TRUE(blob->IsEmpty());
    u64 size = 99;
    blob->GetSize(&size);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(blob->GetData(nullptr), StatusInvalidArgument);

    struct {
        // Alignment 0 must give at least 16, and 48, which is no power of two, must give 64. A
        // size of 0 still yields a non-null pointer and a blob that is not empty.
        u64 size, alignment, expectAlignment;
    } cases[] = {{1, 0, 16}, {100, 64, 64}, {4096, 4096, 4096}, {7, 48, 64}, {0, 0, 16}};
    // The same blob is allocated again without a Free in between, so each Allocate must replace
    // the size and data of the one before.
    for (auto& c : cases) {
        EXPECT_EQ(blob->Allocate(c.size, c.alignment), StatusOk);
        void* data = nullptr;
        EXPECT_EQ(blob->GetData(&data), StatusOk);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % c.expectAlignment, 0u) << c.size << "/" << c.alignment;
        memset(data, 0x5A, c.size);
        blob->GetSize(&size);
        EXPECT_EQ(size, c.size);
        EXPECT_FALSE(blob->IsEmpty());
    }
    EXPECT_EQ(blob->Free(), StatusOk);
    EXPECT_TRUE(blob->IsEmpty());
    // Release would not free the blob, so the test deletes it through its concrete type.
    delete static_cast<CVarnelBlob*>(blob);

    EXPECT_EQ(VarnelBlobFactory(nullptr), StatusInvalidArgument);
}

// Only lower bounds are checked, since a sleep may last longer than asked but not shorter. The 20
// ms sleep must give at least 20000000, as ticks are nanoseconds here.
TEST(NanoTimer, AccumulatesAndResets) {
    CNanoTimer timer;
    timer.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    u64 ticks = timer.Stop();
    EXPECT_GE(ticks, 20000000u);
    u64 ns = 0;
    timer.GetNanoseconds(&ns);
    EXPECT_EQ(ns, ticks);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // No Start comes before this second Stop, yet the 5 ms since the first must still be added to
    // the total.
    timer.Stop();
    u64 ns2 = 0;
    timer.GetNanoseconds(&ns2);
    EXPECT_GE(ns2, ns + 5000000u);
    timer.Reset();
    timer.GetNanoseconds(&ns);
    EXPECT_EQ(ns, 0u);
    void* out = nullptr;
    EXPECT_EQ(timer.QueryInterface(&out, IID_INanoTimer), StatusOk);
}

}  // namespace
