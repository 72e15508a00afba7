// The map reader of neuronprobe on maps laid out byte by byte by the test (neuron records, then
// compartment records, then axon terminals, with the record fields at their documented offsets),
// sound and damaged. Each map lives in a buffer of exactly its length, so that the sanitizer
// build catches any read beyond it.
#include "NeuronMapProbe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

constexpr u64 kRecord = 96, kCompartment = 96, kTerminal = 8;
constexpr u64 kOffsetField = 48, kCountField = 80, kVoltageField = 32;

/// A map as another process writes it: neuron i has counts[i] compartments (soma voltage
/// -60 - i) and `terminals` axon terminals.
struct SMapImage {
    std::vector<u8> bytes;
    std::vector<u32> indices;
    u64 compartments = 0, terminals = 0;

    SMapImage(const std::vector<u8>& counts, u32 terminalsEach) {
        const u64 n = counts.size();
        for (u8 c : counts) compartments += c;
        terminals = n * terminalsEach;
        bytes.assign(n * kRecord + compartments * kCompartment + terminals * kTerminal, 0xEE);
        u64 at = n * kRecord;
        for (u64 i = 0; i < n; ++i) {
            indices.push_back(u32(1000 + 7 * i));
            Put(i * kRecord + kOffsetField, at);
            bytes[i * kRecord + kCountField] = counts[i];
            for (u32 c = 0; c < counts[i]; ++c) PutF32(at + c * kCompartment + kVoltageField, -60.0f - float(i) - 0.5f * c);
            at += counts[i] * kCompartment;
        }
    }
    void Put(u64 at, u64 value) { memcpy(&bytes[at], &value, 8); }
    void PutF32(u64 at, float value) { memcpy(&bytes[at], &value, 4); }
    SNeuronMapHeader Header() {
        SNeuronMapHeader h{};
        h.neuronCount = u32(indices.size());
        h.neuronIndices = indices.data();
        h.compartmentTotal = compartments;
        h.terminalTotal = terminals;
        h.base = h.view = bytes.data();
        h.size = bytes.size();
        return h;
    }
};

TEST(NeuronMapProbe, ReadsTheSomaOfRecordsThatHoldData) {
    // 96 + 288 + 80 bytes for one neuron of 3 compartments and 10 terminals, as the engine makes it.
    SMapImage single({3}, 10);
    ASSERT_EQ(single.bytes.size(), 464u);
    std::vector<SProbedNeuron> found;
    std::string damage;
    SNeuronMapHeader h = single.Header();
    ASSERT_TRUE(ReadMappedSomaVoltages(h, 10, &found, &damage)) << damage;
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].position, 0u);
    EXPECT_EQ(found[0].realIndex, 1000u);
    EXPECT_EQ(found[0].vSoma, -60.0f);

    // The second record holds no compartments: left out, the others keep their places.
    SMapImage three({1, 0, 2}, 4);
    h = three.Header();
    ASSERT_TRUE(ReadMappedSomaVoltages(h, 10, &found, &damage)) << damage;
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].realIndex, 1000u);
    EXPECT_EQ(found[1].position, 2u);
    EXPECT_EQ(found[1].realIndex, 1014u);
    EXPECT_EQ(found[1].vSoma, -62.0f);

    // Only the first `limit` records are read.
    SMapImage many(std::vector<u8>(25, 1), 0);
    h = many.Header();
    ASSERT_TRUE(ReadMappedSomaVoltages(h, 10, &found, &damage)) << damage;
    ASSERT_EQ(found.size(), 10u);
    EXPECT_EQ(found[9].position, 9u);
    EXPECT_EQ(found[9].vSoma, -69.0f);
}

TEST(NeuronMapProbe, DamagedMapsAreReportedAndNotReadBeyond) {
    const struct {
        const char* what;
        void (*damage)(SMapImage& m, SNeuronMapHeader& h);
    } cases[] = {
        {"no memory", [](SMapImage&, SNeuronMapHeader& h) { h.base = h.view = nullptr; }},
        {"a length of 0", [](SMapImage&, SNeuronMapHeader& h) { h.size = 0; }},
        {"one compartment more than the length holds", [](SMapImage&, SNeuronMapHeader& h) { ++h.compartmentTotal; }},
        {"one terminal fewer than the length holds", [](SMapImage&, SNeuronMapHeader& h) { --h.terminalTotal; }},
        {"a compartment count that wraps the sum",
         [](SMapImage&, SNeuronMapHeader& h) { h.compartmentTotal = (u64(1) << 63) / 3 + 1; }},
        {"a terminal count that wraps the sum", [](SMapImage&, SNeuronMapHeader& h) { h.terminalTotal = ~u64(0) / 8; }},
        {"more neuron records than the length",
         [](SMapImage&, SNeuronMapHeader& h) { h.neuronCount = u32(h.size / 96 + 1); }},
        {"compartments in the terminal area", [](SMapImage& m, SNeuronMapHeader& h) { m.Put(48, h.size - 8); }},
        {"compartments at the end", [](SMapImage& m, SNeuronMapHeader& h) { m.Put(48, h.size); }},
        {"compartments past the end", [](SMapImage& m, SNeuronMapHeader& h) { m.Put(96 + 48, h.size + 4096); }},
        {"an address that wraps", [](SMapImage& m, SNeuronMapHeader&) { m.Put(2 * 96 + 48, ~u64(0) - 31); }},
        {"compartments among the neuron records", [](SMapImage& m, SNeuronMapHeader&) { m.Put(48, 96); }},
        {"compartments off the record boundary", [](SMapImage& m, SNeuronMapHeader&) { m.Put(48, 3 * 96 + 8); }},
        {"more compartments than the area holds", [](SMapImage& m, SNeuronMapHeader&) { m.bytes[2 * 96 + 80] = 3; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SMapImage map({1, 2, 1}, 2);
        SNeuronMapHeader h = map.Header();
        c.damage(map, h);
        std::vector<SProbedNeuron> found(1);
        std::string damage;
        EXPECT_FALSE(ReadMappedSomaVoltages(h, 10, &found, &damage));
        EXPECT_FALSE(damage.empty());
        EXPECT_TRUE(found.empty());
    }
    // A damaged record past the limit is never looked at.
    SMapImage map({1, 1, 1}, 0);
    map.Put(2 * 96 + 48, ~u64(0));
    SNeuronMapHeader h = map.Header();
    std::vector<SProbedNeuron> found;
    std::string damage;
    EXPECT_TRUE(ReadMappedSomaVoltages(h, 2, &found, &damage)) << damage;
    EXPECT_EQ(found.size(), 2u);
}

}  // namespace
