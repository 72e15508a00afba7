// The mesh codec: context rules, the building blocks of the format, and round trips of both methods.
#include "testsupport/anatomy/MeshTestData.h"
#include "anatomy/LzmaCodec.h"
#include "anatomy/MeshCodec.h"
#include "anatomy/MeshFile.h"
#include "anatomy/MeshFormat.h"
#include "runtime/HomeFile.h"
#include "varnel/VarnelLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace meshformat;

namespace {

// Pairs every context with MeshFreeContext, so a test that an ASSERT_ macro leaves early still
// releases it.
struct SContextDeleter {
    void operator()(CMeshContext* c) const { MeshFreeContext(c); }
};
using Context = std::unique_ptr<CMeshContext, SContextDeleter>;

// The result is empty when MeshNewContext refuses the mode; unique_ptr does not call its deleter
// for a null pointer.
Context NewContext(u32 mode) { return Context(MeshNewContext(mode)); }

// Log lines of the codec, captured instead of printed.
struct LogCapture {
    std::string text;
    // The log keeps the address of this object, so a capture must stay where it was constructed.
    // The destructor clears the sink instead of restoring an earlier one, so captures are not
    // meant to nest.
    LogCapture() { SetLogConsoleSink(&LogCapture::Sink, this); }
    ~LogCapture() { SetLogConsoleSink(nullptr, nullptr); }
    static void Sink(void* self, const char* text, size_t length) { static_cast<LogCapture*>(self)->text.append(text, length); }
    // Counts line ends, so text without a closing newline does not count as a line.
    size_t Lines() const { return size_t(std::count(text.begin(), text.end(), '\n')); }
};

// Gives an empty directory whose name carries the process id, which keeps test processes running
// at the same time apart. Anything left under the same name is deleted first. The calling test
// removes the directory when it is done.
fs::path TempDir(const std::string& name) {
    fs::path dir = fs::temp_directory_path() / ("brenmoor-mesh-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// A file that cannot be opened reads as an empty string, so a test comparing two results should
// first make sure that one of them is not empty. Binary mode keeps line ends as they are in the
// file.
std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Copies the bit pattern, which tells apart values that compare equal as floats, such as 0.0f and
// -0.0f.
u32 Bits(float f) {
    u32 b;
    memcpy(&b, &f, 4);
    return b;
}

// A triangle as its cyclic rotation with the smallest index first: equal for equal triangles.
std::array<u32, 3> Canonical(const u32* t) {
    // Rotation keeps the winding: (5, 3, 4) becomes (3, 4, 5), while (0, 1, 2) and (0, 2, 1) stay
    // different. The loop ends after at most two turns, because one of the three entries is the
    // minimum.
    std::array<u32, 3> r = {t[0], t[1], t[2]};
    while (r[0] != std::min({r[0], r[1], r[2]})) std::rotate(r.begin(), r.begin() + 1, r.end());
    return r;
}

// Compares triangle lists regardless of triangle order and starting corner. A multiset keeps
// repeated triangles, so a lost or doubled one shows. With renumber, each index i is first
// replaced by renumber[i], which brings a list into another vertex numbering. The list length must
// be a multiple of three.
std::multiset<std::array<u32, 3>> TriangleSet(const std::vector<u32>& indices, const std::vector<u32>* renumber = nullptr) {
    std::multiset<std::array<u32, 3>> set;
    for (size_t j = 0; j < indices.size(); j += 3) {
        u32 t[3] = {indices[j], indices[j + 1], indices[j + 2]};
        if (renumber)
            for (u32& i : t) i = (*renumber)[i];
        set.insert(Canonical(t));
    }
    return set;
}

// Uses EXPECT_EQ because the ASSERT_ macros need a function returning void. After a failure the
// test is marked as failed and carries on with whatever bytes were produced.
std::vector<u8> Encode(const SMeshData& mesh, u32 method, u32 level = 1) {
    SMeshWriteOptions options;
    options.method = method;
    options.compressionLevel = level;
    std::vector<u8> bytes;
    std::string message;
    EXPECT_EQ(EncodeMesh(mesh, options, &bytes, &message), MeshErrorNone) << message;
    return bytes;
}

// As in Encode, a failure is recorded but the mesh is still returned, so callers assert the counts
// before they index into it.
SMeshData Decode(const std::vector<u8>& bytes) {
    SMeshData mesh;
    std::string message;
    EXPECT_EQ(ReadMeshMemory(bytes.data(), bytes.size(), &mesh, &message), MeshErrorNone) << message;
    return mesh;
}

// ---------------------------------------------------------------- context rules

TEST(MeshContext, ErrorLatchAndNullContext) {
    // Each call must cope with a null context: queries return the invalid-context error, 0 or
    // null, while load and free simply have to return.
    EXPECT_EQ(MeshGetError(nullptr), MeshErrorInvalidContext);
    EXPECT_EQ(MeshGetInteger(nullptr, MeshPropVertexCount), 0u);
    EXPECT_EQ(MeshGetFloatArray(nullptr, MeshPropVertices), nullptr);
    MeshLoad(nullptr, "x");
    MeshFreeContext(nullptr);
    // An unknown mode yields no context at all, so there is no object whose error could be read.
    EXPECT_EQ(MeshNewContext(0x103), nullptr);

    Context c = NewContext(MeshModeImport);
    ASSERT_TRUE(c);
    EXPECT_EQ(MeshGetError(c.get()), MeshErrorNone);
    EXPECT_EQ(MeshGetInteger(c.get(), MeshPropMethod), MeshMethodMG1);
    // The defaults are 1/1024 for vertices and 1/256 for normals.
    EXPECT_FLOAT_EQ(MeshGetPrecision(c.get(), MeshPropVertices), 0.0009765625f);
    EXPECT_FLOAT_EQ(MeshGetPrecision(c.get(), MeshPropNormals), 0.00390625f);

    // Installed only now, so that the line count below covers just the two failing calls that
    // follow.
    LogCapture log;
    EXPECT_EQ(MeshGetInteger(c.get(), 0x3FF), 0u);
    EXPECT_EQ(MeshGetIntegerArray(c.get(), MeshPropVertices), nullptr);  // latches again; still 2
    // The first read returns the latched error and clears it, so the second read reports none,
    // although two calls had failed.
    EXPECT_EQ(MeshGetError(c.get()), MeshErrorInvalidArgument);
    EXPECT_EQ(MeshGetError(c.get()), MeshErrorNone);
    EXPECT_EQ(log.Lines(), 2u);  // one line per failure
    // The message outlives the error code: it is still there after MeshGetError has cleared the
    // latch.
    EXPECT_NE(std::string(MeshGetErrorMessage(c.get())).find("unknown property"), std::string::npos);

    // No map yet: asking for UV map 0 is an invalid argument.
    EXPECT_EQ(MeshGetFloatArray(c.get(), MeshUVMapBase), nullptr);
    EXPECT_EQ(MeshGetError(c.get()), MeshErrorInvalidArgument);
}

TEST(MeshContext, WrongModeIsRefusedAndChangesNothing) {
    SMeshData ico = MakeIcosphere(1);
    Context exp = NewContext(MeshModeExport);
    // The context holds on to the caller's arrays, as the pointer comparison below shows. The mesh
    // is declared before the context and therefore outlives it.
    MeshDefineMesh(exp.get(), ico.vertices.data(), ico.VertexCount(), ico.indices.data(), ico.TriangleCount(), nullptr);
    LogCapture log;
    MeshLoad(exp.get(), "/nonexistent/file.bin");
    EXPECT_EQ(MeshGetError(exp.get()), MeshErrorInvalidOperation);
    EXPECT_EQ(MeshGetInteger(exp.get(), MeshPropVertexCount), ico.VertexCount());
    EXPECT_EQ(MeshGetFloatArray(exp.get(), MeshPropVertices), ico.vertices.data());

    Context imp = NewContext(MeshModeImport);
    // The unary plus turns each lambda into a plain function pointer. Every lambda has its own
    // type, and the braced list needs a single element type. The second entry also passes null
    // arrays and zero counts, and still has to report the wrong mode, not the bad arguments.
    for (auto op : {+[](CMeshContext* c) { MeshSave(c, "never-written.bin"); },
                    +[](CMeshContext* c) { MeshDefineMesh(c, nullptr, 0, nullptr, 0, nullptr); },
                    +[](CMeshContext* c) { MeshVertexPrecisionRel(c, 0.5f); },
                    +[](CMeshContext* c) { MeshSetMethod(c, MeshMethodBPCK); }}) {
        op(imp.get());
        // Reading the error also clears it, so each operation is judged on its own.
        EXPECT_EQ(MeshGetError(imp.get()), MeshErrorInvalidOperation);
    }
    EXPECT_FALSE(fs::exists("never-written.bin"));
}

TEST(MeshContext, DefineMeshChecksItsArguments) {
    Context c = NewContext(MeshModeExport);
    float v[9] = {};
    u32 t[3] = {0, 1, 2};
    // Every case spoils exactly one argument of an otherwise valid call, so a missing check cannot
    // hide behind another one.
    struct Case {
        const float* v;
        u32 V;
        const u32* t;
        u32 T;
    } cases[] = {{nullptr, 3, t, 1}, {v, 0, t, 1}, {v, 3, nullptr, 1}, {v, 3, t, 0}};
    for (const Case& k : cases) {
        MeshDefineMesh(c.get(), k.v, k.V, k.t, k.T, nullptr);
        EXPECT_EQ(MeshGetError(c.get()), MeshErrorInvalidArgument);
    }
    // All three vertices lie at the origin, yet the call succeeds: defining a mesh does not judge
    // its geometry. The normals are optional, and null leaves the mesh without them.
    MeshDefineMesh(c.get(), v, 3, t, 1, nullptr);
    EXPECT_EQ(MeshGetError(c.get()), MeshErrorNone);
    EXPECT_EQ(MeshGetInteger(c.get(), MeshPropHasNormals), 0u);
}

TEST(MeshContext, MapsNamesAndIdentifiers) {
    Context c = NewContext(MeshModeExport);
    // Room for three vertices, with two floats each for a UV map and four for an attribute map. No
    // mesh has been defined, and maps can be added all the same.
    std::vector<float> uv(6, 0.5f), attr(12, 1.0f);
    EXPECT_EQ(MeshAddUVMap(c.get(), uv.data(), "", "file.png"), MeshUVMapBase);
    EXPECT_EQ(MeshAddUVMap(c.get(), uv.data(), "second", nullptr), MeshUVMapBase + 1);
    // Duplicate names are accepted. Each map still gets the next identifier, which is its position
    // counted from the base of its kind.
    EXPECT_EQ(MeshAddUVMap(c.get(), uv.data(), "second", "dup"), MeshUVMapBase + 2);
    EXPECT_EQ(MeshAddAttribMap(c.get(), attr.data(), "thick"), MeshAttribMapBase);
    EXPECT_EQ(MeshGetInteger(c.get(), MeshPropUVMapCount), 3u);
    EXPECT_EQ(MeshGetInteger(c.get(), MeshPropAttribMapCount), 1u);

    // An empty name is no name, and a map without a name is never found by name.
    EXPECT_EQ(MeshGetUVMapString(c.get(), MeshUVMapBase, MeshPropMapName), nullptr);
    EXPECT_EQ(MeshGetNamedUVMap(c.get(), ""), 0u);
    EXPECT_STREQ(MeshGetUVMapString(c.get(), MeshUVMapBase, MeshPropMapFileName), "file.png");
    EXPECT_EQ(MeshGetNamedUVMap(c.get(), "second"), MeshUVMapBase + 1);  // the first of that name
    EXPECT_EQ(MeshGetNamedUVMap(c.get(), "Second"), 0u);
    EXPECT_EQ(MeshGetNamedAttribMap(c.get(), "thick"), MeshAttribMapBase);
    // The failed lookups above returned 0 without latching an error: a name that is not found is
    // an answer, not a failure.
    EXPECT_EQ(MeshGetError(c.get()), MeshErrorNone);
    EXPECT_EQ(MeshGetFloatArray(c.get(), MeshUVMapBase + 1), uv.data());

    // A new map starts with a precision of 1/4096 for UV and 1/256 for attributes.
    EXPECT_FLOAT_EQ(MeshGetUVMapFloat(c.get(), MeshUVMapBase, MeshPropMapPrecision), 1.0f / 4096);
    EXPECT_FLOAT_EQ(MeshGetAttribMapFloat(c.get(), MeshAttribMapBase, MeshPropMapPrecision), 1.0f / 256);
    MeshUVCoordPrecision(c.get(), MeshUVMapBase + 2, 0.125f);
    EXPECT_FLOAT_EQ(MeshGetUVMapFloat(c.get(), MeshUVMapBase + 2, MeshPropMapPrecision), 0.125f);

    // Keeps the log lines of the deliberately refused calls off the console.
    LogCapture log;
    struct Refused {
        const char* what;
        // None of the lambdas captures anything, so they convert to this plain function pointer.
        // Three UV maps exist at this point, which makes MeshUVMapBase + 3 the first identifier
        // not in use.
        void (*op)(CMeshContext*);
    } refused[] = {
        {"precision 0", [](CMeshContext* c) { MeshUVCoordPrecision(c, MeshUVMapBase, 0); }},
        {"precision NaN", [](CMeshContext* c) { MeshAttribPrecision(c, MeshAttribMapBase, NAN); }},
        {"unknown map", [](CMeshContext* c) { MeshUVCoordPrecision(c, MeshUVMapBase + 3, 1); }},
        {"attribute id as UV", [](CMeshContext* c) { MeshUVCoordPrecision(c, MeshAttribMapBase, 1); }},
        {"attribute file name", [](CMeshContext* c) { MeshGetAttribMapString(c, MeshAttribMapBase, MeshPropMapFileName); }},
        {"bad property", [](CMeshContext* c) { MeshGetUVMapFloat(c, MeshUVMapBase, MeshPropMapName); }},
        {"null values", [](CMeshContext* c) { MeshAddUVMap(c, nullptr, "x", nullptr); }},
        {"map 0x7FF", [](CMeshContext* c) { MeshGetFloatArray(c, 0x7FF); }},
    };
    for (const Refused& r : refused) {
        r.op(c.get());
        // Every entry has to latch the error anew, because reading it here clears the previous
        // one.
        EXPECT_EQ(MeshGetError(c.get()), MeshErrorInvalidArgument) << r.what;
    }
    // At most 256 maps of a kind, so that identifiers of the two kinds never meet.
    for (u32 n = 3; n < kMeshMaxMaps; ++n) ASSERT_EQ(MeshAddUVMap(c.get(), uv.data(), nullptr, nullptr), MeshUVMapBase + n);
    // The refusal is reported as 0, the same value a failed name lookup gives, so 0 never stands
    // for a map.
    EXPECT_EQ(MeshAddUVMap(c.get(), uv.data(), nullptr, nullptr), 0u);
    EXPECT_EQ(MeshGetError(c.get()), MeshErrorInvalidArgument);
}

TEST(MeshContext, RelativeVertexPrecisionIsMeanEdgeLength) {
    Context c = NewContext(MeshModeExport);
    const float v[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    const u32 t[3] = {0, 1, 2};
    MeshVertexPrecisionRel(c.get(), 0.5f);
    EXPECT_EQ(MeshGetError(c.get()), MeshErrorInvalidMesh);  // no triangles yet
    MeshDefineMesh(c.get(), v, 3, t, 1, nullptr);
    MeshVertexPrecisionRel(c.get(), 0);
    EXPECT_EQ(MeshGetError(c.get()), MeshErrorInvalidArgument);
    MeshVertexPrecisionRel(c.get(), 0.5f);
    EXPECT_EQ(MeshGetError(c.get()), MeshErrorNone);
    // The edges measure 1, 1 and the square root of 2, so their mean is about 1.138, and half of
    // that gives a precision of about 0.569.
    EXPECT_FLOAT_EQ(MeshGetPrecision(c.get(), MeshPropVertices), float((2 + std::sqrt(2.0)) / 3 * 0.5));

    // All triangles degenerate: no usable precision, and the old one stays.
    const float same[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    MeshDefineMesh(c.get(), same, 3, t, 1, nullptr);
    MeshVertexPrecisionRel(c.get(), 0.5f);
    EXPECT_EQ(MeshGetError(c.get()), MeshErrorInvalidMesh);
    EXPECT_FLOAT_EQ(MeshGetPrecision(c.get(), MeshPropVertices), float((2 + std::sqrt(2.0)) / 3 * 0.5));

    // An index past the vertices is refused rather than read.
    const u32 bad[3] = {0, 1, 3};
    MeshDefineMesh(c.get(), v, 3, bad, 1, nullptr);
    MeshVertexPrecisionRel(c.get(), 0.5f);
    EXPECT_EQ(MeshGetError(c.get()), MeshErrorInvalidMesh);
}

// ---------------------------------------------------------------- building blocks of the format

TEST(MeshFormatBasics, ByteLayersAndSignedWords) {
    // Two elements of two components: words (i, k) = 0xA0B0C0D0 + 0x01010101 * (2 i + k).
    const u32 words[4] = {0xA0B0C0D0, 0xA1B1C1D1, 0xA2B2C2D2, 0xA3B3C3D3};
    u8 layers[16];
    // Four words of four bytes fill 16 bytes. Byte layer b of component k of element i lands at 4
    // b + 2 k + i: 0xC3 comes from layer 2, component 1, element 1, and so goes to position 11.
    SplitLayers(words, 2, 2, false, layers);
    // Top bytes first; inside a layer component 0 of all elements, then component 1.
    const u8 expected[16] = {0xA0, 0xA2, 0xA1, 0xA3, 0xB0, 0xB2, 0xB1, 0xB3,
                             0xC0, 0xC2, 0xC1, 0xC3, 0xD0, 0xD2, 0xD1, 0xD3};
    EXPECT_EQ(0, memcmp(layers, expected, 16));
    u32 back[4];
    JoinLayers(layers, 2, 2, false, back);
    EXPECT_EQ(0, memcmp(back, words, 16));

    struct {
        i32 v;
        u32 w;
    } zig[] = {{0, 0}, {-1, 1}, {1, 2}, {-2, 3}, {2, 4}, {INT32_MAX, 0xFFFFFFFE}, {INT32_MIN, 0xFFFFFFFF}};
    // The mapping sends v >= 0 to 2 v and v < 0 to -2 v - 1, so small values of either sign get
    // zero top bytes. The two extreme values check that the full 32-bit range fits without loss.
    for (auto z : zig) {
        EXPECT_EQ(ZigZag(u32(z.v)), z.w) << z.v;
        EXPECT_EQ(i32(UnZigZag(z.w)), z.v) << z.w;
    }
    const u32 signedWords[3] = {u32(-1), 5, u32(INT32_MIN)};
    // With the signed flag set, words go through the zigzag mapping before they are split. Three
    // elements of one component make layers of three bytes, so the lowest layer starts at position
    // 9.
    SplitLayers(signedWords, 3, 1, true, layers);
    EXPECT_EQ(layers[0], 0x00);  // -1 travels as 1
    EXPECT_EQ(layers[9], 0x01);
    JoinLayers(layers, 3, 1, true, back);
    EXPECT_EQ(0, memcmp(back, signedWords, 12));
}

TEST(MeshFormatBasics, TriangleDeltaCode) {
    // The second triangle shares its first index with the first, so its second index is coded
    // against the first triangle's second index; the third starts a new first index.
    std::vector<u32> t = {0, 1, 2, 0, 2, 3, 1, 5, 4};
    std::vector<u32> coded = t;
    // First indices are coded as the difference from the previous triangle's first index. A third
    // index is coded against its own triangle's first, and so is a second index when the first
    // index changes. The triangle (1, 5, 4) therefore becomes 1 - 0, 5 - 1, 4 - 1 = (1, 4, 3),
    // while (0, 2, 3) becomes (0, 2 - 1, 3 - 0) = (0, 1, 3).
    EncodeTriangles(coded.data(), 3);
    EXPECT_EQ(coded, (std::vector<u32>{0, 1, 2, 0, 1, 3, 1, 4, 3}));
    DecodeTriangles(coded.data(), 3);
    EXPECT_EQ(coded, t);

    // Rotation keeps the cyclic order; the sort goes by first, then second index.
    std::vector<u32> r = {5, 3, 4, 2, 9, 1, 7, 8, 6, 1, 4, 0};
    // The four triangles first turn into (3, 4, 5), (1, 2, 9), (6, 7, 8) and (0, 1, 4), and are
    // then put in order.
    RotateAndSortTriangles(r.data(), 4);
    EXPECT_EQ(r, (std::vector<u32>{0, 1, 4, 1, 2, 9, 3, 4, 5, 6, 7, 8}));

    // Random sorted lists with wrap-around deltas survive exactly.
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        std::vector<u32> list(300);
        // With values below 50, a hundred triangles must share first indices, which exercises the
        // coding against the previous second index. The later rounds spread over nearly the whole
        // 32-bit range.
        for (u32& i : list) i = rng() % (round < 10 ? 50 : 0xFFFFFFFF);
        RotateAndSortTriangles(list.data(), 100);
        std::vector<u32> c = list;
        EncodeTriangles(c.data(), 100);
        DecodeTriangles(c.data(), 100);
        ASSERT_EQ(c, list);
    }
}

TEST(MeshFormatBasics, BpckXStepRunsWithinACell) {
    SMeshGrid grid{{0, 0, 0}, {4, 4, 4}, {2, 2, 2}, {}};
    // The cell sizes have to be filled in before decoding. Here each axis gets (4 - 0) / 2 = 2,
    // which yields the origins named below.
    grid.ComputeCellSizes();
    // Vertices 0 and 1 share cell 0: the second x step adds to the first. Vertex 2 is in cell 1
    // (x origin 2) and starts again; vertex 3 is in cell 7 (origin 2, 2, 2).
    const u32 words[12] = {5, 1, 2, 3, 0, 0, 2, 0, 0, 1, u32(-1), 4};
    const u32 cells[4] = {0, 0, 1, 7};
    float v[12];
    // Vertex 1 has x = (5 + 3) * 0.25 = 2.0, but its y and z do not accumulate and stay 0. Vertex
    // 3 has y = 2 - 1 * 0.25 = 1.75, so a vertex may decode to a place outside its own cell.
    DecodeBpckVertices(words, cells, 4, grid, 0.25f, v);
    const float expected[12] = {1.25f, 0.25f, 0.5f, 2.0f, 0, 0, 2.5f, 0, 0, 2.25f, 1.75f, 3.0f};
    for (int i = 0; i < 12; ++i) EXPECT_FLOAT_EQ(v[i], expected[i]) << i;

    // An axis with max = min and one division decodes to min + p_v q.
    SMeshGrid flat{{0, 0, 3.5f}, {1, 1, 3.5f}, {1, 1, 1}, {}};
    flat.ComputeCellSizes();
    const u32 q[3] = {0, 0, 8};
    const u32 g[1] = {0};
    DecodeBpckVertices(q, g, 1, flat, 0.125f, v);
    // The result 3.5 + 8 * 0.125 = 4.5 lies above the grid's maximum of 3.5: the decoder does not
    // clamp to the box.
    EXPECT_FLOAT_EQ(v[2], 4.5f);
}

TEST(MeshFormatBasics, NormalCodeRoundTrip) {
    std::mt19937 rng(3);
    std::normal_distribution<float> gauss;
    const float precision = 1.0f / 256;
    for (int i = 0; i < 2000; ++i) {
        float smooth[3] = {gauss(rng), gauss(rng), gauss(rng)};
        const float l = std::sqrt(smooth[0] * smooth[0] + smooth[1] * smooth[1] + smooth[2] * smooth[2]);
        for (float& c : smooth) c /= l;
        // Two thirds of the normals get a scale from 0.5 to 6.5, so the code has to carry the
        // length as well as the direction.
        const float scale = i % 3 == 0 ? 1.0f : 0.5f + float(i % 7);
        float n[3] = {gauss(rng) * scale, gauss(rng) * scale, gauss(rng) * scale};
        if (i % 5 == 0) std::copy(smooth, smooth + 3, n);  // exactly along the smooth normal
        u32 w[3];
        ASSERT_TRUE(EncodeNormal(n, smooth, precision, w));
        float back[3];
        DecodeNormal(w, smooth, precision, back);
        const float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        // The allowed error grows with lengths above 1: at length 4 it is 6 * 4 / 256, or about
        // 0.094.
        for (int c = 0; c < 3; ++c) ASSERT_NEAR(back[c], n[c], 6 * precision * std::max(1.0f, length)) << i;
    }
    // A normal too long for the precision cannot be coded.
    const float huge[3] = {0, 0, 1e30f}, up[3] = {0, 0, 1};
    u32 w[3];
    EXPECT_FALSE(EncodeNormal(huge, up, precision, w));
}

TEST(MeshFormatBasics, LzmaWrapperContract) {
    std::vector<u8> data(100000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = u8((i * 7) ^ (i >> 5));
    std::vector<u8> packed(LzmaCompressBound(data.size()));
    // Both sizes go in as capacities and come back as the number of bytes written.
    size_t packedSize = packed.size(), propsSize = kLzmaPropsSize;
    u8 props[kLzmaPropsSize];
    // The dictionary size of 0 and the arguments of -1 leave those settings to the defaults of the
    // level, which the property bytes below then reveal.
    ASSERT_EQ(LzmaCompress(packed.data(), &packedSize, data.data(), data.size(), props, &propsSize, 1, 0, -1, -1, -1,
                           -1, -1, 1),
              0);
    // Level 1 defaults: lc 3, lp 0, pb 2 and a 64 KiB dictionary.
    const u8 level1[5] = {0x5D, 0x00, 0x00, 0x01, 0x00};
    EXPECT_EQ(0, memcmp(props, level1, 5));

    std::vector<u8> out(data.size());
    size_t outSize = out.size(), inSize = packedSize;
    ASSERT_EQ(LzmaUncompress(out.data(), &outSize, packed.data(), &inSize, props, 5), 0);
    EXPECT_EQ(outSize, data.size());
    EXPECT_EQ(out, data);

    // A stream cut short cannot fill the output.
    outSize = out.size();
    inSize = packedSize / 2;
    EXPECT_NE(LzmaUncompress(out.data(), &outSize, packed.data(), &inSize, props, 5), 0);
    // Property byte 225 and above is no valid lc/lp/pb.
    const u8 badProps[5] = {225, 0, 0, 1, 0};
    outSize = out.size();
    inSize = packedSize;
    EXPECT_NE(LzmaUncompress(out.data(), &outSize, packed.data(), &inSize, badProps, 5), 0);
}

TEST(MeshFormatBasics, OutputBufferAllowsForIncompressibleData) {
    // Random bytes grow under LZMA by more than the 1,000 bytes of slack a naive buffer allows.
    std::vector<u8> data(4u << 20);
    std::mt19937 rng(11);
    for (u8& b : data) b = u8(rng());
    u8 props[5];
    size_t propsSize = 5;
    std::vector<u8> packed(data.size() + 1000);
    size_t packedSize = packed.size();
    EXPECT_NE(LzmaCompress(packed.data(), &packedSize, data.data(), data.size(), props, &propsSize, 1, 0, -1, -1, -1,
                           -1, -1, 1),
              0);
    packed.resize(LzmaCompressBound(data.size()));
    // The failed attempt may have changed both sizes, so they are reset before the retry.
    packedSize = packed.size();
    propsSize = 5;
    EXPECT_EQ(LzmaCompress(packed.data(), &packedSize, data.data(), data.size(), props, &propsSize, 1, 0, -1, -1, -1,
                           -1, -1, 1),
              0);
    // Shows that the packed data really exceeds the smaller buffer, so the refusal above was for
    // lack of room.
    EXPECT_GT(packedSize, data.size() + 1000);

    // So a mesh whose vertex bits are noise still saves, and reads back bit for bit.
    SMeshData mesh;
    // Gives 1,050,000 floats, or 4.2 million bytes, a little more than the random block above.
    const u32 V = 350000;
    for (u32 i = 0; i < 3 * V; ++i) {
        // The mask keeps the sign and the 23 mantissa bits. The exponent field is drawn from 20 to
        // 219, which avoids 255 (infinity and NaN) as well as 0 (zero and subnormals).
        const u32 w = (rng() & 0x807FFFFF) | ((rng() % 200 + 20) << 23);  // finite, any mantissa
        float f;
        memcpy(&f, &w, 4);
        mesh.vertices.push_back(f);
    }
    // One triangle is enough; vertices that no triangle uses are still stored.
    mesh.indices = {0, 1, 2};
    std::vector<u8> bytes = Encode(mesh, MeshMethodMG1);
    SMeshData back = Decode(bytes);
    EXPECT_EQ(0, memcmp(back.vertices.data(), mesh.vertices.data(), mesh.vertices.size() * 4));
}

// ---------------------------------------------------------------- round trips

TEST(MeshRoundTrip, MG1IsBitExactWithRotatedSortedTriangles) {
    SMeshData ico = MakeIcosphere(3);
    ASSERT_EQ(ico.VertexCount(), 642u);
    ASSERT_EQ(ico.TriangleCount(), 1280u);
    for (u32 level : {0u, 1u, 9u}) {
        SMeshData back = Decode(Encode(ico, MeshMethodMG1, level));
        // Asserted before the memcmp below, which would otherwise read past a shorter result.
        ASSERT_EQ(back.VertexCount(), 642u);
        EXPECT_EQ(back.method, MeshMethodMG1);
        // MG1 keeps the vertex order too, so the arrays can be compared byte for byte without
        // matching vertices first.
        EXPECT_EQ(0, memcmp(back.vertices.data(), ico.vertices.data(), ico.vertices.size() * 4)) << level;
        EXPECT_EQ(0, memcmp(back.normals.data(), ico.normals.data(), ico.normals.size() * 4));
        std::vector<u32> expected = ico.indices;
        // The stored triangles are rotated and sorted, so the original list goes through the same
        // step before the comparison. The set comparison further down does not rely on that
        // function and would catch a mistake within it.
        RotateAndSortTriangles(expected.data(), ico.TriangleCount());
        EXPECT_EQ(back.indices, expected);
        EXPECT_EQ(TriangleSet(back.indices), TriangleSet(ico.indices));
        ASSERT_EQ(back.uvMaps.size(), 1u);
        ASSERT_EQ(back.attribMaps.size(), 1u);
        EXPECT_EQ(back.uvMaps[0].name, "sphere");
        EXPECT_EQ(back.uvMaps[0].fileName, "sphere.uv");
        EXPECT_EQ(back.uvMaps[0].precision, 0.0f);  // MG1 stores no precision
        EXPECT_EQ(back.attribMaps[0].name, "shape");
        EXPECT_EQ(back.uvMaps[0].values, ico.uvMaps[0].values);
        EXPECT_EQ(back.attribMaps[0].values, ico.attribMaps[0].values);
        EXPECT_EQ(back.comment, "icosphere");
    }
}

TEST(MeshRoundTrip, MG1WithoutNormalsMapsOrComment) {
    SMeshData mesh;
    // The last vertex holds awkward values: a negative zero, a subnormal number and one close to
    // the largest float.
    mesh.vertices = {0, 0, 0, 1, 0, 0, 0, 1, 0, -0.0f, 1e-38f, 3e38f};
    mesh.indices = {3, 1, 2, 2, 0, 1};
    std::vector<u8> bytes = Encode(mesh, MeshMethodMG1);
    // An empty comment is one zero length word.
    EXPECT_EQ(bytes[32] | bytes[33] | bytes[34] | bytes[35], 0);
    EXPECT_EQ(0, memcmp(bytes.data() + 36, "IDAT", 4));
    SMeshData back = Decode(bytes);
    EXPECT_EQ(back.comment, "");
    EXPECT_TRUE(back.normals.empty());
    // Checked by its bits, because the vector comparison on the next line treats -0.0f and 0.0f as
    // equal.
    EXPECT_EQ(Bits(back.vertices[9]), Bits(-0.0f));
    EXPECT_EQ(back.vertices, mesh.vertices);
    // (3, 1, 2) turns into (1, 2, 3) and (2, 0, 1) into (0, 1, 2), which then sorts first.
    EXPECT_EQ(back.indices, (std::vector<u32>{0, 1, 2, 1, 2, 3}));
}

// BPCK writes vertices in grid order: match each decoded vertex to the original it came from.
std::vector<u32> MatchVertices(const SMeshData& original, const SMeshData& back, float tolerance) {
    // Entry i names the original vertex behind decoded vertex i. It stays ~0u if no original is
    // left to match, and the infinite distance then fails the tolerance check as well.
    std::vector<u32> from(back.VertexCount(), ~0u);
    std::vector<bool> used(original.VertexCount());
    for (u32 i = 0; i < back.VertexCount(); ++i) {
        float best = INFINITY;
        for (u32 j = 0; j < original.VertexCount(); ++j) {
            float d = 0;
            // The distance is the largest difference along an axis, since the precision bounds
            // each coordinate by itself. A used original is skipped, so two decoded vertices
            // cannot claim the same one.
            for (int a = 0; a < 3; ++a) d = std::max(d, std::fabs(back.vertices[3 * i + a] - original.vertices[3 * j + a]));
            if (d < best && !used[j]) best = d, from[i] = j;
        }
        EXPECT_LE(best, tolerance) << "vertex " << i;
        if (from[i] != ~0u) used[from[i]] = true;
    }
    return from;
}

TEST(MeshRoundTrip, BPCKWithinHalfThePrecision) {
    SMeshData ico = MakeIcosphere(3, 80.0);  // a brain-sized sphere, in millimetres
    for (float relative : {0.0f, 0.01f}) {
        SMeshWriteOptions options;
        options.method = MeshMethodBPCK;
        // With 0 the absolute default precision applies. With 0.01 the precision is a hundredth of
        // the mean edge length, here about 0.075.
        options.relativePrecision = relative;
        std::vector<u8> bytes;
        std::string message;
        ASSERT_EQ(EncodeMesh(ico, options, &bytes, &message), 0u) << message;
        SMeshData back = Decode(bytes);
        ASSERT_EQ(back.VertexCount(), 642u);
        ASSERT_EQ(back.TriangleCount(), 1280u);
        EXPECT_EQ(back.method, MeshMethodBPCK);
        const float pv = back.vertexPrecision;
        if (relative == 0)
            EXPECT_EQ(pv, 0.0009765625f);
        else
            EXPECT_GT(pv, 0.01f);  // mean edge of the sphere is about 7.5

        // Each coordinate within half the precision (plus the rounding of an 80 mm coordinate).
        const float tolerance = pv / 2 + 80.0f * 2e-7f;
        std::vector<u32> from = MatchVertices(ico, back, tolerance);
        std::vector<u32> to(ico.VertexCount());
        // Inverts the match into a map from old to new numbers. Both meshes have 642 vertices and
        // no original is used twice, so the match is a permutation and every entry of the inverse
        // is filled.
        for (u32 i = 0; i < back.VertexCount(); ++i) to[from[i]] = i;
        EXPECT_EQ(TriangleSet(back.indices), TriangleSet(ico.indices, &to));
        std::vector<u32> sorted = back.indices;
        RotateAndSortTriangles(sorted.data(), back.TriangleCount());
        // Sorting again changes nothing, so the decoder already delivers the triangles in
        // canonical order, in terms of the new vertex numbers.
        EXPECT_EQ(sorted, back.indices);

        // Normals within a few normal steps, maps within half their precision.
        for (u32 i = 0; i < back.VertexCount(); ++i)
            for (int c = 0; c < 3; ++c)
                ASSERT_NEAR(back.normals[3 * i + c], ico.normals[3 * from[i] + c], 6.0f / 256) << i;
        for (u32 i = 0; i < back.VertexCount(); ++i) {
            for (int c = 0; c < 2; ++c)
                ASSERT_NEAR(back.uvMaps[0].values[2 * i + c], ico.uvMaps[0].values[2 * from[i] + c], 0.5f / 4096 + 1e-6f);
            for (int c = 0; c < 4; ++c)
                ASSERT_NEAR(back.attribMaps[0].values[4 * i + c], ico.attribMaps[0].values[4 * from[i] + c],
                            0.5f / 256 + 1e-6f);
        }
        EXPECT_EQ(back.uvMaps[0].precision, 1.0f / 4096);
        EXPECT_EQ(back.attribMaps[0].precision, 1.0f / 256);
        // The test sets no metadata, so seven zeros are expected.
        EXPECT_EQ(back.metadata, (std::array<float, 7>{}));
    }
}

TEST(MeshRoundTrip, BPCKKeepsMetadataCommentAndPrecisions) {
    SMeshData ico = MakeIcosphere(1);
    ico.metadata = {1, 2, 3, 4, 5, 6, 7};
    // The precisions in this test are powers of two, which floats represent exactly, so they can
    // be compared with ==.
    ico.uvMaps[0].precision = 1.0f / 64;
    SMeshWriteOptions options;
    options.method = MeshMethodBPCK;
    options.vertexPrecision = 1.0f / 128;
    options.normalPrecision = 1.0f / 32;
    std::vector<u8> bytes;
    ASSERT_EQ(EncodeMesh(ico, options, &bytes), 0u);
    Context c = NewContext(MeshModeImport);
    MeshLoadMemory(c.get(), bytes.data(), bytes.size());
    ASSERT_EQ(MeshGetError(c.get()), MeshErrorNone);
    float meta[7];
    MeshGetMetadata(c.get(), meta);
    EXPECT_EQ(std::vector<float>(meta, meta + 7), std::vector<float>(ico.metadata.begin(), ico.metadata.end()));
    EXPECT_EQ(MeshGetPrecision(c.get(), MeshPropVertices), 1.0f / 128);
    EXPECT_EQ(MeshGetPrecision(c.get(), MeshPropNormals), 1.0f / 32);
    // The name lookup is part of the check: a lost name would give identifier 0, which is not a
    // map, and the precision would not match.
    EXPECT_EQ(MeshGetUVMapFloat(c.get(), MeshGetNamedUVMap(c.get(), "sphere"), MeshPropMapPrecision), 1.0f / 64);
    EXPECT_STREQ(MeshGetComment(c.get()), "icosphere");
    EXPECT_EQ(MeshGetInteger(c.get(), MeshPropMethod), MeshMethodBPCK);
}

TEST(MeshRoundTrip, BPCKFlatAndPointMeshes) {
    // A planar mesh has a cell size of 0 across its plane: every vertex lies in cell 0 there,
    // and the plane's coordinate comes back exactly.
    SMeshData plane;
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x) plane.vertices.insert(plane.vertices.end(), {x * 0.5f, y * 0.25f, 3.25f});
    for (u32 y = 0; y < 9; ++y)
        for (u32 x = 0; x < 9; ++x) {
            const u32 i = y * 10 + x;
            // Each square is split along the diagonal from i to i + 11. The first one gives (0, 1,
            // 11) and (0, 11, 10), both with the same winding.
            plane.indices.insert(plane.indices.end(), {i, i + 1, i + 11, i, i + 11, i + 10});
        }
    plane.normals.assign(plane.vertices.size(), 0);
    for (size_t i = 2; i < plane.normals.size(); i += 3) plane.normals[i] = 1;
    SMeshData back = Decode(Encode(plane, MeshMethodBPCK));
    ASSERT_EQ(back.VertexCount(), 100u);
    for (u32 i = 0; i < 100; ++i) {
        EXPECT_EQ(back.vertices[3 * i + 2], 3.25f);
        EXPECT_NEAR(back.normals[3 * i + 2], 1.0f, 1e-6f);
    }
    // The result is not needed; the tolerance check inside the function is the test.
    MatchVertices(plane, back, 0.0009765625f / 2 + 1e-6f);

    // All vertices in one point: no extent at all, grid 4 x 4 x 4 of empty cells.
    SMeshData point;
    point.vertices = {2, 2, 2, 2, 2, 2, 2, 2, 2};
    point.indices = {0, 1, 2};
    back = Decode(Encode(point, MeshMethodBPCK));
    EXPECT_EQ(back.vertices, point.vertices);

    // A vertex far from every other on a fine precision cannot be quantised: refused, not wrapped.
    SMeshData far = point;
    far.vertices[0] = 1e9f;
    SMeshWriteOptions options;
    options.method = MeshMethodBPCK;
    // The extent of 1e9 is 1e15 steps of 1e-6. Even one of four cells across it spans 2.5e14
    // steps, far beyond a 32-bit word.
    options.vertexPrecision = 1e-6f;
    std::vector<u8> bytes;
    std::string message;
    EXPECT_EQ(EncodeMesh(far, options, &bytes, &message), MeshErrorInvalidMesh);
    EXPECT_NE(message.find("too far"), std::string::npos) << message;
}

TEST(MeshRoundTrip, LoadingAgainReplacesTheMesh) {
    const std::vector<u8> big = Encode(MakeIcosphere(2), MeshMethodMG1);
    SMeshData small = MakeIcosphere(0);
    // The second mesh has no UV map, so one left over from the first load would show in the count.
    small.uvMaps.clear();
    const std::vector<u8> little = Encode(small, MeshMethodBPCK);
    Context c = NewContext(MeshModeImport);
    MeshLoadMemory(c.get(), big.data(), big.size());
    EXPECT_EQ(MeshGetInteger(c.get(), MeshPropUVMapCount), 1u);
    MeshLoadMemory(c.get(), little.data(), little.size());
    EXPECT_EQ(MeshGetError(c.get()), MeshErrorNone);
    EXPECT_EQ(MeshGetInteger(c.get(), MeshPropVertexCount), 12u);
    EXPECT_EQ(MeshGetInteger(c.get(), MeshPropUVMapCount), 0u);
    EXPECT_EQ(MeshGetInteger(c.get(), MeshPropAttribMapCount), 1u);
    EXPECT_EQ(MeshGetNamedAttribMap(c.get(), "shape"), MeshAttribMapBase);
    EXPECT_NE(MeshGetFloatArray(c.get(), MeshAttribMapBase), nullptr);

    // A failed load leaves an empty context, not a half-decoded mesh.
    LogCapture log;
    // The context holds the small mesh at this point. The cut removes only the last 10 bytes, so
    // much of the input is intact when the load fails, and neither the old mesh nor a part of the
    // new one may remain.
    MeshLoadMemory(c.get(), big.data(), big.size() - 10);
    EXPECT_NE(MeshGetError(c.get()), MeshErrorNone);
    EXPECT_EQ(MeshGetInteger(c.get(), MeshPropVertexCount), 0u);
    EXPECT_EQ(MeshGetFloatArray(c.get(), MeshPropVertices), nullptr);
    EXPECT_EQ(MeshGetInteger(c.get(), MeshPropAttribMapCount), 0u);
}

// ---------------------------------------------------------------- streams and files

struct SStream {
    std::vector<u8> data;
    size_t at = 0;
    size_t failAfter = SIZE_MAX;  // bytes accepted before writes fail
};

size_t StreamRead(void* buffer, size_t bytes, void* user) {
    auto* s = static_cast<SStream*>(user);
    // Near the end this returns fewer bytes than requested, and 0 once the data is used up. The
    // check below skips the copy in that case.
    const size_t n = std::min(bytes, s->data.size() - s->at);
    if (n) memcpy(buffer, s->data.data() + s->at, n);
    s->at += n;
    return n;
}

size_t StreamWrite(const void* buffer, size_t bytes, void* user) {
    auto* s = static_cast<SStream*>(user);
    // With a limit of 100 and 90 bytes already stored, a write of 20 accepts 10 and the next one
    // 0. The inner min keeps the unsigned subtraction from wrapping if the data is already longer
    // than the limit.
    const size_t n = std::min(bytes, s->failAfter - std::min(s->failAfter, s->data.size()));
    s->data.insert(s->data.end(), static_cast<const u8*>(buffer), static_cast<const u8*>(buffer) + n);
    return n;
}

TEST(MeshStreams, CustomStreamsReadExactlyOneMesh) {
    SMeshData ico = MakeIcosphere(2);
    std::vector<u8> bytes = Encode(ico, MeshMethodBPCK);
    SStream s;
    s.data = bytes;
    s.data.insert(s.data.end(), {'N', 'E', 'X', 'T'});  // what follows the mesh in the stream
    Context c = NewContext(MeshModeImport);
    MeshLoadCustom(c.get(), StreamRead, &s);
    ASSERT_EQ(MeshGetError(c.get()), MeshErrorNone) << MeshGetErrorMessage(c.get());
    // The loader must not read ahead: it stops right after the mesh, so a caller could go on
    // reading whatever comes next from the same stream.
    EXPECT_EQ(s.at, bytes.size());
    EXPECT_EQ(MeshGetInteger(c.get(), MeshPropVertexCount), ico.VertexCount());

    // Writing: what MeshSaveCustom produces is what the file variant writes.
    Context e = NewContext(MeshModeExport);
    MeshDefineMesh(e.get(), ico.vertices.data(), ico.VertexCount(), ico.indices.data(), ico.TriangleCount(),
                   ico.normals.data());
    SStream out;
    MeshSaveCustom(e.get(), StreamWrite, &out);
    ASSERT_EQ(MeshGetError(e.get()), MeshErrorNone);
    fs::path dir = TempDir("streams");
    // The same context is saved a second time, so this also checks that saving does not alter what
    // it holds.
    MeshSave(e.get(), (dir / "same.bin").c_str());
    ASSERT_EQ(MeshGetError(e.get()), MeshErrorNone);
    EXPECT_EQ(ReadAll(dir / "same.bin"), std::string(out.data.begin(), out.data.end()));

    // A stream that stops taking bytes fails the save with a file error.
    LogCapture log;
    SStream full;
    // The write callback has no error code; the short count it returns is the only sign that the
    // stream is full.
    full.failAfter = 100;
    MeshSaveCustom(e.get(), StreamWrite, &full);
    EXPECT_EQ(MeshGetError(e.get()), MeshErrorFile);
    fs::remove_all(dir);
}

TEST(MeshFiles, SaveChecksFirstAndNeverDestroysTheOldFile) {
    fs::path dir = TempDir("save");
    const fs::path path = dir / "lh.pial.bin";
    SMeshData ico = MakeIcosphere(1);
    ASSERT_EQ(WriteMeshFile(path.c_str(), ico), 0u);
    const std::string before = ReadAll(path);
    // Guards the later comparisons: a file that was never written would also read as an empty
    // string, and two empty strings would pass as equal.
    ASSERT_FALSE(before.empty());

    LogCapture log;
    SMeshData bad = ico;
    // Valid indices end at V - 1, so V itself is the first one out of range.
    bad.indices[5] = bad.VertexCount();  // an index equal to V
    std::string message;
    EXPECT_EQ(WriteMeshFile(path.c_str(), bad, {}, &message), MeshErrorInvalidMesh);
    EXPECT_NE(message.find("refers to vertex"), std::string::npos) << message;
    EXPECT_EQ(ReadAll(path), before);

    // Starts again from the good mesh, so the NaN is its only fault and the error must come from
    // the check for finite values.
    SMeshData nan = ico;
    nan.normals[7] = NAN;
    EXPECT_EQ(WriteMeshFile(path.c_str(), nan, {}, &message), MeshErrorInvalidMesh);
    EXPECT_NE(message.find("not finite"), std::string::npos) << message;
    EXPECT_EQ(ReadAll(path), before);

    // A save that fails while writing (here: a value too large for its BPCK precision) leaves
    // the old file and no partial file behind.
    SMeshData wide = ico;
    // At the default attribute precision of 1/256 this value is about 2.6e22 steps, which no
    // 32-bit word can hold.
    wide.attribMaps[0].values[0] = 1e20f;
    SMeshWriteOptions bpck;
    bpck.method = MeshMethodBPCK;
    EXPECT_EQ(WriteMeshFile(path.c_str(), wide, bpck, &message), MeshErrorInvalidMesh);
    EXPECT_EQ(ReadAll(path), before);
    // Counts the directory entries: just the old file may be there, so a leftover temporary file
    // would fail the test.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

    // A good save replaces the file.
    EXPECT_EQ(WriteMeshFile(path.c_str(), ico, bpck), 0u);
    EXPECT_NE(ReadAll(path), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

    // Nowhere to write: a file error.
    EXPECT_EQ(WriteMeshFile((dir / "missing" / "x.bin").c_str(), ico, {}, &message), MeshErrorFile);
    EXPECT_EQ(ReadMeshFile((dir / "missing.bin").c_str(), &bad, &message), MeshErrorFile);
    EXPECT_NE(message.find("missing.bin"), std::string::npos) << message;

    // RAW has no body coder.
    Context e = NewContext(MeshModeExport);
    MeshDefineMesh(e.get(), ico.vertices.data(), ico.VertexCount(), ico.indices.data(), ico.TriangleCount(), nullptr);
    MeshSetMethod(e.get(), MeshMethodRaw);
    // Read again because the good save above has replaced the content held in the earlier copy.
    const std::string current = ReadAll(path);
    MeshSave(e.get(), path.c_str());
    EXPECT_EQ(MeshGetError(e.get()), MeshErrorInternal);
    EXPECT_EQ(ReadAll(path), current);
    fs::remove_all(dir);
}

TEST(MeshFiles, PathsResolveAgainstTheHomeDirectory) {
    fs::path dir = TempDir("home");
    SHomeDirectory home{};
    ASSERT_NE(SetHomeDirectory(&home, dir.c_str()), nullptr);
    // The setting is not tied to a context, so it affects every later file call in the process
    // until it is cleared at the end of the test.
    MeshUseHomeDirectory(&home);
    SMeshData ico = MakeIcosphere(1);
    // A bare file name is resolved against the home directory, not the working directory, and the
    // read below has to resolve it in the same way.
    EXPECT_EQ(WriteMeshFile("brainstem.bin", ico), 0u);
    EXPECT_TRUE(fs::exists(dir / "brainstem.bin"));
    SMeshData back;
    EXPECT_EQ(ReadMeshFile("brainstem.bin", &back), 0u);
    EXPECT_EQ(back.vertices, ico.vertices);
    // The codec is detached before the home directory is reset and goes out of scope, so it is not
    // left pointing at a dead object and later tests see plain paths.
    MeshUseHomeDirectory(nullptr);
    SetHomeDirectory(&home, nullptr);
    fs::remove_all(dir);
}

}  // namespace
