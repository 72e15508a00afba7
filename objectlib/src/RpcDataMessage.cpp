/*
 * Builds, reads and writes request/reply messages: a fixed header followed by an optional payload
 * kept in the underlying blob. SetRequest and SetReply fill a message for sending and Serialize
 * writes it into one buffer; Deserialize checks a received buffer and takes it in. The header's
 * payloadLength ties the two parts together and decides how many payload bytes are copied.
 */
#include "varnel/RpcDataMessage.h"

#include <cstring>
#include <new>

CRpcDataMessage::CRpcDataMessage() { ResetHeader(); }

void CRpcDataMessage::ResetHeader() {
    memset(&header, 0, sizeof header);
    header.magic = kRpcMagic;
}

SVarnelStatus CRpcDataMessage::QueryInterface(void** out, const IVarnelGuid& iid) {
    if (iid.Equals(IRpcDataMessage::Iid())) return GetInterface(out, static_cast<IRpcDataMessage*>(this));
    return CVarnelBlob::QueryInterface(out, iid);
}

SVarnelStatus CRpcDataMessage::Allocate(u64 bytes, u64 alignment) {
    ResetHeader();
    if (bytes > 0) {
        CVarnelBlob::Allocate(bytes, 16);
        header.payloadLength = bytes;
    }
    return StatusOk;
}

SVarnelStatus CRpcDataMessage::Free() {
    ResetHeader();
    return CVarnelBlob::Free();
}

SVarnelStatus CRpcDataMessage::AllocatePayload(u64 length) {
    ResetHeader();
    if (length > 0) {
        CVarnelBlob::Allocate(length, 16);
        header.payloadLength = length;
    }
    return StatusOk;
}

SVarnelStatus CRpcDataMessage::SetRequest(u32 command, u64 a0, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6,
                                          u64 a7, u64 payloadLength) {
    // Comes first because it clears the header; a command or argument written before it would be
    // lost.
    AllocatePayload(payloadLength);
    header.command = command;
    const u64 args[8] = {a0, a1, a2, a3, a4, a5, a6, a7};
    memcpy(header.args, args, sizeof args);
    return StatusOk;
}

SVarnelStatus CRpcDataMessage::SetReply(u32 command, u64 tag, u64 status, u64 a0, u64 a1, u64 a2, u64 a3, u64 a4,
                                        u64 a5, u64 a6, u64 a7, u64 payloadLength) {
    // SetRequest clears the header too, so tag and status are written after it.
    SetRequest(command, a0, a1, a2, a3, a4, a5, a6, a7, payloadLength);
    header.tag = tag;
    header.status = status;
    return StatusOk;
}

SVarnelStatus CRpcDataMessage::Deserialize(const void* bytes, u64 length) {
    if (!bytes || length == 0) return StatusEmptyMessage;
    // Every check comes before any write: a malformed frame leaves the message as it was.
    if (length < kRpcHeaderSize || length > kRpcMaxMessageSize) return StatusBadMessage;
    // Checked in a local copy, which also spares the caller's buffer any need of alignment.
    SRpcHeader received;
    memcpy(&received, bytes, sizeof received);
    if (received.magic != kRpcMagic) return StatusBadMessage;
    // The subtraction cannot wrap, as length was found to be at least the header's size. Bytes
    // beyond the payload are accepted and not copied.
    if (received.payloadLength > length - kRpcHeaderSize) return StatusBadMessage;

    ResetHeader();
    CVarnelBlob::Allocate(length, 16);  // the whole frame's size; payloadLength says what is used
    header = received;
    if (received.payloadLength > 0) {
        memcpy(data, static_cast<const u8*>(bytes) + kRpcHeaderSize, size_t(received.payloadLength));
    }
    return StatusOk;
}

SVarnelStatus CRpcDataMessage::Serialize(void* buffer, u64 length) {
    // GetWireSize gives the same sum, so a caller can ask it how large the buffer must be.
    const u64 wire = kRpcHeaderSize + header.payloadLength;
    if (!buffer || length < wire) return StatusBadSize;
    // The header is handed out for writing: never read past the payload actually allocated.
    if (header.payloadLength > size) return StatusBadMessage;
    memcpy(buffer, &header, sizeof header);
    if (header.payloadLength > 0) {
        memcpy(static_cast<u8*>(buffer) + kRpcHeaderSize, data, size_t(header.payloadLength));
    }
    return StatusOk;
}

u64 CRpcDataMessage::GetWireSize(u64* out) {
    const u64 wire = kRpcHeaderSize + header.payloadLength;
    if (out) *out = wire;
    return wire;
}

// Gives access to the live header: a changed payloadLength changes the wire size without
// allocating anything.
void CRpcDataMessage::GetHeader(SRpcHeader** out) {
    if (out) *out = &header;
}

SVarnelStatus CreateRpcDataMessage(IRpcDataMessage** out) {
    auto* message = new (std::nothrow) CRpcDataMessage();
    if (!message) return StatusOutOfMemory;
    // Holds a reference of its own while QueryInterface runs, and drops it whatever the outcome.
    message->AddRef();
    SVarnelStatus status = message->QueryInterface(reinterpret_cast<void**>(out), IID_IRpcDataMessage);
    message->Release();
    if (status != StatusOk) delete message;  // nothing was handed out
    return status;
}
