// The neuron data map's own part: the names, the id and the reader side. The copies of the
// engine's records are the engine's (its tests make and read real maps).
#include "FatalRecorder.h"
#include "varnel/NeuronDataMap.h"
#include "varnel/VarnelEvent.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

/// A creator map whose shared memory holds a byte pattern instead of neuron records.
class CPatternMap final : public CNeuronDataMap {
public:
    explicit CPatternMap(u64 bytes) : CNeuronDataMap(1, &kIndex, 1, nullptr, nullptr, 0, 0, 0, 0, nullptr) {
        const SVarnelStatus status = CreateSharedMemory(bytes);
        if (status == StatusOk) {
            auto* p = static_cast<u8*>(Header().base);
            for (u64 i = 0; i < bytes; ++i) p[i] = u8(i * 7 + 1);
        }
        SetOpenStatus(status);
    }
    static constexpr u32 kIndex = 5;
};

class DataMapReader : public ::testing::Test {
protected:
    FatalRecorder recorder;
    std::string& log = recorder.console;
};

TEST(MapNameGenerator, StepsFourMultiplyWithCarryStreams) {
    SMapNameGenerator g;
    const u32 values[8] = {1, 2, 0x10000, 0x20000, 0xFFFFFFFF, 0xFFFFFFFF, 0x12345678, 0x9ABCDEF0};
    g.Start(values);
    EXPECT_EQ(g.z[1], 0x10000u);
    EXPECT_EQ(g.w[1], 0x20000u);
    u32 out[4];
    g.Step(out);
    // Stream 0: z = 18000 * 1 + 0, w = 30903 * 2 + 0 = 61806.
    EXPECT_EQ(g.z[0], 18000u);
    EXPECT_EQ(g.w[0], 61806u);
    EXPECT_EQ(out[0], (18000u << 16) + 61806u);
    // Stream 1: z = 0 + 1, w = 0 + 2.
    EXPECT_EQ(out[1], (1u << 16) + 2u);
    // Stream 2: z = 18000 * 65535 + 65535, w = 30903 * 65535 + 65535, modulo 2^32.
    const u32 z2 = 18000u * 65535u + 65535u, w2 = 30903u * 65535u + 65535u;
    EXPECT_EQ(out[2], (z2 << 16) + (w2 & 0xFFFF));
    const u32 z3 = 18000u * 0x5678u + 0x1234u, w3 = 30903u * 0xDEF0u + 0x9ABCu;
    EXPECT_EQ(out[3], (z3 << 16) + (w3 & 0xFFFF));
}

TEST_F(DataMapReader, OpensTheCreatorsMemoryAndEventByName) {
    CPatternMap creator(464);
    ASSERT_EQ(creator.OpenStatus(), StatusOk);
    SNeuronMapHeader* c = nullptr;
    ASSERT_EQ(creator.GetHeader(&c), StatusOk);
    EXPECT_EQ(c->size, 464u);
    EXPECT_EQ(c->base, c->view);
    EXPECT_GE(c->mapping, 0);
    EXPECT_EQ(creator.CreateNeuronMapping(), StatusInvalidArgument);  // no records to copy here

    CNeuronDataMap reader(1, &CPatternMap::kIndex, 0, c->mapName, c->eventName, c->size, c->id, 3, 10,
                          c->base);
    ASSERT_EQ(reader.OpenStatus(), StatusOk);
    SNeuronMapHeader* r = nullptr;
    reader.GetHeader(&r);
    EXPECT_NE(r->base, c->base);  // the creator's address is not taken
    EXPECT_EQ(r->id, c->id);
    EXPECT_EQ(r->compartmentTotal, 3u);
    EXPECT_EQ(r->terminalTotal, 10u);
    EXPECT_EQ(r->neuronIndices[0], CPatternMap::kIndex);
    EXPECT_EQ(memcmp(r->base, c->base, 464), 0);

    // Offsets are resolved inside the map only.
    EXPECT_EQ(NeuronMapAt(r, 460, 4), static_cast<const u8*>(r->base) + 460);
    EXPECT_EQ(NeuronMapAt(r, 461, 4), nullptr);
    EXPECT_EQ(NeuronMapAt(r, ~u64(0), 2), nullptr);

    // One event under one name: the creator's signal wakes the reader.
    IVarnelEvent* mine = nullptr;
    IVarnelEvent* theirs = nullptr;
    reader.GetEvent(&mine);
    creator.GetEvent(&theirs);
    theirs->Set();
    EXPECT_EQ(mine->Wait(10000), StatusOk);
}

TEST_F(DataMapReader, FailuresAreFatal) {
    auto* creator = new CPatternMap(200);
    ASSERT_EQ(creator->OpenStatus(), StatusOk);
    SNeuronMapHeader* c = nullptr;
    creator->GetHeader(&c);
    const std::string name = c->mapName, eventName = c->eventName;
    const u64 size = c->size;
    const u32 index = CPatternMap::kIndex;

    {  // a size larger than the object
        CNeuronDataMap reader(1, &index, 0, name.c_str(), eventName.c_str(), size + 1, 0, 0, 0, nullptr);
        EXPECT_NE(reader.OpenStatus(), StatusOk);
        EXPECT_NE(recorder.exitStatus, 0);
        EXPECT_NE(log.find("CNeuronDataMap: shared memory mapping error"), std::string::npos) << log;
    }
    delete creator;  // the engine's map ends; its name goes with it
    recorder.exitStatus = 0;
    log.clear();
    CNeuronDataMap late(1, &index, 0, name.c_str(), eventName.c_str(), size, 0, 0, 0, nullptr);
    EXPECT_NE(late.OpenStatus(), StatusOk);
    EXPECT_NE(recorder.exitStatus, 0);
    EXPECT_NE(log.find("CNeuronDataMap: error while accessing shared memory!"), std::string::npos) << log;
    SNeuronMapHeader* h = nullptr;
    late.GetHeader(&h);
    EXPECT_EQ(h->base, nullptr);
    EXPECT_EQ(NeuronMapAt(h, 0, 1), nullptr);
}

}  // namespace
