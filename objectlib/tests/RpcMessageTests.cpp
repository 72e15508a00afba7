/*
 * Checks how a message turns into wire bytes and back: a 96-byte header followed by as much
 * payload as the header announces. Frame builds received frames whose announced length may
 * disagree with their real size, and the tests feed them to Deserialize or compare what Serialize
 * writes. A refused frame must leave the message as it was. The same message object can be filled
 * again and again, so the tests also check that nothing of an earlier use shows in its header.
 */
#include "varnel/RpcDataMessage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

/// A received frame: a header with the given payload length, then `size` - 96 payload bytes.
std::vector<u8> Frame(u64 size, u64 announcedPayload, u32 magic = kRpcMagic) {
    // Starts as zeros. A size below 96 leaves no room for a header, so such a frame stays all
    // zero.
    std::vector<u8> f(size_t(size), 0);
    if (size >= kRpcHeaderSize) {
        SRpcHeader h{};
        h.magic = magic;
        h.command = u32(RpcCommand::GetSimulationInfo);
        h.tag = 0x1122334455667788ull;
        h.status = 4;
        for (int i = 0; i < 8; ++i) h.args[i] = 100 + i;
        // Written as given, even when it does not match `size`; this is how the tests make frames
        // that lie about their payload.
        h.payloadLength = announcedPayload;
        memcpy(f.data(), &h, sizeof h);
        // The pattern depends on the position, so a payload copied from the wrong offset is
        // noticed. The first payload byte is 96 * 7 = 672, cut to 160.
        for (u64 i = kRpcHeaderSize; i < size; ++i) f[size_t(i)] = u8(i * 7);
    }
    return f;
}

struct MessageHolder {
    MessageHolder() { EXPECT_EQ(RpcDataMessageFactory(&message), StatusOk); }
    ~MessageHolder() { DestroyVarnelObject(message); }
    // Points into the message itself: later changes to the message show through it, and writes
    // through it change the message.
    SRpcHeader* Header() const {
        SRpcHeader* h = nullptr;
        message->GetHeader(&h);
        return h;
    }
    IRpcDataMessage* message = nullptr;
};

// `size` counts the whole frame with its header, `announced` just the payload length written into
// that header.
struct FrameCase {
    const char* name;
    u64 size;
    u64 announced;
    SVarnelStatus expected;
};

// A frame is accepted when it holds a full header, is no larger than kRpcMaxMessageSize, and has
// room for the announced payload. 196 bytes hold 96 + 100 exactly, while 150 do not. The announced
// ~0 is the case for overflow: 96 + ~0 wraps round to 95 in 64 bits, which would seem to fit into
// 200.
TEST(RpcMessage, DeserializeFrames) {
    const FrameCase cases[] = {
        {"Short95", 95, 0, StatusBadMessage},
        {"Exact96", 96, 0, StatusOk},
        {"PayloadLongerThanFrame150", 150, 100, StatusBadMessage},
        {"Payload196", 196, 100, StatusOk},
        {"PayloadShorterThanFrame", 196, 40, StatusOk},
        {"LargestFrame", kRpcMaxMessageSize, kRpcMaxMessageSize - 96, StatusOk},
        {"OverLimitValidHeader", kRpcMaxMessageSize + 1, 0, StatusBadMessage},
        {"OverLimitFullPayload", kRpcMaxMessageSize + 1, kRpcMaxMessageSize + 1 - 96, StatusBadMessage},
        {"HugeAnnouncedPayload", 200, ~0ull, StatusBadMessage},
    };
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.name);
        MessageHolder m;
        // Fills the arguments with nines, so that a partly applied bad frame would show in the
        // comparison below.
        m.message->SetRequest(u32(RpcCommand::Ping), 9, 9, 9, 9, 9, 9, 9, 9, 0);
        // A copy, because the pointer from Header would follow any change to the message.
        const SRpcHeader before = *m.Header();
        std::vector<u8> f = Frame(c.size, c.announced);
        EXPECT_EQ(m.message->Deserialize(f.data(), f.size()), c.expected);
        if (c.expected != StatusOk) {
            // Malformed input never changes the message.
            EXPECT_EQ(memcmp(m.Header(), &before, sizeof before), 0);
            continue;
        }
        const SRpcHeader* h = m.Header();
        EXPECT_EQ(memcmp(h, f.data(), 96), 0);  // every header field as received
        EXPECT_EQ(h->payloadLength, c.announced);
        u64 size = 0;
        m.message->GetSize(&size);
        EXPECT_EQ(size, c.size);  // the buffer takes the whole frame; payloadLength says what is used
        void* data = nullptr;
        m.message->GetData(&data);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % 16, 0u);
        EXPECT_EQ(memcmp(data, f.data() + 96, size_t(c.announced)), 0);
        // The wire size follows the announced length and not the buffer: a 196-byte frame
        // announcing 40 gives 136.
        EXPECT_EQ(m.message->GetWireSize(nullptr), 96 + c.announced);
    }
}

