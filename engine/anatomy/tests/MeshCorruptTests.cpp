// Files the reader must refuse: each case names what is wrong, the error expected when the
// file's size is known (a file or memory) and when it is not (a caller's stream), and a fragment of
// the message. Every refusal leaves an empty context and one log line.
#include "testsupport/anatomy/MeshTestData.h"
#include "anatomy/LzmaCodec.h"
#include "anatomy/MeshCodec.h"
#include "anatomy/MeshFile.h"
#include "anatomy/MeshFormat.h"
#include "varnel/VarnelLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

using namespace meshformat;

namespace {

// Builds small mesh files in memory, damages them one field at a time and checks how the reader
// refuses them. SFileBuilder and STetra write files by hand, and BaseFile adds one from the
// library's own encoder. Walk maps field names to byte offsets in a valid file, and a case's
// mutator uses that map to overwrite a field. The result is loaded once from memory and once
// through a read callback, and each SLoadResult is compared with the expected error, message and
// empty context. Walk has to run before the damage, because it trusts the lengths it reads.
struct SContextDeleter {
    void operator()(CMeshContext* c) const { MeshFreeContext(c); }
};
using Context = std::unique_ptr<CMeshContext, SContextDeleter>;

// Takes over the log's console sink for its lifetime and collects the text, so that a test can
// count lines. The sink holds `this`, so the object must stay where it was constructed.
// Destruction sets the sink to null rather than to whatever was installed before.
struct QuietLog {
    std::string text;
    QuietLog() { SetLogConsoleSink(&QuietLog::Sink, this); }
    ~QuietLog() { SetLogConsoleSink(nullptr, nullptr); }
    static void Sink(void* self, const char* t, size_t n) { static_cast<QuietLog*>(self)->text.append(t, n); }
};

// Writes files field by field, valid or not.
struct SFileBuilder {
    std::vector<u8> bytes;

