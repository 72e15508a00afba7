// Loading a mesh from a stream. Nothing read from the file is trusted before it is checked:
// every count is held against the bytes that can follow it, strings are capped, a stream that
// ends early fails at once, and each array is allocated only after the packed bytes that must
// produce it have arrived.
#include "anatomy/LzmaCodec.h"
#include "anatomy/MeshContext.h"
#include "anatomy/MeshFormat.h"

#include <cstdlib>
#include <cstring>
#include <memory>

using namespace meshformat;

namespace {

// Deleter for blocks from malloc and realloc, which must go back through free. Finished arrays
// leave a Buffer by release() and pass to the mesh context as plain pointers; on an early return
// the Buffer frees what it still holds.
struct SFree {
    void operator()(void* p) const { free(p); }
};
using Buffer = std::unique_ptr<void, SFree>;

// Largest single read from a stream of unknown length, so that a packed size taken from
// the file never decides an allocation by itself.
constexpr size_t kReadChunk = size_t(1) << 20;

// Writes a tag for an error message, quoted when it is readable. A zero is accepted in the last
// place alone, so 'R','A','W',0 comes out as "RAW" because %.4s stops at the zero; a tag with
// other unprintable bytes is shown in hex.
void DescribeTag(const u8 tag[4], char* out, size_t size) {
    bool printable = true;
    for (int i = 0; i < 4; ++i) printable = printable && ((tag[i] >= 32 && tag[i] < 127) || (i == 3 && tag[i] == 0));
    if (printable)
        snprintf(out, size, "\"%.4s\"", reinterpret_cast<const char*>(tag));
    else
        snprintf(out, size, "bytes %02x %02x %02x %02x", tag[0], tag[1], tag[2], tag[3]);
}

// A read cursor over the caller's read callback. With a known size, offset never passes size,
// because Bytes refuses a request beyond the end before reading, so the subtraction in Remaining
// cannot wrap.
struct SMeshIn {
    CMeshContext* c;
    u64 size;    ///< bytes of the whole stream, or kMeshUnknownSize
    u64 offset;  ///< bytes consumed so far

    bool Known() const { return size != kMeshUnknownSize; }
    u64 Remaining() const { return Known() ? size - offset : kMeshUnknownSize; }

    // Records the failure and passes on MeshFail's false, so that a caller can return it directly.
    bool Truncated(const char* what) {
        return MeshFail(c, MeshErrorBadFormat, "the file ends at byte %llu, inside %s", (unsigned long long)offset,
                        what);
    }

    // Reads exactly n bytes or fails; the other readers of this struct all come down to it. The
    // callback has to deliver the n bytes in a single call, since a short count is taken as the
    // end of the stream and not retried.
    bool Bytes(void* dst, size_t n, const char* what) {
        if (Known() && n > Remaining()) {
            // Moves to the end so that the message names the byte where the file stops, not where
            // the refused read began.
            offset = size;
            return Truncated(what);
        }
        // The callback is not called for 0 bytes, and a count above n is cut to n so that offset
        // stays correct.
        size_t got = n ? c->read(dst, n, c->user) : 0;
        if (got > n) got = n;
        offset += got;
        return got == n || Truncated(what);
    }

    // Words are little-endian in the file and are put together byte by byte, so the host's byte
    // order does not matter: the bytes 05 00 00 00 give 5.
    bool U32(u32* v, const char* what) {
        u8 b[4];
        if (!Bytes(b, 4, what)) return false;
        *v = u32(b[0]) | u32(b[1]) << 8 | u32(b[2]) << 16 | u32(b[3]) << 24;
        return true;
    }

    // Copies the bit pattern unchanged, so NaN and infinity get through; a caller that needs a
    // range must test for it, as ReadPrecision does.
    bool F32(float* v, const char* what) {
        u32 w;
        if (!U32(&w, what)) return false;
        memcpy(v, &w, 4);
        return true;
    }

    // Requires the next four bytes to be the given chunk tag. Chunks have a fixed order and are
    // not searched for or skipped, so a chunk out of place ends the load here.
    bool Tag(const char expected[4]) {
        char name[24];
        snprintf(name, sizeof name, "the chunk tag \"%.4s\"", expected);
        u8 tag[4];
        // Kept from before the read, so the message gives the start of the wrong tag and not the
        // byte after it.
        const u64 at = offset;
        if (!Bytes(tag, 4, name)) return false;
        if (memcmp(tag, expected, 4) == 0) return true;
        char found[32];
        DescribeTag(tag, found, sizeof found);
        return MeshFail(c, MeshErrorBadFormat, "expected the chunk \"%.4s\" at byte %llu, found %s", expected,
                        (unsigned long long)at, found);
    }

