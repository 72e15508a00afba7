/*
 * Keeps a 128-bit identifier as 16 bytes in a heap array and converts it to and from the
 * 8-4-4-4-12 text form. Parsing and formatting are free functions on plain bytes, which the class
 * wraps with argument checks. Copying and comparing take a direct path between objects of this
 * class and go through the interface's CopyTo for others. The fixed interface IDs and the name
 * table at the end are built on the same class.
 */
#include "varnel/VarnelGuid.h"

#include "platform/Random.h"

#include <cstdio>
#include <cstring>

namespace {

// The terminating null also gives -1, which is what keeps ReadPairs from running past the end of a
// string.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The most significant byte goes first on every host: 0x1d8c961f is stored as 1d 8c 96 1f.
void StoreBigEndian(u8* p, u32 v) {
    p[0] = u8(v >> 24);
    p[1] = u8(v >> 16);
    p[2] = u8(v >> 8);
    p[3] = u8(v);
}

// The reverse order: 0x1d8c961f is stored as 1f 96 8c 1d.
void StoreLittleEndian(u8* p, u32 v) {
    p[0] = u8(v);
    p[1] = u8(v >> 8);
    p[2] = u8(v >> 16);
    p[3] = u8(v >> 24);
}

// Reads the pairs of the 8-4-4-4-12 pattern into `temp` (zeroed by the caller); returns the
// number of characters consumed, stopping at the first that does not fit.
size_t ReadPairs(const char* text, u8 temp[16]) {
    // The groups add up to 16 bytes, that is 32 digits, and with the four dashes to 36 characters.
    static const int kGroupBytes[5] = {4, 2, 2, 2, 6};
    size_t pos = 0;
    int byte = 0;
    for (int g = 0; g < 5; ++g) {
        if (g > 0) {
            if (text[pos] != '-') return pos;
            ++pos;
        }
        for (int i = 0; i < kGroupBytes[g]; ++i) {
            int hi = HexValue(text[pos]);
            // The first digit must be checked before the second is read, since text[pos] may be
            // the terminator.
            if (hi < 0) return pos;
            int lo = HexValue(text[pos + 1]);
            if (lo < 0) return pos;
            temp[byte++] = u8(hi * 16 + lo);
            pos += 2;
        }
    }
    return pos;
}

}  // namespace

bool ParseGuidText(const char* text, u8 out[16]) {
    // A null or short text is refused here with `out` untouched.
    if (!text || strnlen(text, 36) < 36) return false;
    u8 temp[16] = {};
    size_t consumed = ReadPairs(text, temp);
    // The bytes are copied even if the text proves malformed: `out` then holds the pairs read so
    // far, followed by zeros.
    memcpy(out, temp, 16);
    // Anything after the 36th character makes the text invalid, so closing braces or trailing
    // blanks are refused.
    return consumed == 36 && text[36] == '\0';
}

// Writes 36 characters and the terminator, in lower case, and so needs the full 37 bytes.
void FormatGuidText(const u8 value[16], char buffer[37]) {
    char* p = buffer;
    for (int i = 0; i < 16; ++i) {
        static const char kHex[] = "0123456789abcdef";
        *p++ = kHex[value[i] >> 4];
        *p++ = kHex[value[i] & 15];
        // Dashes follow bytes 3, 5, 7 and 9, which leaves 4, 2, 2, 2 and 6 bytes per group.
        if (i == 3 || i == 5 || i == 7 || i == 9) *p++ = '-';
    }
    *p = 0;
}

// The empty parentheses zero the array, so a new object starts as the all-zero ID. The other
// constructors delegate here to have the array before they fill it.
CVarnelGuid::CVarnelGuid() : value_(new u8[16]()) {}

CVarnelGuid::CVarnelGuid(u32 a, u32 b, u32 c, u32 d) : CVarnelGuid() { SetWordsBigEndian(a, b, c, d); }

CVarnelGuid::CVarnelGuid(const CVarnelGuid& other) : CVarnelGuid() { memcpy(value_, other.value_, 16); }

// Only the 16 bytes are taken over; the reference count belongs to the object and stays as it is.
CVarnelGuid& CVarnelGuid::operator=(const CVarnelGuid& other) {
    memcpy(value_, other.value_, 16);
    return *this;
}

CVarnelGuid::~CVarnelGuid() { delete[] value_; }

SVarnelStatus CVarnelGuid::Parse(const char* text, u32 length) {
    // The length only has to reach 36; ParseGuidText still requires the string to end exactly
    // there.
    if (!text || length < 36) return StatusInvalidArgument;
    if (strnlen(text, 36) < 36) return StatusInvalidArgument;
    return ParseGuidText(text, value_) ? StatusOk : StatusInvalidArgument;
}

void CVarnelGuid::CopyFrom(const IVarnelGuid& other) {
    if (auto* g = dynamic_cast<const CVarnelGuid*>(&other)) {
        memcpy(value_, g->value_, 16);
    } else {
        other.CopyTo(static_cast<void*>(value_), 16);
    }
}

void CVarnelGuid::SetWordsBigEndian(u32 a, u32 b, u32 c, u32 d) {
    StoreBigEndian(value_, a);
    StoreBigEndian(value_ + 4, b);
    StoreBigEndian(value_ + 8, c);
    StoreBigEndian(value_ + 12, d);
}

void CVarnelGuid::SetWordsLittleEndian(u32 a, u32 b, u32 c, u32 d) {
    StoreLittleEndian(value_, a);
    StoreLittleEndian(value_ + 4, b);
    StoreLittleEndian(value_ + 8, c);
    StoreLittleEndian(value_ + 12, d);
}