    SFileBuilder& Raw(const void* p, size_t n) {
        bytes.insert(bytes.end(), static_cast<const u8*>(p), static_cast<const u8*>(p) + n);
        return *this;
    }
    // Copies exactly four bytes with no terminator, so `t` must point to at least four. "MG1\0"
    // spells out its fourth byte.
    SFileBuilder& Tag(const char* t) { return Raw(t, 4); }
    // Writes little-endian by shifting, whatever the byte order of the host.
    SFileBuilder& U32(u32 v) {
        const u8 b[4] = {u8(v), u8(v >> 8), u8(v >> 16), u8(v >> 24)};
        return Raw(b, 4);
    }
    SFileBuilder& F32(float f) {
        u32 v;
        memcpy(&v, &f, 4);
        return U32(v);
    }
    SFileBuilder& Str(const std::string& s) { return U32(u32(s.size())).Raw(s.data(), s.size()); }
    // Packs `count` elements of `components` 32-bit words: split into byte layers, compress, then
    // write the packed size, five property bytes and the data. The size leaves out the property
    // bytes, which is why Walk skips 9 + size. Three vertices of three words make n = 3 * 3 * 4 =
    // 36 bytes before compression.
    SFileBuilder& Packed(const void* words, u32 count, u32 components, bool isSigned = false) {
        const size_t n = size_t(count) * components * 4;
        std::vector<u8> layers(n), packed(LzmaCompressBound(n));
        SplitLayers(words, count, components, isSigned, layers.data());
        u8 props[5];
        // Both sizes go in as capacities, and `packedSize` comes back as the number of bytes
        // produced; only that many are written.
        size_t propsSize = 5, packedSize = packed.size();
        EXPECT_EQ(LzmaCompress(packed.data(), &packedSize, layers.data(), n, props, &propsSize, 1, 0, -1, -1, -1, -1,
                               -1, 1),
                  0);
        return U32(u32(packedSize)).Raw(props, 5).Raw(packed.data(), packedSize);
    }
    // Puts the fields at fixed offsets: version 4, method 8, vertices 12, triangles 16, UV maps
    // 20, attribute maps 24, flags 28, comment length 32. The cases that patch the header by
    // number rely on these. With the comment "tetra" the first chunk starts at 36 + 5 = 41.
    SFileBuilder& Header(const char* method, u32 V, u32 T, u32 uv, u32 attr, u32 flags, const std::string& comment) {
        return Tag("QUIV").U32(5).Tag(method).U32(V).U32(T).U32(uv).U32(attr).U32(flags).Str(comment);
    }
};

// A tetrahedron with normals, one UV map and one attribute map, written field by field as MG1.
struct STetra {
    std::vector<float> vertices = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::vector<u32> triangles = {0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3};
    std::vector<float> normals = {-1, -1, -1, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::vector<float> uv = {0, 0, 1, 0, 0, 1, 1, 1};
    std::vector<float> attr = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

    // Encodes the current arrays, so a test can change a value first and still get a file whose
    // packing is intact. The flags and counts in the header are fixed at one normals chunk, one UV
    // map and one attribute map.
    std::vector<u8> MG1() const {
        // Sorting and encoding work in place, so they get a copy and `triangles` keeps its plain
        // indices.
        std::vector<u32> t = triangles;
        RotateAndSortTriangles(t.data(), 4);
        EncodeTriangles(t.data(), 4);
        SFileBuilder b;
        b.Header("MG1\0", 4, 4, 1, 1, 1, "tetra");
        b.Tag("IDAT").Packed(t.data(), 4, 3).Tag("VDAT").Packed(vertices.data(), 12, 1);
        b.Tag("NDAT").Packed(normals.data(), 4, 3);
        b.Tag("TDAT").Str("uv").Str("uv.png").Packed(uv.data(), 4, 2);
        b.Tag("ATTR").Str("attr").Packed(attr.data(), 4, 4);
        return b.bytes;
    }
};

// A BPCK triangle in one cell, written field by field; `indexShift` forges the last index.
std::vector<u8> BpckTriangle(float vertexPrecision, u32 indexShift, bool normals) {
    // (0,0,0), (1,0,0), (0,1,0) at p_v = 1/4: x steps run on within the one cell.
    const u32 q[9] = {0, 0, 0, 4, 0, 0, u32(-4), 4, 0};
    // All three vertices are in cell 0, the only cell of the 1 x 1 x 1 grid.
    const u32 g[3] = {0, 0, 0};
    // With a shift of 1000 the last index becomes 1002 while the header still says three vertices.
    u32 t[3] = {0, 1, 2 + indexShift};
    EncodeTriangles(t, 1);
    // At the normal precision of 1/256 the first word of each normal is 256 / 256 = 1.
    const u32 n[9] = {256, 0, 0, 256, 0, 0, 256, 0, 0};
    SFileBuilder b;
    b.Header("BPCK", 3, 1, 0, 0, normals ? 1 : 0, "");
    // Eleven words, 44 bytes: two precisions, grid minimum, grid maximum and divisions. The grid
    // is flat in z, with minimum and maximum both 0, and the reader has to accept that.
    b.Tag("BPKH").F32(vertexPrecision).F32(1.0f / 256).F32(0).F32(0).F32(0).F32(1).F32(1).F32(0).U32(1).U32(1).U32(1);
    b.Tag("META");
    for (int i = 0; i < 7; ++i) b.F32(0);
    // This method stores vertices and grid indices before triangles, whereas MG1 starts with the
    // triangles.
    b.Tag("VDAT").Packed(q, 3, 3).Tag("GIDX").Packed(g, 3, 1).Tag("IDAT").Packed(t, 1, 3);
    if (normals) b.Tag("NDAT").Packed(n, 3, 3);
    return b.bytes;
}

// Offsets of the fields of a valid file, found by walking it.
std::map<std::string, size_t> Walk(const std::vector<u8>& f) {
    std::map<std::string, size_t> at;
    size_t o = 0;
    // Reads without a bounds check, so the file must be intact.
    auto u32At = [&](size_t p) { return u32(f[p]) | u32(f[p + 1]) << 8 | u32(f[p + 2]) << 16 | u32(f[p + 3]) << 24; };
    const bool bpck = memcmp(&f[8], "BPCK", 4) == 0;
    const u32 uv = u32At(20), attr = u32At(24), flags = u32At(28);
    at["comment"] = 32;
    o = 36 + u32At(32);
    // Checks the tag and steps over it. Only the first chunk of a given tag is recorded, so later
    // maps of the same kind do not move the offset.
    auto chunk = [&](const std::string& tag) {
        EXPECT_EQ(0, memcmp(&f[o], tag.data(), 4)) << tag << " at " << o;
        if (!at.count(tag)) at[tag] = o;
        o += 4;
    };
    auto string = [&](const std::string& name) {
        if (!at.count(name)) at[name] = o;
        o += 4 + u32At(o);
    };
    // Records the packed size, the properties 4 bytes later and the data 9 bytes later, then moves
    // past all three.
    auto packed = [&](const std::string& tag) {
        if (!at.count(tag + ".P")) at[tag + ".P"] = o, at[tag + ".props"] = o + 4, at[tag + ".data"] = o + 9;
        o += 9 + u32At(o);
    };
    if (bpck) {
        chunk("BPKH");
        // Relative to the end of the tag: minimum at 8, maximum at 8 + 12 = 20, divisions at 20 +
        // 12 = 32, end at 44.
        at["pv"] = o, at["pn"] = o + 4, at["min"] = o + 8, at["max"] = o + 20, at["div"] = o + 32;
        o += 44;
        chunk("META");
        o += 28;
        for (const char* tag : {"VDAT", "GIDX", "IDAT"}) chunk(tag), packed(tag);
        if (flags & 1) chunk("NDAT"), packed("NDAT");
    } else {
        for (const char* tag : {"IDAT", "VDAT"}) chunk(tag), packed(tag);
        if (flags & 1) chunk("NDAT"), packed("NDAT");
    }
    for (u32 i = 0; i < uv; ++i) {
        chunk("TDAT"), string("uv.name"), string("uv.file");
        if (bpck) {
            if (!at.count("uv.precision")) at["uv.precision"] = o;
            o += 4;
        }
        packed("TDAT");
    }
    for (u32 i = 0; i < attr; ++i) {
        chunk("ATTR"), string("attr.name");
        if (bpck) {
            if (!at.count("attr.precision")) at["attr.precision"] = o;
            o += 4;
        }
        packed("ATTR");
    }
    // Landing exactly on the end shows that the walk and the file agree on the layout; a wrong
    // field size would miss it.
    EXPECT_EQ(o, f.size());
    return at;
}

void Put32(std::vector<u8>& f, size_t at, u32 v) {
    for (int i = 0; i < 4; ++i) f[at + i] = u8(v >> (8 * i));
}
// Copies the bit pattern, so NaN and infinity can be written like other values.
void PutF(std::vector<u8>& f, size_t at, float v) {
    u32 w;
    memcpy(&w, &v, 4);
    Put32(f, at, w);
}

struct SStream {
    const std::vector<u8>* data;
    size_t at;
};
// Returns fewer bytes than asked at the end of the data and then 0. `at` never passes the size, so
// the subtraction cannot wrap.
size_t StreamRead(void* buffer, size_t bytes, void* user) {
    auto* s = static_cast<SStream*>(user);
    const size_t n = std::min(bytes, s->data->size() - s->at);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n) memcpy(buffer, s->data->data() + s->at, n);
    s->at += n;
    return n;
}

struct SLoadResult {
    u32 error;
    std::string message;
    u32 vertexCount;
    // Dangles when non-null, because the context is freed before the caller sees it; compare it
    // with null only.
    const float* vertices;
};

// The message is copied into a string before the context is freed on return.
SLoadResult LoadKnown(const std::vector<u8>& f) {
    Context c(MeshNewContext(MeshModeImport));
    MeshLoadMemory(c.get(), f.data(), f.size());
    return {MeshGetError(c.get()), MeshGetErrorMessage(c.get()), MeshGetInteger(c.get(), MeshPropVertexCount),
            MeshGetFloatArray(c.get(), MeshPropVertices)};
}

SLoadResult LoadStream(const std::vector<u8>& f) {
    Context c(MeshNewContext(MeshModeImport));
    SStream s{&f, 0};
    MeshLoadCustom(c.get(), StreamRead, &s);
    return {MeshGetError(c.get()), MeshGetErrorMessage(c.get()), MeshGetInteger(c.get(), MeshPropVertexCount),
            MeshGetFloatArray(c.get(), MeshPropVertices)};
}

// kHand marks cases that replace the whole file. The loop gives them the MG1 file to walk, so
// BaseFile is not called with kHand.
enum Base { kMG1, kBPCK, kHand };

struct SCorruptCase {
    const char* name;
    Base base;
    std::function<void(std::vector<u8>&, std::map<std::string, size_t>&)> mutate;
    u32 errorKnown;      ///< expected with the size known
    u32 errorStream;     ///< expected from a stream of unknown length
    const char* message; ///< fragment of the message
};

std::vector<u8> BaseFile(Base base) {
    if (base == kMG1) return STetra().MG1();
    std::vector<u8> bytes;
    SMeshWriteOptions options;
    options.method = MeshMethodBPCK;
    EXPECT_EQ(EncodeMesh(MakeIcosphere(0), options, &bytes), 0u);
    return bytes;
}

// Shows that the undamaged files load both ways, so a refusal in the next test comes from the
// damage.
TEST(MeshCorruptFiles, BaseFilesAreValid) {
    for (Base base : {kMG1, kBPCK}) {
        std::vector<u8> f = BaseFile(base);
        Walk(f);
        EXPECT_EQ(LoadKnown(f).error, 0u) << LoadKnown(f).message;
        EXPECT_EQ(LoadStream(f).error, 0u);
    }
    SMeshData tetra;
    // Data and size come from two temporaries with equal contents, both alive until the call
    // returns.
    ASSERT_EQ(ReadMeshMemory(STetra().MG1().data(), STetra().MG1().size(), &tetra), 0u);
    EXPECT_EQ(tetra.vertices, STetra().vertices);
    EXPECT_EQ(tetra.attribMaps[0].values, STetra().attr);
    // Bytes after a mesh do not belong to it.
    std::vector<u8> f = BaseFile(kMG1);
    f.insert(f.end(), 100, 0xEE);
    EXPECT_EQ(LoadKnown(f).error, 0u);
    // The hand-made BPCK triangle decodes to its three corners with their normals.
    std::vector<u8> tri = BpckTriangle(0.25f, 0, true);
    SMeshData t;
    ASSERT_EQ(ReadMeshMemory(tri.data(), tri.size(), &t), 0u);
    EXPECT_EQ(t.vertices, (std::vector<float>{0, 0, 0, 1, 0, 0, 0, 1, 0}));
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(t.normals[3 * i + 2], 1.0f, 1e-6f);
}

TEST(MeshCorruptFiles, EachIsRefusedWithAMessage) {
    auto header = [](size_t at, u32 v) { return [=](std::vector<u8>& f, auto&) { Put32(f, at, v); }; };
    // Flips the case of the tag's last letter, so "IDAT" becomes "IDAt" and nothing else changes.
    auto tag = [](const char* chunk) {
        return [=](std::vector<u8>& f, std::map<std::string, size_t>& at) { f[at[chunk] + 3] ^= 0x20; };
    };
    // The name must be one that Walk records for this base file. A missing key would yield offset
    // 0, and the write would hit the magic instead.
    auto word = [](const char* field, u32 v) {
        return [=](std::vector<u8>& f, std::map<std::string, size_t>& at) { Put32(f, at[field], v); };
    };
    // `plus` is in bytes: 4 reaches the y and 8 the z of a grid corner.
    auto real = [](const char* field, float v, size_t plus = 0) {
        return [=](std::vector<u8>& f, std::map<std::string, size_t>& at) { PutF(f, at[field] + plus, v); };
    };
    auto replace = [](std::vector<u8> bytes) { return [=](std::vector<u8>& f, auto&) { f = bytes; }; };
    // Changes the arrays before encoding, so the file is well formed and only its values are bad.
    auto tetra = [](std::function<void(STetra&)> change) {
        STetra t;
        change(t);
        return t.MG1();
    };
    const float nan = std::nanf(""), inf = INFINITY;

    // Error 7 is MeshErrorBadFormat. An oversized count gives 7 when the size is known but 8 from
    // a stream, where it surfaces later. An empty fragment matches whatever the message is. In the
    // last case a step of 4 at precision 1e38 gives 4e38, beyond the float maximum of about
    // 3.4e38.
    const std::vector<SCorruptCase> cases = {
        {"bad magic", kMG1, [](auto& f, auto&) { f[0] = 'X'; }, 7, 7, "not a mesh file"},
        {"empty file", kMG1, [](auto& f, auto&) { f.clear(); }, 7, 7, "ends at byte 0, inside the magic"},
        {"version 4", kMG1, header(4, 4), 10, 10, "version 4"},
        {"version 6", kBPCK, header(4, 6), 10, 10, "version 6"},
        {"unknown method", kMG1, header(8, 0x0032474D), 7, 7, "unknown method tag"},
        {"method RAW", kMG1, header(8, 0x00574152), 9, 9, "RAW"},
        {"zero vertices", kMG1, header(12, 0), 7, 7, "0 vertices"},
        {"zero triangles", kBPCK, header(16, 0), 7, 7, "0 triangles"},
        {"too many vertices for the format", kMG1, header(12, 0xFFFFFFFF), 7, 7, "too many for the format"},
        {"too many triangles for the format", kMG1, header(16, 0x20000000), 7, 7, "too many for the format"},
        {"vertex count beyond the file", kMG1, header(12, 100000000), 7, 8, ""},
        {"triangle count beyond the file", kBPCK, header(16, 50000000), 7, 8, ""},
        {"300 UV maps", kMG1, header(20, 300), 7, 7, "at most 256"},
        {"one UV map too many", kMG1, header(20, 2), 7, 7, "expected the chunk \"TDAT\""},
        {"normals flag without normals", kBPCK, header(28, 0), 7, 7, "expected the chunk \"TDAT\""},
        {"comment length 0xFFFFFFFF", kMG1, word("comment", 0xFFFFFFFF), 7, 7, "the comment claims 4294967295"},
        {"comment past the end", kMG1, word("comment", 60000), 7, 7, "ends at byte"},
        {"map name length 0xFFFFFFFF", kMG1, word("uv.name", 0xFFFFFFFF), 7, 7, "claims 4294967295"},
        {"wrong tag IDAT", kMG1, tag("IDAT"), 7, 7, "expected the chunk \"IDAT\""},
        {"wrong tag VDAT", kMG1, tag("VDAT"), 7, 7, "\"VDAT\""},
        {"wrong tag NDAT", kBPCK, tag("NDAT"), 7, 7, "\"NDAT\""},
        {"wrong tag TDAT", kMG1, tag("TDAT"), 7, 7, "\"TDAT\""},
        {"wrong tag ATTR", kBPCK, tag("ATTR"), 7, 7, "\"ATTR\""},
        {"wrong tag BPKH", kBPCK, tag("BPKH"), 7, 7, "\"BPKH\""},
        {"wrong tag META", kBPCK, tag("META"), 7, 7, "\"META\""},
        {"wrong tag GIDX", kBPCK, tag("GIDX"), 7, 7, "\"GIDX\""},
        {"packed size past the end", kMG1, word("IDAT.P", 0xFFFFFFF0), 7, 7, ""},
        {"packed size too small for the array", kBPCK, word("VDAT.P", 1), 8, 8, "LZMA"},
        {"bad LZMA properties", kMG1, [](auto& f, auto& at) { f[at["VDAT.props"]] = 0xFF; }, 8, 8, "does not decode"},
        {"LZMA stream not starting with 0", kBPCK, [](auto& f, auto& at) { f[at["GIDX.data"]] = 0x80; }, 8, 8,
         "does not decode"},
        {"vertex precision 0", kBPCK, real("pv", 0), 7, 7, "vertex precision is 0"},
        {"vertex precision NaN", kBPCK, real("pv", nan), 7, 7, "vertex precision is nan"},
        {"normal precision negative", kBPCK, real("pn", -1), 7, 7, "normal precision is -1"},
        {"grid maximum below minimum", kBPCK, real("max", -5, 4), 7, 7, "below its minimum"},
        {"grid minimum NaN", kBPCK, real("min", nan, 8), 7, 7, "below its minimum"},
        {"grid division 0", kBPCK, word("div", 0), 7, 7, "0 divisions"},
        {"UV precision 0", kBPCK, real("uv.precision", 0), 7, 7, "UV map precision is 0"},
        {"attribute precision NaN", kBPCK, real("attr.precision", nan), 7, 7, "attribute map precision"},
        {"NaN vertex", kHand, replace(tetra([&](STetra& t) { t.vertices[4] = nan; })), 4, 4, "not finite"},
        {"infinite normal", kHand, replace(tetra([&](STetra& t) { t.normals[11] = -inf; })), 4, 4, "normal"},
        {"NaN UV value", kHand, replace(tetra([&](STetra& t) { t.uv[7] = nan; })), 4, 4, "UV map 0"},
        {"infinite attribute", kHand, replace(tetra([&](STetra& t) { t.attr[0] = inf; })), 4, 4, "attribute map 0"},
        {"MG1 index equal to V", kHand, replace(tetra([&](STetra& t) { t.triangles[11] = 4; })), 4, 4,
         "refers to vertex 4"},
        {"BPCK index past V with normals", kHand, replace(BpckTriangle(0.25f, 1000, true)), 4, 4,
         "refers to vertex 1002"},
        {"BPCK vertices beyond float", kHand, replace(BpckTriangle(1e38f, 0, false)), 4, 4, "not finite"},
    };

    QuietLog log;
    for (const SCorruptCase& k : cases) {
        std::vector<u8> f = BaseFile(k.base == kHand ? kMG1 : k.base);
        auto at = Walk(f);
        k.mutate(f, at);
        // Counted after the base file is built and damaged, so only the two loads below can add
        // lines.
        const size_t linesBefore = std::count(log.text.begin(), log.text.end(), '\n');
        for (bool known : {true, false}) {
            SLoadResult r = known ? LoadKnown(f) : LoadStream(f);
            EXPECT_EQ(r.error, known ? k.errorKnown : k.errorStream) << k.name << (known ? "" : " (stream)") << ": "
                                                                     << r.message;
            EXPECT_NE(r.message.find(k.message), std::string::npos) << k.name << ": " << r.message;
            EXPECT_NE(r.message.find("Mesh"), std::string::npos) << k.name;
            EXPECT_EQ(r.vertexCount, 0u) << k.name;
            EXPECT_EQ(r.vertices, nullptr) << k.name;
        }
        // One line per load, known and stream.
        EXPECT_EQ(size_t(std::count(log.text.begin(), log.text.end(), '\n')), linesBefore + 2) << k.name;
    }
}

// Tries each proper prefix, from no bytes to one short of the whole. A cut inside compressed data
// must also report a bad format, not a decoding error.
TEST(MeshCorruptFiles, TruncationAtEveryOffsetIsAShortFile) {
    QuietLog log;
    for (Base base : {kMG1, kBPCK}) {
        const std::vector<u8> whole = BaseFile(base);
        for (size_t n = 0; n < whole.size(); ++n) {
            const std::vector<u8> cut(whole.begin(), whole.begin() + n);
            for (bool known : {true, false}) {
                SLoadResult r = known ? LoadKnown(cut) : LoadStream(cut);
                // Asserts rather than expects, so the first bad offset ends the test instead of
                // flooding the output.
                ASSERT_EQ(r.error, MeshErrorBadFormat) << "cut at " << n << (known ? "" : " (stream)") << ": "
                                                       << r.message;
                ASSERT_FALSE(r.message.empty());
                ASSERT_EQ(r.vertexCount, 0u);
            }
        }
    }
}

TEST(MeshCorruptFiles, FileVariantChecksCountsAgainstItsSize) {
    // A file claiming a billion triangles fails at the header, before any allocation.
    std::vector<u8> f = BaseFile(kMG1);
    // 300000000 is below the 0x20000000 that the table expects to be refused as too many for the
    // format, so the file's size has to decide.
    Put32(f, 16, 300000000);
    const std::string path =
        (std::filesystem::temp_directory_path() / ("brenmoor-mesh-huge-" + std::to_string(::getpid()) + ".bin")).string();
    // The temporary stream closes at the end of the statement, so the data is on disk before
    // MeshLoad opens the path.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(f.data()), std::streamsize(f.size()));
    QuietLog log;
    Context c(MeshNewContext(MeshModeImport));
    MeshLoad(c.get(), path.c_str());
    EXPECT_EQ(MeshGetError(c.get()), MeshErrorBadFormat);
    const std::string message = MeshGetErrorMessage(c.get());
    // The checks from here on do not stop the test, so the temporary file is removed even when one
    // fails.
    EXPECT_NE(message.find(path), std::string::npos) << message;
    EXPECT_NE(message.find("cannot be stored in the"), std::string::npos) << message;
    std::filesystem::remove(path);
}

}  // namespace