    /// A string: absent when its length is 0, else copied with a terminating zero.
    bool String(char** out, const char* what) {
        *out = nullptr;
        u32 n;
        if (!U32(&n, what)) return false;
        if (n == 0) return true;
        if (n > kMeshMaxString)
            return MeshFail(c, MeshErrorBadFormat, "%s claims %u bytes (at most %u)", what, n, kMeshMaxString);
        // This call cannot succeed: Bytes sees that n exceeds the rest and reports the truncation
        // before it would touch the null destination. The string's memory is thus not allocated in
        // vain.
        if (Known() && n > Remaining()) return Bytes(nullptr, n, what);
        char* s = static_cast<char*>(malloc(size_t(n) + 1));
        if (!s) return MeshFail(c, MeshErrorOutOfMemory, "out of memory for %s", what);
        // On failure *out is still null, so callers can free their string pointers whatever step
        // failed.
        if (!Bytes(s, n, what)) {
            free(s);
            return false;
        }
        s[n] = 0;
        *out = s;
        return true;
    }

    /// P bytes of packed data, read in steps when the stream's length is unknown.
    bool Blob(u32 bytes, Buffer* out, const char* what) {
        if (Known()) {
            if (bytes > Remaining())
                return MeshFail(c, MeshErrorBadFormat, "the packed %s claims %u bytes, but only %llu remain", what,
                                bytes, (unsigned long long)Remaining());
            // malloc(0) may return null, which the next line would mistake for lack of memory,
            // hence at least 1 byte.
            Buffer b(malloc(bytes ? bytes : 1));
            if (!b) return MeshFail(c, MeshErrorOutOfMemory, "out of memory for the packed %s", what);
            if (!Bytes(b.get(), bytes, what)) return false;
            *out = std::move(b);
            return true;
        }
        // The buffer starts at no more than kReadChunk and grows only once it has been filled, so
        // memory use follows the bytes that really arrive. A claim of 5 MiB goes through
        // capacities of 1, 2, 4 and 5 MiB, with reads of 1, 1, 2 and 1 MiB.
        size_t capacity = bytes < kReadChunk ? bytes : kReadChunk, have = 0;
        Buffer b(malloc(capacity ? capacity : 1));
        if (!b) return MeshFail(c, MeshErrorOutOfMemory, "out of memory for the packed %s", what);
        while (have < bytes) {
            if (have == capacity) {
                // Doubles, or goes straight to the full size when less than another doubling is
                // left. The test subtracts instead of doubling first, and capacity is below bytes
                // here, so it cannot wrap.
                capacity = bytes - capacity < capacity ? bytes : capacity * 2;
                void* grown = realloc(b.get(), capacity);
                if (!grown) return MeshFail(c, MeshErrorOutOfMemory, "out of memory for the packed %s", what);
                // After a successful realloc the old pointer is dead and must be let go without a
                // free. If realloc fails, b still owns the old block and frees it on return.
                b.release();
                b.reset(grown);
            }
            const size_t portion = capacity - have;
            if (!Bytes(static_cast<u8*>(b.get()) + have, portion, what)) return false;
            have += portion;
        }
        *out = std::move(b);
        return true;
    }

