// The MAT v4 writer byte for byte, its failures, and the reader on files made record by record.
#include "MatFile.h"
#include "ToolkitTestUtil.h"

#include <gtest/gtest.h>

#include <bzlib.h>

using namespace tractkit;
using namespace tktest;

namespace {

// Each test builds a file in a temporary directory and then checks it from the other side, so the
// writer and the reader do not simply vouch for each other. The writer tests store matrices
// through MatReader, which also does the writing, and inspect raw bytes at computed offsets or
// load the file again. The reader test starts from records assembled by hand, stored plain,
// gzipped and bzip2-compressed, and then from damaged ones. Writes may be queued or buffered, so
// CloseOutput has to run and be checked before a file's contents count as written.
TEST(MatWriter, FloatRecordLayout) {
    TempDir tmp("mat-layout");
    const float data[6] = {1, 2, 3, 4, 5, 6};
    {
        MatReader w;
        ASSERT_TRUE(w.OpenForWrite(tmp / "a.mat", false));
        EXPECT_TRUE(w.WriteMatrix("ab", data, 3, 2));
        EXPECT_TRUE(w.CloseOutput());
    }
    const auto b = ReadBytes(tmp / "a.mat");
    // Five int32 header fields take 20 bytes, the name "ab" with its terminating NUL takes 3 and
    // the six floats take 24, which makes 47.
    ASSERT_EQ(b.size(), 47u);
    EXPECT_EQ(At<int32_t>(b, 0), 10);
    EXPECT_EQ(At<int32_t>(b, 4), 3);
    EXPECT_EQ(At<int32_t>(b, 8), 2);
    EXPECT_EQ(At<int32_t>(b, 12), 0);
    // The stored name length includes the NUL, so a two-letter name gives 3.
    EXPECT_EQ(At<int32_t>(b, 16), 3);
    EXPECT_EQ(b[20], 'a');
    EXPECT_EQ(b[21], 'b');
    EXPECT_EQ(b[22], 0);
    // With a 3-byte name the values start at offset 23, which is not aligned for float, so they
    // are compared as bytes. They must appear in the order the caller passed them.
    EXPECT_EQ(memcmp(b.data() + 23, data, 24), 0);
}

TEST(MatWriter, ElementTypesAndEmptyMatrices) {
    TempDir tmp("mat-types");
    const int16_t s[12] = {1, -2, 3, -4, 5, 6, 7, 8, 9, 10, 11, -12};
    const int32_t i[2] = {-7, 1 << 30};
    const uint8_t u[3] = {0, 128, 255};
    {
        MatReader w;
        ASSERT_TRUE(w.OpenForWrite(tmp / "t.mat", false));
        w.WriteMatrix("s", s, 3, 4);
        w.WriteMatrix("i", i, 1, 2);
        w.WriteMatrix("u", u, 3, 1);
        // A null pointer is accepted here because zero rows leave no values to read. The cast
        // supplies the element type, which a bare nullptr cannot do.
        w.WriteMatrix("none", static_cast<const float*>(nullptr), 0, 5);
        ASSERT_TRUE(w.CloseOutput());
    }
    const auto b = ReadBytes(tmp / "t.mat");
    // int16: 20 + 2 + 24; int32: 20 + 2 + 8; uint8: 20 + 2 + 3; empty: 20 + 5.
    ASSERT_EQ(b.size(), 46u + 30 + 25 + 25);
    // Each record starts where the previous one ends: 0, then 46, then 46 + 30 = 76, then 76 + 25
    // = 101. The first field there is the type code, which differs for each element type.
    EXPECT_EQ(At<int32_t>(b, 0), 30);
    EXPECT_EQ(At<int32_t>(b, 46), 20);
    EXPECT_EQ(At<int32_t>(b, 76), 50);
    EXPECT_EQ(At<int32_t>(b, 101), 10);
    // An empty matrix keeps both of its dimensions, 0 rows and 5 columns, rather than collapsing
    // to 0 by 0.
    EXPECT_EQ(At<int32_t>(b, 105), 0);
    EXPECT_EQ(At<int32_t>(b, 109), 5);

    MatReader r;
    ASSERT_TRUE(r.LoadFromFile(tmp / "t.mat"));
    ASSERT_EQ(r.GetMatrixCount(), 4u);
    const auto sd = ReadMat<int16_t>(r, "s");
    ASSERT_TRUE(sd.data);
    EXPECT_EQ(sd.rows, 3u);
    EXPECT_EQ(sd.cols, 4u);
    EXPECT_EQ(sd.data[11], -12);
    uint32_t rows = 0, cols = 0;
    const int32_t* id = nullptr;
    ASSERT_TRUE(r.ReadInt32Matrix("i", rows, cols, id));
    EXPECT_EQ(id[0], -7);
    const float* fd = nullptr;
    ASSERT_TRUE(r.ReadFloatMatrix("u", rows, cols, fd));  // widened into a new buffer
    // 128 and 255 do not fit a signed byte, so reading the bytes as signed would show up here as
    // -128 and -1.
    EXPECT_EQ(fd[1], 128.0f);
    EXPECT_EQ(fd[2], 255.0f);
    const uint8_t* ud = nullptr;
    ASSERT_TRUE(r.ReadUint8Matrix("u", rows, cols, ud));  // and back exactly
    EXPECT_EQ(ud[2], 255);
    ASSERT_TRUE(r.ReadFloatMatrix("none", rows, cols, fd));
    EXPECT_EQ(rows * cols, 0u);
}

TEST(MatWriter, QueuedMatricesGoFirst) {
    TempDir tmp("mat-queue");
    const uint8_t one[1] = {1}, two[1] = {2}, three[1] = {3};
    {
        MatReader w;
        // No file is open yet, so these two stay in the object until OpenForWrite succeeds and
        // writes them out in the order they were queued.
        w.WriteMatrix("q1", one, 1, 1);
        w.WriteMatrix("q2", two, 1, 1);
        ASSERT_TRUE(w.OpenForWrite(tmp / "q.mat", false));
        w.WriteMatrix("after", three, 1, 1);
        ASSERT_TRUE(w.CloseOutput());
    }
    MatReader r;
    ASSERT_TRUE(r.LoadFromFile(tmp / "q.mat"));
    ASSERT_EQ(r.GetMatrixCount(), 3u);
    EXPECT_EQ(r.GetMatrixName(0), "q1");
    EXPECT_EQ(r.GetMatrixName(1), "q2");
    EXPECT_EQ(r.GetMatrixName(2), "after");
}

TEST(MatWriter, CompressedNames) {
    TempDir tmp("mat-names");
    struct Case {
        std::string given;
        bool compressed;
        std::string written;
    };
    // The suffix is added only when compression is asked for and the name does not already end in
    // .gz after at least one other character. So ".gz" alone becomes ".gz.gz", while an
    // uncompressed "b.gz" keeps its name.
    const std::vector<Case> cases = {
        {"a.mat", true, "a.mat.gz"}, {"a.gz", true, "a.gz"}, {"abc", true, "abc.gz"},
        {".gz", true, ".gz.gz"},     {"b.mat", false, "b.mat"}, {"b.gz", false, "b.gz"},
    };
    const float v[1] = {42};
    // The names in the table are relative, so the writer and the checks below both resolve them
    // against the current directory.
    InDir here(tmp.dir);
    for (const Case& c : cases) {
        {
            MatReader w;
            ASSERT_TRUE(w.OpenForWrite(c.given, c.compressed)) << c.given;
            w.WriteMatrix("v", v, 1, 1);
            ASSERT_TRUE(w.CloseOutput());
        }
        const auto b = ReadBytes(c.written);
        ASSERT_FALSE(b.empty()) << c.written;
        // The content decides, not the name: "b.gz" written without compression must hold plain
        // bytes.
        EXPECT_EQ(IsGzip(b), c.compressed) << c.given;
        const auto plain = c.compressed ? ReadGzip(c.written) : b;
        EXPECT_EQ(plain.size(), 26u) << c.given;
        std::filesystem::remove(c.written);
    }
}

TEST(MatWriter, FailuresAreReported) {
    TempDir tmp("mat-fail");
    std::vector<float> big(1 << 20, 1.0f);
    {
        MatReader w;
        EXPECT_FALSE(w.OpenForWrite(tmp / "missing-dir/x.mat", false));
        EXPECT_FALSE(w.IsOpenForWrite());
        // A true result does not mean the data reached a file. After the failed open the matrix is
        // merely held in memory, and CloseOutput still reports failure.
        EXPECT_TRUE(w.WriteMatrix("v", big.data(), 1, 1));  // queued only
        EXPECT_EQ(w.matrices.size(), 1u);
        EXPECT_FALSE(w.CloseOutput());
    }
    {
        // A full disk: small writes are buffered and fail at the close.
        MatReader w;
        // Opening /dev/full succeeds, but data flushed to it fails with a no-space error, so the
        // failure can only surface at a later write or at the close.
        ASSERT_TRUE(w.OpenForWrite("/dev/full", false));
        EXPECT_TRUE(w.WriteMatrix("v", big.data(), 1, 4));
        EXPECT_FALSE(w.CloseOutput());
    }
    {
        MatReader w;
        ASSERT_TRUE(w.OpenForWrite("/dev/full", false));
        // These 4 MiB are far more than the output buffer holds, so the error already appears in
        // the write, and the close must report it too.
        EXPECT_FALSE(w.WriteMatrix("big", big.data(), 1, int32_t(big.size())));
        EXPECT_FALSE(w.CloseOutput());
    }
    {
        // Queued matrices that cannot be written make the open fail.
        MatReader w;
        w.WriteMatrix("big", big.data(), 1, int32_t(big.size()));
        EXPECT_FALSE(w.OpenForWrite("/dev/full", false));
    }
    // A gzip stream that cannot write (a file size limit stands in for a full disk).
    EXPECT_EQ(WithFileSizeLimit(4096, [&] {
                  MatReader w;
                  // The result codes tell the outcomes apart: 1 means the open failed, 2 means the
                  // close wrongly claimed success, and 0 is the expected reported failure.
                  if (!w.OpenForWrite(tmp / "limited.mat", true))
                      return 1;
                  // The values must compress badly. The 262144 bytes of a constant array would
                  // shrink to a few hundred and fit under the 4096-byte limit, whereas these jump
                  // about: 0, 427799, 855598, 283394 and so on.
                  std::vector<float> noise(1 << 16);
                  for (size_t k = 0; k < noise.size(); ++k)
                      noise[k] = float(k * 2654435761u % 1000003);
                  w.WriteMatrix("noise", noise.data(), 1, int32_t(noise.size()));
                  return w.CloseOutput() ? 2 : 0;
              }),
              0);
}

TEST(MatReader, ReadsFormsAndRefusesDamage) {
    TempDir tmp("mat-read");
    MatBytes good;
    good.Record<double>(0, 1, 2, "d", {1.5, -2.5})
        .Record<float>(10, 1, 1, "f", {7})
        .Record<uint16_t>(40, 1, 2, "w", {40000, 2})
        .Record<float>(10, 1, 1, "f", {8});  // the later of two names wins
    WriteBytes(tmp / "good.mat", good.bytes.data(), good.bytes.size());
    {
        gzFile g = gzopen((tmp / "good.mat.gz").c_str(), "wb");
        gzwrite(g, good.bytes.data(), unsigned(good.bytes.size()));
        gzclose(g);
        // The bzip2 copy gets a name that does not mention its compression, and it must load all
        // the same.
        FILE* f = fopen((tmp / "good.bin").c_str(), "wb");
        int err = 0;
        BZFILE* bz = BZ2_bzWriteOpen(&err, f, 9, 0, 0);
        BZ2_bzWrite(&err, bz, good.bytes.data(), int(good.bytes.size()));
        // This finishes the compressed stream but leaves the FILE open, so it has to come before
        // fclose.
        BZ2_bzWriteClose(&err, bz, 0, nullptr, nullptr);
        fclose(f);
    }
    for (const char* name : {"good.mat", "good.mat.gz", "good.bin"}) {
        SCOPED_TRACE(name);
        MatReader r;
        ASSERT_TRUE(r.LoadFromFile(tmp / name));
        // Both records named "f" are counted; only the lookup by name prefers the later one,
        // giving 8 instead of 7.
        EXPECT_EQ(r.GetMatrixCount(), 4u);
        uint32_t rows = 0, cols = 0;
        const float* f = nullptr;
        ASSERT_TRUE(r.ReadFloatMatrix("d", rows, cols, f));
        EXPECT_EQ(f[1], -2.5f);
        ASSERT_TRUE(r.ReadFloatMatrix("f", rows, cols, f));
        EXPECT_EQ(f[0], 8.0f);
        const int16_t* s = nullptr;
        ASSERT_TRUE(r.ReadInt16Matrix("w", rows, cols, s));  // same bits, no conversion
        // 40000 does not fit in int16_t, so its unchanged bits read as 40000 - 65536 = -25536.
        EXPECT_EQ(s[0], int16_t(40000 - 65536));
        EXPECT_FALSE(r.ReadFloatMatrix("missing", rows, cols, f));
    }

    struct Bad {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    std::vector<Bad> bad;
    {
        MatBytes m;
        m.Record<float>(10, 1, 1, "f", {1});
        auto cut = m.bytes;
        // The header still promises four bytes of data, but only three remain.
        cut.pop_back();
        bad.push_back({"a record cut short", cut});
    }
    {
        MatBytes m;
        m.Record<float>(12, 1, 1, "f", {1});
        bad.push_back({"a type code with units digit 2", m.bytes});
    }
    {
        MatBytes m;
        // 65536 times 65536 is 2^32, which wraps to 0 in 32-bit arithmetic, so a size check done
        // in 32 bits would take this for an empty matrix.
        const int32_t head[5] = {10, 65536, 65536, 0, 2};
        m.Raw(head, sizeof head).Raw("x", 2);
        bad.push_back({"sizes far beyond the file", m.bytes});
    }
    {
        MatBytes m;
        // This is the largest int32 value, so adding anything to it in 32 bits overflows; only two
        // bytes of name follow.
        const int32_t head[5] = {10, 1, 1, 0, 0x7fffffff};
        m.Raw(head, sizeof head).Raw("x", 2);
        bad.push_back({"a name length beyond the file", m.bytes});
    }
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        WriteBytes(tmp / "bad.mat", b.bytes.data(), b.bytes.size());
        MatReader r;
        EXPECT_FALSE(r.LoadFromFile(tmp / "bad.mat"));
        EXPECT_EQ(r.GetErrorText(), "read mat matrix failed");
        EXPECT_EQ(r.GetMatrixCount(), 0u);
        // Compressed, a stream that ends inside a record keeps the records before it.
        MatBytes withFirst;
        // An intact record goes in front, so the compressed copy shows whether damage further on
        // affects what was already read.
        withFirst.Record<float>(10, 1, 1, "first", {3});
        withFirst.Raw(b.bytes.data(), b.bytes.size());
        gzFile g = gzopen((tmp / "bad.mat.gz").c_str(), "wb");
        gzwrite(g, withFirst.bytes.data(), unsigned(withFirst.bytes.size()));
        gzclose(g);
        MatReader z;
        const bool ok = z.LoadFromFile(tmp / "bad.mat.gz");
        // Either outcome is accepted, depending on the kind of damage. A successful load must hold
        // just the intact record, and a refused one must carry the error text of the compressed
        // path, which differs from that of the plain file.
        if (ok) {
            EXPECT_EQ(z.GetMatrixCount(), 1u);
        } else {
            EXPECT_EQ(z.GetErrorText(), "read matrix failed");
        }
    }
    MatReader missing;
    EXPECT_FALSE(missing.LoadFromFile(tmp / "none.mat"));
    EXPECT_EQ(missing.GetErrorText(), "fopen failed");
}

}  // namespace
