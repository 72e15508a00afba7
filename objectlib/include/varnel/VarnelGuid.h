#pragma once
// 16-byte interface identifiers: the reference-counted ID object (and, for the system, its class and
// the fixed ID table).
#include "varnel/VarnelTypes.h"

#include <atomic>

/// A 16-byte identifier with its own reference count. Slot order is part of the contract.
class IVarnelGuid {
public:
    virtual SVarnelStatus Parse(const char* text, u32 length) = 0;
    virtual void CopyFrom(const IVarnelGuid& other) = 0;
    virtual void SetWordsBigEndian(u32 a, u32 b, u32 c, u32 d) = 0;
    virtual void SetWordsLittleEndian(u32 a, u32 b, u32 c, u32 d) = 0;
    virtual SVarnelStatus NewRandom() = 0;
    virtual SVarnelStatus Clear() = 0;
    virtual SVarnelStatus Get(u64* low, u64* high) const = 0;
    virtual SVarnelStatus CopyTo(void* buffer, u32 size) const = 0;
    virtual SVarnelStatus CopyTo(u8* buffer, u32 size) const = 0;
    virtual bool EqualsWords(u64 low, u64 high) const = 0;
    virtual bool Equals(const IVarnelGuid& other) const = 0;
    virtual SVarnelStatus ToString(char* buffer, u32 size) const = 0;
    virtual u32 AddRef() = 0;
    virtual u32 Release() = 0;
    virtual ~IVarnelGuid() = default;
    virtual bool EqualsBytes(const u8 value[16]) const = 0;
    virtual void SetBytes(const u8 value[16]) = 0;
};

class CVarnelGuid;

#ifndef VARNEL_INSTALLED_HEADER
class CVarnelGuid final : public IVarnelGuid {
public:
    /// Zero-valued ID with count 0. Throws std::bad_alloc when the value cannot be allocated.
    CVarnelGuid();
    /// ID from the four 32-bit groups of the text form (most significant byte first).
    CVarnelGuid(u32 a, u32 b, u32 c, u32 d);
    CVarnelGuid(const CVarnelGuid& other);
    CVarnelGuid& operator=(const CVarnelGuid& other);

    SVarnelStatus Parse(const char* text, u32 length) override;
    void CopyFrom(const IVarnelGuid& other) override;
    void SetWordsBigEndian(u32 a, u32 b, u32 c, u32 d) override;
    void SetWordsLittleEndian(u32 a, u32 b, u32 c, u32 d) override;
    SVarnelStatus NewRandom() override;
    SVarnelStatus Clear() override;
    SVarnelStatus Get(u64* low, u64* high) const override;
    SVarnelStatus CopyTo(void* buffer, u32 size) const override;
    SVarnelStatus CopyTo(u8* buffer, u32 size) const override;
    bool EqualsWords(u64 low, u64 high) const override;
    bool Equals(const IVarnelGuid& other) const override;
    SVarnelStatus ToString(char* buffer, u32 size) const override;
    u32 AddRef() override;
    u32 Release() override;
    ~CVarnelGuid() override;
    bool EqualsBytes(const u8 value[16]) const override;
    void SetBytes(const u8 value[16]) override;

    /// The raw 16 bytes (byte 0 first).
    const u8* Bytes() const { return value_; }

private:
    u8* value_;
    std::atomic<u32> count_{0};
};

/// Reads the 36-character text form into 16 bytes. Returns true when accepted. `out` receives
/// the pairs read before a mismatch (zero after it) unless the text was too short or null.
bool ParseGuidText(const char* text, u8 out[16]);

/// Writes the 36 lower-case characters and a terminator into `buffer` (37 bytes).
void FormatGuidText(const u8 value[16], char buffer[37]);

// The fixed interface IDs. Each module holds its own copies, made before its other code runs.
extern const CVarnelGuid IID_IVarnelObject;
extern const CVarnelGuid IID_Reserved9ebabe52;
extern const CVarnelGuid IID_ISimulation;
extern const CVarnelGuid IID_IVarnelBlob;
extern const CVarnelGuid IID_IVarnelRpcClient;
extern const CVarnelGuid IID_IVarnelRpcServer;
extern const CVarnelGuid IID_IRpcDataMessage;
extern const CVarnelGuid IID_IVarnelRpcApi;
extern const CVarnelGuid IID_INanoTimer;
extern const CVarnelGuid IID_IThreadBarrier;
extern const CVarnelGuid IID_IComputeMgr;
extern const CVarnelGuid CpuComputeNodeId;
extern const CVarnelGuid IID_INeuronDataMap;
extern const CVarnelGuid IID_IVarnelEvent;
extern const CVarnelGuid IID_AllOnes;

/// Entry of the interface-name table of GetInterfaceID; the table ends with a null ID.
struct SInterfaceName {
    const IVarnelGuid* id;
    const char* name;
};
extern const SInterfaceName InterfaceNameTable[];
#endif  // VARNEL_INSTALLED_HEADER