// A null pointer or a length of 0 counts as no message, which has a different status from a
// malformed one. A frame with a foreign magic is refused, and the message keeps its own.
TEST(RpcMessage, EmptyAndForeignInput) {
    MessageHolder m;
    std::vector<u8> f = Frame(96, 0);
    EXPECT_EQ(m.message->Deserialize(nullptr, 96), StatusEmptyMessage);
    EXPECT_EQ(m.message->Deserialize(f.data(), 0), StatusEmptyMessage);
    std::vector<u8> bad = Frame(96, 0, 0xCAFEBEEF);
    EXPECT_EQ(m.message->Deserialize(bad.data(), bad.size()), StatusBadMessage);
    EXPECT_EQ(m.Header()->magic, kRpcMagic);
}

// 96 + 12 = 108 bytes. GetWireSize returns the size and also stores it when given a pointer. A
// buffer one byte short is refused before the first byte is written.
TEST(RpcMessage, SerializeWritesHeaderThenPayload) {
    MessageHolder m;
    m.message->SetReply(u32(RpcCommand::QueryNeurons), 77, 0x8000000, 1, 2, 3, 4, 5, 6, 7, 8, 12);
    void* data = nullptr;
    m.message->GetData(&data);
    memcpy(data, "hello, world", 12);
    u64 wire = 0;
    EXPECT_EQ(m.message->GetWireSize(&wire), 108u);
    EXPECT_EQ(wire, 108u);

    // The filler 0xEE shows which bytes were touched: out[0] after the refused call, and out[108],
    // just past the message, after the successful one.
    std::vector<u8> out(200, 0xEE);
    EXPECT_EQ(m.message->Serialize(out.data(), 107), StatusBadSize);  // one byte short
    EXPECT_EQ(out[0], 0xEE);                                          // nothing written
    EXPECT_EQ(m.message->Serialize(out.data(), 108), StatusOk);
    SRpcHeader h;
    memcpy(&h, out.data(), 96);
    EXPECT_EQ(h.magic, kRpcMagic);
    EXPECT_EQ(h.command, 0x2001u);
    EXPECT_EQ(h.tag, 77u);
    EXPECT_EQ(h.status, 0x8000000u);
    EXPECT_EQ(h.args[0], 1u);
    EXPECT_EQ(h.args[7], 8u);
    EXPECT_EQ(h.payloadLength, 12u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()) + 96, 12), "hello, world");
    EXPECT_EQ(out[108], 0xEE);

    // Round trip through a second message.
    MessageHolder back;
    EXPECT_EQ(back.message->Deserialize(out.data(), 108), StatusOk);
    EXPECT_EQ(memcmp(back.Header(), m.Header(), 96), 0);
}

