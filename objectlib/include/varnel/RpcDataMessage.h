#pragma once
// One request or reply of the request/reply protocol: a 96-byte little-endian header and an
// optional payload, sent as one ZeroMQ frame. Both the clients and the engine's server build
// and read messages only through this class.
#include "varnel/VarnelBlob.h"

#include <bit>
#include <cstddef>

static_assert(std::endian::native == std::endian::little, "the wire header is written as it is in memory");

/// The first four bytes of every message.
inline constexpr u32 kRpcMagic = 0xBEEFCAFE;
/// Bytes of the header.
inline constexpr u64 kRpcHeaderSize = 96;
/// The largest message accepted from the wire, header included.
inline constexpr u64 kRpcMaxMessageSize = 0x100000;

/// The wire header, field for field.
struct SRpcHeader {
    u32 magic;          ///< kRpcMagic
    u32 command;        ///< an RpcCommand; a reply echoes the request's
    u64 tag;            ///< 0 from the clients; a reply echoes the request's
    u64 status;         ///< reply: the operation's SVarnelStatus in the low 32 bits
    u64 args[8];        ///< request arguments or reply results
    u64 payloadLength;  ///< bytes of payload after the header
};
static_assert(sizeof(SRpcHeader) == kRpcHeaderSize);
static_assert(offsetof(SRpcHeader, magic) == 0);
static_assert(offsetof(SRpcHeader, command) == 4);
static_assert(offsetof(SRpcHeader, tag) == 8);
static_assert(offsetof(SRpcHeader, status) == 16);
static_assert(offsetof(SRpcHeader, args) == 24);
static_assert(offsetof(SRpcHeader, payloadLength) == 88);

/// Command codes of `SRpcHeader::command`.
enum class RpcCommand : u32 {
    Ping = 0x0000,
    GetSimulationState = 0x0100,
    GetSimulationInfo = 0x0200,
    EnableNeuron = 0x1000,
    DisableNeuron = 0x1001,
    GetCompartmentCount = 0x1004,
    GetCompartments = 0x1005,
    QueryNeurons = 0x2001,
    CreateNeuronMapping = 0x3000,
    /// This system's own: the peer is done with the map whose key is args[1]; the engine drops it.
    ReleaseNeuronMapping = 0x3001,
    UpdateNeuronMapping = 0x3002,
    SetNeuronParameter = 0x4000,
};

/// Bytes of each of the two names in a CreateNeuronMapping reply's payload.
inline constexpr u64 kRpcMapNameBytes = 256;

class IRpcDataMessage : public IVarnelBlob {
public:
#ifndef VARNEL_INSTALLED_HEADER
    static const IVarnelGuid& Iid() { return IID_IRpcDataMessage; }
#endif  // VARNEL_INSTALLED_HEADER
    /// Resets the header; with length > 0 allocates a 16-byte aligned payload and sets payloadLength.
    virtual SVarnelStatus AllocatePayload(u64 length) = 0;
    /// Resets the header, allocates the payload as AllocatePayload, writes command and args.
    virtual SVarnelStatus SetRequest(u32 command, u64 a0, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6,
                                     u64 a7, u64 payloadLength) = 0;
    /// As SetRequest, and writes tag and status.
    virtual SVarnelStatus SetReply(u32 command, u64 tag, u64 status, u64 a0, u64 a1, u64 a2, u64 a3, u64 a4,
                                   u64 a5, u64 a6, u64 a7, u64 payloadLength) = 0;
    /// Reads a received message: 0, 257 (empty) or 258 (malformed; the message is unchanged).
    virtual SVarnelStatus Deserialize(const void* data, u64 size) = 0;
    /// Writes the header and payloadLength payload bytes: 0, or StatusBadSize when size is short.
    virtual SVarnelStatus Serialize(void* buffer, u64 size) = 0;
    /// 96 + payloadLength, also into *out when out is not null.
    virtual u64 GetWireSize(u64* out) = 0;
    /// Points *out at the message's header (nothing when out is null).
    virtual void GetHeader(SRpcHeader** out) = 0;

protected:
    ~IRpcDataMessage() = default;
};

#ifndef VARNEL_INSTALLED_HEADER
class CRpcDataMessage : public IRpcDataMessage, public CVarnelBlob {
public:
    CRpcDataMessage();
    ~CRpcDataMessage() override = default;

    u32 AddRef() override { return CVarnelBlob::AddRef(); }
    u32 Release() override { return CVarnelBlob::Release(); }
    SVarnelStatus QueryInterface(void** out, const IVarnelGuid& iid) override;
    SVarnelStatus GetSize(u64* out) override { return CVarnelBlob::GetSize(out); }
    bool IsEmpty() override { return CVarnelBlob::IsEmpty(); }
    SVarnelStatus GetData(void** out) override { return CVarnelBlob::GetData(out); }
    SVarnelStatus Allocate(u64 size, u64 alignment) override;
    SVarnelStatus Free() override;

    SVarnelStatus AllocatePayload(u64 length) override;
    SVarnelStatus SetRequest(u32 command, u64 a0, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6, u64 a7,
                             u64 payloadLength) override;
    SVarnelStatus SetReply(u32 command, u64 tag, u64 status, u64 a0, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5,
                           u64 a6, u64 a7, u64 payloadLength) override;
    SVarnelStatus Deserialize(const void* data, u64 size) override;
    SVarnelStatus Serialize(void* buffer, u64 size) override;
    u64 GetWireSize(u64* out) override;
    void GetHeader(SRpcHeader** out) override;

private:
    void ResetHeader();
    SRpcHeader header;  ///< the message's header; payloadLength is authoritative over the buffer size
};

/// A new message (header reset, no payload) with count 1: 0, 1 when out is null, 256 when it
/// cannot be allocated. The library exports it as RpcDataMessageFactory.
SVarnelStatus CreateRpcDataMessage(IRpcDataMessage** out);
#endif  // VARNEL_INSTALLED_HEADER

extern "C" VARNEL_API SVarnelStatus RpcDataMessageFactory(IRpcDataMessage** out);