    /// A packed array of `count` elements of `components` words, as words in memory order.
    bool Packed(u32 count, u32 components, bool isSigned, const char* what, Buffer* out) {
        // Computed in 64 bits, since count * components * 4 can exceed 32 bits for counts taken
        // from the file. 1000 elements of 3 words make 12000 bytes.
        const u64 bytes = u64(count) * components * 4;
        if (bytes > kMaxUnpackedBytes)
            return MeshFail(c, MeshErrorBadFormat, "the %s would unpack to %llu bytes, more than a packed array holds",
                            what, (unsigned long long)bytes);
        u32 packedBytes;
        u8 props[kLzmaPropsSize];
        if (!U32(&packedBytes, what) || !Bytes(props, sizeof props, what)) return false;
        // No LZMA stream grows this much; refusing here keeps a forged count from allocating.
        if (bytes > MaxUnpackedFrom(packedBytes))
            return MeshFail(c, MeshErrorLzma, "the %s cannot unpack %u packed bytes to %llu bytes", what, packedBytes,
                            (unsigned long long)bytes);
        Buffer packed;
        if (!Blob(packedBytes, &packed, what)) return false;
        Buffer layers(malloc(bytes)), words(malloc(bytes));
        if (!layers || !words) return MeshFail(c, MeshErrorOutOfMemory, "out of memory for the %s", what);
        // Both sizes go in as the room or data available and come back as the amounts used. A
        // stream that decodes without error but yields fewer bytes than the counts demand is
        // refused below, so JoinLayers never reads unfilled layers.
        size_t produced = bytes, consumed = packedBytes;
        const int rc = LzmaUncompress(static_cast<u8*>(layers.get()), &produced, static_cast<const u8*>(packed.get()),
                                      &consumed, props, sizeof props);
        if (rc != 0 || produced != bytes)
            return MeshFail(c, MeshErrorLzma, "the LZMA data of the %s does not decode (code %d, %zu of %llu bytes)",
                            what, rc, produced, (unsigned long long)bytes);
        JoinLayers(static_cast<const u8*>(layers.get()), count, components, isSigned, words.get());
        *out = std::move(words);
        return true;
    }
};

// Takes ownership of both strings and the values whether it succeeds or not, so callers must not
// free them after the call. The map goes to the end of its list, which keeps the file's order.
bool AppendMap(CMeshContext* c, bool uv, char* name, char* fileName, float precision, Buffer values) {
    // The zeroed memory leaves next null, which ends the list once the map is linked in.
    auto* map = static_cast<SMeshMap*>(calloc(1, sizeof(SMeshMap)));
    if (!map) {
        free(name);
        free(fileName);
        return MeshFail(c, MeshErrorOutOfMemory, "out of memory for a map");
    }
    map->name = name;
    map->fileName = fileName;
    map->precision = precision;
    map->values = static_cast<float*>(values.release());
    SMeshMap** tail = uv ? &c->uvMaps : &c->attribMaps;
    while (*tail) tail = &(*tail)->next;
    *tail = map;
    // The context's map counts grow with the lists instead of being copied from the header, so
    // they agree with the lists even when a load stops halfway.
    ++(uv ? c->uvMapCount : c->attribMapCount);
    return true;
}

// The header's counts as the file claims them, valid for the body readers once ReadHeader has
// returned true.
struct SHeader {
    u32 vertexCount;
    u32 triangleCount;
    u32 uvMapCount;
    u32 attribMapCount;
    bool normals;
};

// Reads the fields in the order in which WriteHeader puts them, sets the method and comment in the
// context, and checks the counts before a body reader sizes an array by them.
bool ReadHeader(SMeshIn& in, SHeader* h) {
    CMeshContext* c = in.c;
    u8 magic[4];
    if (!in.Bytes(magic, 4, "the magic")) return false;
    if (memcmp(magic, kMagic, 4) != 0) {
        char found[32];
        DescribeTag(magic, found, sizeof found);
        return MeshFail(c, MeshErrorBadFormat, "not a mesh file (magic %s)", found);
    }
    u32 version;
    if (!in.U32(&version, "the format version")) return false;
    if (version != kVersion)
        return MeshFail(c, MeshErrorUnsupportedVersion, "format version %u is not supported (only %u is)", version,
                        kVersion);
    u8 tag[4];
    if (!in.Bytes(tag, 4, "the method tag")) return false;
    if (memcmp(tag, kTagRaw, 4) == 0)
        c->method = MeshMethodRaw;
    else if (memcmp(tag, kTagMG1, 4) == 0)
        c->method = MeshMethodMG1;
    else if (memcmp(tag, kTagBPCK, 4) == 0)
        c->method = MeshMethodBPCK;
    else {
        char found[32];
        DescribeTag(tag, found, sizeof found);
        return MeshFail(c, MeshErrorBadFormat, "unknown method tag %s", found);
    }
    u32 flags;
    if (!in.U32(&h->vertexCount, "the vertex count") || !in.U32(&h->triangleCount, "the triangle count") ||
        !in.U32(&h->uvMapCount, "the UV map count") || !in.U32(&h->attribMapCount, "the attribute map count") ||
        !in.U32(&flags, "the flags"))
        return false;
    // Other flag bits are ignored.
    h->normals = (flags & kFlagNormals) != 0;
    char* comment;
    if (!in.String(&comment, "the comment")) return false;
    // The context owns the new comment from here on, before the counts are checked, so a failure
    // below does not leak it.
    free(c->comment);
    c->comment = comment;

    const u32 V = h->vertexCount, T = h->triangleCount;
    if (V == 0 || T == 0)
        return MeshFail(c, MeshErrorBadFormat, "the mesh has %u vertices and %u triangles (at least 1 each)", V, T);
    if (h->uvMapCount > kMeshMaxMaps || h->attribMapCount > kMeshMaxMaps)
        return MeshFail(c, MeshErrorBadFormat, "%u UV maps and %u attribute maps (at most %u each)", h->uvMapCount,
                        h->attribMapCount, kMeshMaxMaps);
    // The widest array per vertex decides whether V fits the 32-bit unpacked size.
    const u64 vertexBytes = u64(V) * (h->attribMapCount ? 16 : 12), triangleBytes = u64(T) * 12;
    // With attribute maps (16 bytes per vertex) this allows 268,435,455 vertices, without them
    // 357,913,941. It also keeps 3 * V and 3 * T within 32 bits, which ReadMG1 relies on when it
    // passes 3 * V as a count.
    if (vertexBytes > kMaxUnpackedBytes || triangleBytes > kMaxUnpackedBytes)
        return MeshFail(c, MeshErrorBadFormat, "%u vertices and %u triangles are too many for the format", V, T);
    if (in.Known()) {
        // Both bodies store at least 12 bytes per vertex and per triangle, so one array that
        // outgrows the whole rest of the file is enough to refuse. With 100 bytes left the bound
        // is 8192 * 101 = 827,392 bytes, or 68,949 vertices.
        const u64 bound = MaxUnpackedFrom(in.Remaining());
        if (u64(V) * 12 > bound || triangleBytes > bound)
            return MeshFail(c, MeshErrorBadFormat,
                            "%u vertices and %u triangles cannot be stored in the %llu bytes after the header", V, T,
                            (unsigned long long)in.Remaining());
    }
    return true;
}

// Makes sure that no index reaches past the vertices. The counts come from the context, so Load
// must have set them before.
bool CheckIndices(CMeshContext* c) {
    const u32 V = c->vertexCount;
    for (u64 i = 0; i < u64(c->triangleCount) * 3; ++i)
        if (c->indices[i] >= V)
            return MeshFail(c, MeshErrorInvalidMesh, "triangle %llu refers to vertex %u, but there are %u vertices",
                            (unsigned long long)(i / 3), c->indices[i], V);
    return true;
}

// Reads the MG1 body: triangles, vertices, optional normals, UV maps, attribute maps, in that
// order. Values are stored as the bits of their floats, so nothing but the triangles needs
// decoding after Packed. Finished arrays go to the context at once, and MeshLoadStream drops them
// if a later chunk fails.
bool ReadMG1(SMeshIn& in, const SHeader& h) {
    CMeshContext* c = in.c;
    const u32 V = h.vertexCount, T = h.triangleCount;
    Buffer words;
    if (!in.Tag(kChunkIndices) || !in.Packed(T, 3, false, "triangles", &words)) return false;
    DecodeTriangles(static_cast<u32*>(words.get()), T);
    c->indices = static_cast<const u32*>(words.release());
    // Passed as 3 * V elements of one component, so x, y and z stay interleaved within a byte
    // layer. Normals use V elements of three components and are grouped by component; the writer
    // must make the same choice or the values come out scrambled.
    if (!in.Tag(kChunkVertices) || !in.Packed(3 * V, 1, false, "vertices", &words)) return false;
    c->vertices = static_cast<const float*>(words.release());
    if (h.normals) {
        if (!in.Tag(kChunkNormals) || !in.Packed(V, 3, false, "normals", &words)) return false;
        c->normals = static_cast<const float*>(words.release());
    }
    for (u32 n = 0; n < h.uvMapCount; ++n) {
        // Both start as null because the chain below may stop before a String call has set them,
        // and free accepts null.
        char *name = nullptr, *fileName = nullptr;
        if (!in.Tag(kChunkUVMap) || !in.String(&name, "a UV map name") ||
            !in.String(&fileName, "a UV map file name") || !in.Packed(V, 2, false, "UV map", &words)) {
            free(name);
            free(fileName);
            return false;
        }
        if (!AppendMap(c, true, name, fileName, 0, std::move(words))) return false;
    }
    for (u32 n = 0; n < h.attribMapCount; ++n) {
        char* name = nullptr;
        if (!in.Tag(kChunkAttribMap) || !in.String(&name, "an attribute map name") ||
            !in.Packed(V, 4, false, "attribute map", &words)) {
            free(name);
            return false;
        }
        if (!AppendMap(c, false, name, nullptr, 0, std::move(words))) return false;
    }
    return true;
}

// A NaN fails the comparison too, so it is refused along with zero and negative values.
bool ReadPrecision(SMeshIn& in, float* p, const char* what) {
    if (!in.F32(p, what)) return false;
    if (*p > 0) return true;
    return MeshFail(in.c, MeshErrorBadFormat, "%s is %g (must be above 0)", what, double(*p));
}

// Each component of a BPCK map is a running sum of differences, times the map's precision.
void IntegrateMap(void* words, u32 count, u32 components, float precision) {
    u8* bytes = static_cast<u8*>(words);
    for (u32 k = 0; k < components; ++k) {
        u32 sum = 0;
        for (u32 i = 0; i < count; ++i) {
            u8* at = bytes + (size_t(i) * components + k) * 4;
            u32 d;
            memcpy(&d, at, 4);
            sum += d;
            const float value = float(i32(sum)) * precision;
            memcpy(at, &value, 4);
        }
    }
}

// Reads the BPCK body. The steps depend on one another: the grid and cells are needed to rebuild
// the vertices, and the vertices and triangles to rebuild the normals, so the chunks cannot be
// taken in another order.
bool ReadBPCK(SMeshIn& in, const SHeader& h) {
    CMeshContext* c = in.c;
    const u32 V = h.vertexCount, T = h.triangleCount;
    SMeshGrid grid;
    float vertexPrecision, normalPrecision;
    if (!in.Tag(kChunkGridHeader) || !ReadPrecision(in, &vertexPrecision, "the vertex precision") ||
        !ReadPrecision(in, &normalPrecision, "the normal precision"))
        return false;
    for (float& v : grid.min)
        if (!in.F32(&v, "the grid minimum")) return false;
    for (float& v : grid.max)
        if (!in.F32(&v, "the grid maximum")) return false;
    for (u32& d : grid.div)
        if (!in.U32(&d, "the grid divisions")) return false;
    for (int a = 0; a < 3; ++a) {
        // Written so that a NaN bound fails too.
        if (!(grid.max[a] >= grid.min[a]))
            return MeshFail(c, MeshErrorBadFormat, "grid axis %d has its maximum %g below its minimum %g", a,
                            double(grid.max[a]), double(grid.min[a]));
        if (grid.div[a] == 0) return MeshFail(c, MeshErrorBadFormat, "grid axis %d has 0 divisions", a);
    }
    // Must follow the check above, since the cell size is divided by the divisions.
    grid.ComputeCellSizes();
    c->vertexPrecision = vertexPrecision;
    c->normalPrecision = normalPrecision;
    if (!in.Tag(kChunkMetadata)) return false;
    for (float& m : c->metadata)
        if (!in.F32(&m, "the metadata")) return false;

    Buffer positions, cells;
    if (!in.Tag(kChunkVertices) || !in.Packed(V, 3, false, "vertices", &positions)) return false;
    if (!in.Tag(kChunkGridIndices) || !in.Packed(V, 1, false, "grid cells", &cells)) return false;
    u32* cell = static_cast<u32*>(cells.get());
    // The file holds the first cell index and then the steps between neighbours; 7, 0, 3 becomes
    // 7, 7, 10. DecodeBpckVertices needs the summed indices.
    for (u32 i = 1; i < V; ++i) cell[i] += cell[i - 1];
    Buffer vertices(malloc(size_t(V) * 12));
    if (!vertices) return MeshFail(c, MeshErrorOutOfMemory, "out of memory for %u vertices", V);
    DecodeBpckVertices(static_cast<const u32*>(positions.get()), cell, V, grid, vertexPrecision,
                       static_cast<float*>(vertices.get()));
    c->vertices = static_cast<const float*>(vertices.release());
    positions.reset();
    cells.reset();

    Buffer words;
    if (!in.Tag(kChunkIndices) || !in.Packed(T, 3, false, "triangles", &words)) return false;
    DecodeTriangles(static_cast<u32*>(words.get()), T);
    c->indices = static_cast<const u32*>(words.release());
    // The normals below walk the triangles, so their indices must be sound first.
    if (!CheckIndices(c)) return false;

    if (h.normals) {
        if (!in.Tag(kChunkNormals) || !in.Packed(V, 3, false, "normals", &words)) return false;
        Buffer smooth(malloc(size_t(V) * 12));
        if (!smooth) return MeshFail(c, MeshErrorOutOfMemory, "out of memory for %u normals", V);
        float* s = static_cast<float*>(smooth.get());
        // Normals are stored relative to these smooth normals, so they must match the writer's.
        // WriteBPCK therefore computes them from its rebuilt positions and with the triangles in
        // the order in which they are stored here.
        SmoothNormals(c->vertices, V, c->indices, T, s);
        u8* at = static_cast<u8*>(words.get());
        // Three words become three floats of the same size, so the buffer is rewritten in place
        // and then handed over as the normals. The words are copied out first because the result
        // overwrites them.
        for (u32 i = 0; i < V; ++i, at += 12) {
            u32 w[3];
            float n[3];
            memcpy(w, at, 12);
            DecodeNormal(w, s + size_t(i) * 3, normalPrecision, n);
            memcpy(at, n, 12);
        }
        c->normals = static_cast<const float*>(words.release());
    }
    for (u32 n = 0; n < h.uvMapCount; ++n) {
        char *name = nullptr, *fileName = nullptr;
        float precision;
        // BPCK maps carry a precision between the strings and the data, which MG1 maps lack.
        if (!in.Tag(kChunkUVMap) || !in.String(&name, "a UV map name") ||
            !in.String(&fileName, "a UV map file name") || !ReadPrecision(in, &precision, "a UV map precision") ||
            !in.Packed(V, 2, true, "UV map", &words)) {
            free(name);
            free(fileName);
            return false;
        }
        // Packed has already undone the zigzag code, as it was told the words are signed; this
        // turns the differences into floats before the map takes the buffer.
        IntegrateMap(words.get(), V, 2, precision);
        if (!AppendMap(c, true, name, fileName, precision, std::move(words))) return false;
    }
    for (u32 n = 0; n < h.attribMapCount; ++n) {
        char* name = nullptr;
        float precision;
        if (!in.Tag(kChunkAttribMap) || !in.String(&name, "an attribute map name") ||
            !ReadPrecision(in, &precision, "an attribute map precision") ||
            !in.Packed(V, 4, true, "attribute map", &words)) {
            free(name);
            return false;
        }
        IntegrateMap(words.get(), V, 4, precision);
        if (!AppendMap(c, false, name, nullptr, precision, std::move(words))) return false;
    }
    return true;
}

// Runs the whole load: header, body by method, then MeshCheckMesh as the last word on the result.
bool Load(SMeshIn& in) {
    CMeshContext* c = in.c;
    SHeader h{};
    if (!ReadHeader(in, &h)) return false;
    // Set before the body is read, because CheckIndices takes both counts from the context.
    c->vertexCount = h.vertexCount;
    c->triangleCount = h.triangleCount;
    switch (c->method) {
        case MeshMethodMG1:
            if (!ReadMG1(in, h)) return false;
            break;
        case MeshMethodBPCK:
            if (!ReadBPCK(in, h)) return false;
            break;
        // A RAW tag passes ReadHeader but ends here, as there is no body reader for it.
        default:
            return MeshFail(c, MeshErrorInternal, "the method RAW has no body to decode");
    }
    return MeshCheckMesh(c);
}

}  // namespace

// Replaces the context's mesh with the one in the stream; size is the stream's total length or
// kMeshUnknownSize. Nothing is returned, so failures show through what MeshFail records. The old
// mesh goes first, even if the load then fails, because AppendMap adds to whatever lists it finds.
void MeshLoadStream(CMeshContext* c, u64 size) {
    MeshDropMesh(c);
    SMeshIn in{c, size, 0};
    // A failed load leaves no mesh rather than a half-decoded one that a careless caller could use.
    if (!Load(in)) MeshDropMesh(c);
}