// The reply sets a tag, a status and 64 payload bytes. Had SetRequest left any of them, the ping
// would go out with old values or a payload it does not have; its wire size must be the bare 96.
TEST(RpcMessage, ReusedMessageStartsFromAResetHeader) {
    MessageHolder m;
    m.message->SetReply(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 64);
    m.message->SetRequest(u32(RpcCommand::Ping), 0, 0, 0, 0, 0, 0, 0, 0, 0);
    const SRpcHeader* h = m.Header();
    EXPECT_EQ(h->payloadLength, 0u);
    EXPECT_EQ(h->tag, 0u);
    EXPECT_EQ(h->status, 0u);
    EXPECT_EQ(h->magic, kRpcMagic);
    std::vector<u8> out(96);
    EXPECT_EQ(m.message->Serialize(out.data(), out.size()), StatusOk);
    EXPECT_EQ(m.message->GetWireSize(nullptr), 96u);
}

TEST(RpcMessage, FloatArgumentTravelsAsItsBits) {
    MessageHolder m;
    const float value = 100.0f;
    u32 bits;
    memcpy(&bits, &value, 4);
    m.message->SetRequest(u32(RpcCommand::SetNeuronParameter), 0, 7, 1, bits, 0, 0, 0, 0, 0);
    std::vector<u8> out(96);
    ASSERT_EQ(m.message->Serialize(out.data(), out.size()), StatusOk);
    const u8 expected[8] = {0x00, 0x00, 0xC8, 0x42, 0, 0, 0, 0};  // 0x42C80000, high half 0
    // The arguments start at byte 24, after magic, command, tag and status. args[3] is therefore
    // at 24 + 3 * 8 = 48.
    EXPECT_EQ(memcmp(out.data() + 24 + 3 * 8, expected, 8), 0);
}

// Allocating the message as a plain blob clears the command 5 set by SetReply and records 33 as
// the payload length. After Free the message is empty but still has a valid magic.
TEST(RpcMessage, BlobSlotsResetTheHeader) {
    MessageHolder m;
    m.message->SetReply(5, 6, 7, 1, 1, 1, 1, 1, 1, 1, 1, 0);
    EXPECT_EQ(m.message->Allocate(33, 0), StatusOk);
    EXPECT_EQ(m.Header()->command, 0u);
    EXPECT_EQ(m.Header()->payloadLength, 33u);
    EXPECT_FALSE(m.message->IsEmpty());
    EXPECT_EQ(m.message->Free(), StatusOk);
    EXPECT_TRUE(m.message->IsEmpty());
    EXPECT_EQ(m.Header()->payloadLength, 0u);
    EXPECT_EQ(m.Header()->magic, kRpcMagic);
}

// Just 8 payload bytes exist, while the header claims 4096. The output buffer is large enough for
// the claim, so the refusal has to come from comparing the header with the real payload, not from
// the buffer size.
TEST(RpcMessage, TamperedLengthIsNotReadPastThePayload) {
    MessageHolder m;
    m.message->AllocatePayload(8);
    m.Header()->payloadLength = 4096;  // the header is handed out writable
    std::vector<u8> out(96 + 4096);
    EXPECT_EQ(m.message->Serialize(out.data(), out.size()), StatusBadMessage);
}

TEST(RpcMessage, FactoryAndInterfaces) {
    IRpcDataMessage* message = nullptr;
    ASSERT_EQ(RpcDataMessageFactory(&message), StatusOk);
    auto* object = dynamic_cast<VarnelObject*>(static_cast<IVarnelObject*>(message));
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->RefCount(), 1u);
    EXPECT_TRUE(message->IsEmpty());
    SRpcHeader* h = nullptr;
    message->GetHeader(&h);
    EXPECT_EQ(h->magic, kRpcMagic);
    EXPECT_EQ(h->payloadLength, 0u);
    message->GetHeader(nullptr);  // nothing happens

    void* out = nullptr;
    // A successful QueryInterface adds a reference and a refused one does not, so the count after
    // both calls is 2: one from the factory and one from here.
    EXPECT_EQ(message->QueryInterface(&out, IID_IRpcDataMessage), StatusOk);
    EXPECT_EQ(out, static_cast<void*>(message));
    EXPECT_EQ(message->QueryInterface(&out, IID_IThreadBarrier), StatusNoInterface);
    EXPECT_EQ(object->RefCount(), 2u);
    DestroyVarnelObject(message);

    EXPECT_EQ(RpcDataMessageFactory(nullptr), StatusInvalidArgument);
}

}  // namespace