SVarnelStatus CVarnelGuid::NewRandom() {
    int result = 0;
    for (int i = 0; i < 4; ++i) {
        u32 word = 0;
        result = platform::CryptoRandom32(&word);
        memcpy(value_ + 4 * i, &word, 4);
    }
    return SVarnelStatus(result);
}

SVarnelStatus CVarnelGuid::Clear() {
    memset(value_, 0, 16);
    return StatusOk;
}

// Each half is a raw copy in host byte order, not a big-endian number. On a little-endian host
// IID_IVarnelObject gives low 0 and high 0x0100000000000000, because its last byte is the 1.
SVarnelStatus CVarnelGuid::Get(u64* low, u64* high) const {
    if (low) memcpy(low, value_, 8);
    if (high) memcpy(high, value_ + 8, 8);
    return StatusOk;
}

SVarnelStatus CVarnelGuid::CopyTo(void* buffer, u32 size) const {
    if (!buffer || size < 16) return StatusBadSize;
    memcpy(buffer, value_, 16);
    return StatusOk;
}

SVarnelStatus CVarnelGuid::CopyTo(u8* buffer, u32 size) const { return CopyTo(static_cast<void*>(buffer), size); }

bool CVarnelGuid::EqualsWords(u64 low, u64 high) const {
    u64 l, h;
    Get(&l, &h);
    return l == low && h == high;
}

bool CVarnelGuid::Equals(const IVarnelGuid& other) const {
    u8 bytes[16];
    if (auto* g = dynamic_cast<const CVarnelGuid*>(&other)) return memcmp(value_, g->value_, 16) == 0;
    // An ID that cannot deliver its bytes counts as different.
    if (other.CopyTo(static_cast<void*>(bytes), 16) != StatusOk) return false;
    return memcmp(value_, bytes, 16) == 0;
}

SVarnelStatus CVarnelGuid::ToString(char* buffer, u32 size) const {
    if (!buffer || size < 37) return StatusBadSize;
    FormatGuidText(value_, buffer);
    return StatusOk;
}

u32 CVarnelGuid::AddRef() { return count_.fetch_add(1) + 1; }

u32 CVarnelGuid::Release() {
    // The new count is kept in a local because the object may be gone by the return. Reaching zero
    // deletes it, so only objects made with new may be released down to zero.
    u32 count = count_.fetch_sub(1) - 1;
    if (count == 0) delete this;
    return count;
}

bool CVarnelGuid::EqualsBytes(const u8 value[16]) const { return memcmp(value_, value, 16) == 0; }

void CVarnelGuid::SetBytes(const u8 value[16]) { memcpy(value_, value, 16); }

// The fixed IDs exist before any other code of the module runs.
#define VARNEL_ID(name, a, b, c, d) const CVarnelGuid name __attribute__((init_priority(101)))(a, b, c, d)
VARNEL_ID(IID_IVarnelObject, 0x00000000, 0x00000000, 0x00000000, 0x00000001);
VARNEL_ID(IID_Reserved9ebabe52, 0x9ebabe52, 0xa9cc4e1f, 0xaeaff8cd, 0x97d14d96);
VARNEL_ID(IID_ISimulation, 0x581c688b, 0x9a3b4610, 0xa1c6059e, 0xc83e4b74);
// The words are stored big-endian, so the text form reads like the constants: this one prints as
// 1d8c961f-faf6-49ae-b9a1-986aae06b2fb.
VARNEL_ID(IID_IVarnelBlob, 0x1d8c961f, 0xfaf649ae, 0xb9a1986a, 0xae06b2fb);
VARNEL_ID(IID_IVarnelRpcClient, 0xc7f27fb8, 0x777442ad, 0x82a29f3c, 0xba31b67a);
VARNEL_ID(IID_IVarnelRpcServer, 0x086ca38c, 0xa1b64dd7, 0xa9f4d813, 0xbd45c57d);
VARNEL_ID(IID_IRpcDataMessage, 0x76106236, 0xfd3b4621, 0xa39bf050, 0x69e2d310);
VARNEL_ID(IID_IVarnelRpcApi, 0xd43b2c55, 0x5fc740a7, 0xabab7de7, 0xff60caa2);
VARNEL_ID(IID_INanoTimer, 0x0573272a, 0x1bf34738, 0xbc4fe7a4, 0x0a15093d);
VARNEL_ID(IID_IThreadBarrier, 0xbe2d0e58, 0x80704f34, 0xbc3f3c7b, 0xc9639fe0);
VARNEL_ID(IID_IComputeMgr, 0x1510d733, 0xf80342b1, 0x86f11f8a, 0x4a2dd0fe);
VARNEL_ID(CpuComputeNodeId, 0x79b63c6c, 0x45fc401c, 0xae9c28a5, 0xc523f23b);
VARNEL_ID(IID_INeuronDataMap, 0x488eb859, 0xba5f4461, 0x8925d185, 0x6b0d0758);
VARNEL_ID(IID_IVarnelEvent, 0x7a332495, 0x13e04fbb, 0x96f3e7d7, 0x32700d48);
VARNEL_ID(IID_AllOnes, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff);
#undef VARNEL_ID

// GetInterfaceID searches this table from the top and stops at the null pair, which must therefore
// remain the last entry.
const SInterfaceName InterfaceNameTable[] = {
    {&IID_IComputeMgr, "IComputeMgr"},
    {nullptr, nullptr},
};
