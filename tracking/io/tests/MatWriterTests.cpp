// The MAT v4 writer byte for byte, its failures, and the output file's three forms read back by
// the reader and by zlib.
#include "io/MatReader.h"

#include "TestFiles.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Drives MatReader as a writer and checks the bytes it leaves, either directly or by loading them
// again. A writer may take matrices before OpenForWrite, which are queued and written by the open;
// later ones go straight to the file, and CloseOutput finishes it. Buffered data may fail only at
// that last step, so its result decides whether a file is good. The last test drives GzOutputFile
// and WriteMatRecord directly, without a MatReader on the writing side.
TEST(MatWriter, FloatRecordLayout) {
    ScratchDir tmp;
    const float data[6] = {1, 2, 3, 4, 5, 6};
    {
        MatReader w;
        ASSERT_TRUE(w.OpenForWrite(tmp / "a.mat", false));
        EXPECT_TRUE(w.WriteMatrix("ab", data, 3, 2));
        EXPECT_TRUE(w.CloseOutput());
    }
    const auto b = ReadBytes(tmp / "a.mat");
    // 20 header bytes, 3 for the name with its NUL, and 6 x 4 = 24 of data.
    ASSERT_EQ(b.size(), 47u);
    EXPECT_EQ(At<int32_t>(b, 0), 10);
    EXPECT_EQ(At<int32_t>(b, 4), 3);
    EXPECT_EQ(At<int32_t>(b, 8), 2);
    EXPECT_EQ(At<int32_t>(b, 12), 0);
    // The stored name length counts the terminating NUL, so "ab" gives 3.
    EXPECT_EQ(At<int32_t>(b, 16), 3);
    EXPECT_EQ(b[20], 'a');
    EXPECT_EQ(b[21], 'b');
    EXPECT_EQ(b[22], 0);
    // The data start at 20 + 3 = 23 with no padding, and stand in the order the caller gave them.
    EXPECT_EQ(memcmp(b.data() + 23, data, 24), 0);
}

TEST(MatWriter, ElementTypesAndEmptyMatrices) {
    ScratchDir tmp;
    const int16_t s[12] = {1, -2, 3, -4, 5, 6, 7, 8, 9, 10, 11, -12};
    const int32_t i[2] = {-7, 1 << 30};
    const uint8_t u[3] = {0, 128, 255};
    {
        MatReader w;
        ASSERT_TRUE(w.OpenForWrite(tmp / "t.mat", false));
        w.WriteMatrix("s", s, 3, 4);
        w.WriteMatrix("i", i, 1, 2);
        w.WriteMatrix("u", u, 3, 1);
        // The cast supplies the element type, which a bare nullptr lacks. With 0 rows there is
        // nothing to read from the pointer, yet a record of header and name is still written.
        w.WriteMatrix("none", static_cast<const float*>(nullptr), 0, 5);
        ASSERT_TRUE(w.CloseOutput());
    }
    const auto b = ReadBytes(tmp / "t.mat");
    // int16: 20 + 2 + 24; int32: 20 + 2 + 8; uint8: 20 + 2 + 3; empty: 20 + 5.
    ASSERT_EQ(b.size(), 46u + 30 + 25 + 25);
    // Each offset is the sum of the records before it: 46, then 46 + 30 = 76, then 76 + 25 = 101.
    // The codes found there are those of int16, int32, uint8 and float.
    EXPECT_EQ(At<int32_t>(b, 0), 30);
    EXPECT_EQ(At<int32_t>(b, 46), 20);
    EXPECT_EQ(At<int32_t>(b, 76), 50);
    EXPECT_EQ(At<int32_t>(b, 101), 10);
    EXPECT_EQ(At<int32_t>(b, 105), 0);
    EXPECT_EQ(At<int32_t>(b, 109), 5);

    MatReader r;
    ASSERT_TRUE(r.LoadFromFile(tmp / "t.mat"));
    ASSERT_EQ(r.GetMatrixCount(), 4u);
    uint32_t rows = 0, cols = 0;
    const int16_t* sd = nullptr;
    ASSERT_TRUE(r.ReadInt16Matrix("s", rows, cols, sd));
    EXPECT_EQ(rows, 3u);
    EXPECT_EQ(cols, 4u);
    EXPECT_EQ(sd[11], -12);
    const int32_t* id = nullptr;
    ASSERT_TRUE(r.ReadInt32Matrix("i", rows, cols, id));
    EXPECT_EQ(id[0], -7);
    const float* fd = nullptr;
    ASSERT_TRUE(r.ReadFloatMatrix("u", rows, cols, fd));  // widened into a new buffer
    EXPECT_EQ(fd[1], 128.0f);
    EXPECT_EQ(fd[2], 255.0f);
    const uint8_t* ud = nullptr;
    ASSERT_TRUE(r.ReadUint8Matrix("u", rows, cols, ud));  // and back exactly
    EXPECT_EQ(ud[2], 255);
    // An empty matrix is still found and read successfully; callers must look at the sizes, not
    // only at the result.
    ASSERT_TRUE(r.ReadFloatMatrix("none", rows, cols, fd));
    EXPECT_EQ(rows * cols, 0u);
}

TEST(MatWriter, QueuedMatricesGoFirst) {
    ScratchDir tmp;
    // Queued matrices refer to the caller's arrays, so these must stay alive and unchanged until
    // OpenForWrite has written them.
    const uint8_t one[1] = {1}, two[1] = {2}, three[1] = {3};
    {
        MatReader w;
        w.WriteMatrix("q1", one, 1, 1);
        w.WriteMatrix("q2", two, 1, 1);
        ASSERT_TRUE(w.OpenForWrite(tmp / "q.mat", false));
        w.WriteMatrix("after", three, 1, 1);
        ASSERT_TRUE(w.CloseOutput());
    }
    MatReader r;
    ASSERT_TRUE(r.LoadFromFile(tmp / "q.mat"));
    ASSERT_EQ(r.GetMatrixCount(), 3u);
    EXPECT_STREQ(r.GetMatrixName(0), "q1");
    EXPECT_STREQ(r.GetMatrixName(1), "q2");
    EXPECT_STREQ(r.GetMatrixName(2), "after");
}

TEST(MatWriter, CompressedNames) {
    ScratchDir tmp;
    // A compressed file gets ".gz" added unless the name already has that ending behind at least
    // one other character: "a.gz" stays as it is, but ".gz" becomes ".gz.gz". Without compression
    // the name is kept, even "b.gz", which then holds plain bytes.
    struct Case {
        std::string given;
        bool compressed;
        std::string written;
    };
    const std::vector<Case> cases = {
        {"a.mat", true, "a.mat.gz"}, {"a.gz", true, "a.gz"}, {"abc", true, "abc.gz"},
        {".gz", true, ".gz.gz"},     {"b.mat", false, "b.mat"}, {"b.gz", false, "b.gz"},
    };
    const float v[1] = {42};
    // Working inside the directory lets the names be passed bare. With a path in front, ".gz"
    // would no longer be the whole name and its case would test nothing.
    InDir here(tmp.Dir());
    for (const Case& c : cases) {
        {
            MatReader w;
            ASSERT_TRUE(w.OpenForWrite(c.given, c.compressed)) << c.given;
            w.WriteMatrix("v", v, 1, 1);
            ASSERT_TRUE(w.CloseOutput());
        }
        const auto b = ReadBytes(c.written);
        ASSERT_FALSE(b.empty()) << c.written;
        EXPECT_EQ(IsGzip(b), c.compressed) << c.given;
        const auto plain = c.compressed ? ReadGzip(c.written) : b;
        // 20 header bytes, 2 for "v" with its NUL and 4 for one float.
        EXPECT_EQ(plain.size(), 26u) << c.given;
        std::filesystem::remove(c.written);
    }
}

TEST(MatWriter, FailuresAreReported) {
    ScratchDir tmp;
    // 4 MiB of floats, far more than an output buffer holds, so that a failing device is noticed
    // during the write itself.
    std::vector<float> big(1 << 20, 1.0f);
    {
        MatReader w;
        EXPECT_FALSE(w.OpenForWrite(tmp / "missing-dir/x.mat", false));
        EXPECT_FALSE(w.IsOpenForWrite());
        // After a failed open the object is still in its queueing state, so this succeeds without
        // any file; only the close shows that nothing was saved.
        EXPECT_TRUE(w.WriteMatrix("v", big.data(), 1, 1));  // queued only
        EXPECT_EQ(w.GetMatrixCount(), 1u);
        EXPECT_FALSE(w.CloseOutput());
    }
    {
        // A full disk: small writes are buffered and fail at the close.
        MatReader w;
        ASSERT_TRUE(w.OpenForWrite("/dev/full", false));
        // The record is 20 + 2 + 16 = 38 bytes and stays in the buffer, so success here says
        // nothing yet about the device.
        EXPECT_TRUE(w.WriteMatrix("v", big.data(), 1, 4));
        EXPECT_FALSE(w.CloseOutput());
    }
    {
        MatReader w;
        ASSERT_TRUE(w.OpenForWrite("/dev/full", false));
        EXPECT_FALSE(w.WriteMatrix("big", big.data(), 1, int32_t(big.size())));
        // The close reports failure again after a failed write, so a caller that checks only the
        // close still learns of it.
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
                  if (!w.OpenForWrite(tmp / "limited.mat", true))
                      return 1;
                  // 65536 floats are 256 KiB. The scattered values compress poorly, so the packed
                  // stream still exceeds the 4096-byte limit; a constant array might fit under it
                  // and the test would prove nothing.
                  std::vector<float> noise(1 << 16);
                  for (size_t k = 0; k < noise.size(); ++k)
                      noise[k] = float(k * 2654435761u % 1000003);
                  w.WriteMatrix("noise", noise.data(), 1, int32_t(noise.size()));
                  return w.CloseOutput() ? 2 : 0;
              }),
              0);
}

TEST(MatWriter, NegativeSizesAreRefused) {
    ScratchDir tmp;
    const float v[1] = {1};
    {
        MatReader w;
        EXPECT_FALSE(w.WriteMatrix("n", v, -1, 1));  // nothing queued
        EXPECT_EQ(w.GetMatrixCount(), 0u);
        ASSERT_TRUE(w.OpenForWrite(tmp / "n.mat", false));
        // With a file open, a refused size also marks the output as failed, so the valid matrix
        // after it is refused and the close returns false.
        EXPECT_FALSE(w.WriteMatrix("n", v, 1, -3));
        EXPECT_FALSE(w.WriteMatrix("later", v, 1, 1));  // a failed file takes no more
        EXPECT_FALSE(w.CloseOutput());
    }
    // The sizes are checked before anything is written, so not even a header is left behind.
    EXPECT_TRUE(ReadBytes(tmp / "n.mat").empty());
    MatReader closed;
    EXPECT_FALSE(closed.CloseOutput());  // nothing open
}

// The subject database is saved this way: a loaded file's matrices, as converted by typed reads,
// written again without the ones the caller leaves out, then new ones behind them.
TEST(MatWriter, RewritesALoadedFile) {
    ScratchDir tmp;
    const u16 dim[3] = {4, 3, 2};
    const double d[2] = {1.5, -2.5};
    const float old[1] = {9};
    WriteBytes(tmp / "in.mat", [&] {
        Bytes all;
        for (const Bytes& b : {MatMatrixBytes("dimension", 40, 1, 3, dim), MatMatrixBytes("d", 0, 1, 2, d),
                               MatMatrixBytes("subject0", 10, 1, 1, old)})
            all.insert(all.end(), b.begin(), b.end());
        return all;
    }());
    MatReader r;
    ASSERT_TRUE(r.LoadFromFile(tmp / "in.mat"));
    u32 rows = 0, cols = 0;
    const float* f = nullptr;
    // The typed read has to come before the open: the matrix is written as it is stored at that
    // moment, here as code 10 with 8 data bytes instead of code 0 with 16.
    ASSERT_TRUE(r.ReadFloatMatrix("d", rows, cols, f));  // now stored as float
    // The predicate returns true for the matrices to leave out. Dropping the old "subject0" here
    // makes room for the new one, which would otherwise be a second record of the same name.
    ASSERT_TRUE(r.OpenForWrite(tmp / "out", true, [](const std::string& name) { return name == "subject0"; }));
    EXPECT_EQ(r.GetOutputName(), tmp / "out.gz");
    const float fresh[2] = {3, 4};
    EXPECT_TRUE(r.WriteMatrix("subject0", fresh, 1, 2));
    EXPECT_TRUE(r.CloseOutput());

    const Bytes written = ReadGzip(tmp / "out.gz");
    // "dimension" was never read with a type, so it must come out exactly as it went in, still as
    // code 40.
    Bytes expected = MatMatrixBytes("dimension", 40, 1, 3, dim);
    const float asFloat[2] = {1.5f, -2.5f};
    for (const Bytes& b : {MatMatrixBytes("d", 10, 1, 2, asFloat), MatMatrixBytes("subject0", 10, 1, 2, fresh)})
        expected.insert(expected.end(), b.begin(), b.end());
    EXPECT_EQ(written, expected);
}

TEST(MatWriter, QueuedMatricesAreNotReadable) {
    const float v[2] = {1, 2};
    MatReader w;
    w.WriteMatrix("q", v, 1, 2);
    u32 rows = 0, cols = 0;
    // A queued matrix has a name and a position but cannot be looked up for its values; converting
    // it would mean changing an array the caller owns.
    EXPECT_EQ(w.FindMatrixAs("q", rows, cols, MatFloat), nullptr);  // the caller's data, never converted
    EXPECT_STREQ(w.GetMatrixName(0), "q");
}

TEST(OutputFile, FormsReadBackByTheReaderAndTheLibraries) {
    ScratchDir tmp;
    const float v[3] = {1.5f, 2.5f, 3.5f};
    const Bytes record = MatMatrixBytes("v", 10, 1, 3, v);
    struct Case {
        const char* name;
        GzOutputFile::Form form;
    };
    for (const Case& c : {Case{"a.fib", GzOutputFile::Form::Plain}, Case{"a.fib.gz", GzOutputFile::Form::Gzip},
                          Case{"a.fib.bin", GzOutputFile::Form::Bzip2}}) {
        SCOPED_TRACE(c.name);
        // The form follows from the name alone, by the same suffixes the reader goes by, so a file
        // written under its own form can be loaded again.
        EXPECT_EQ(MatFileForm(c.name), c.form);
        GzOutputFile out;
        ASSERT_TRUE(out.Open(tmp / c.name, c.form));
        EXPECT_TRUE(WriteMatRecord(out, MatFloat, "v", v, 1, 3));
        ASSERT_TRUE(out.Close());
        MatReader r;
        ASSERT_TRUE(r.LoadFromFile(tmp / c.name));
        u32 rows = 0, cols = 0;
        const float* f = nullptr;
        ASSERT_TRUE(r.ReadFloatMatrix("v", rows, cols, f));
        EXPECT_EQ(f[2], 3.5f);
    }
    EXPECT_EQ(ReadBytes(tmp / "a.fib"), record);
    EXPECT_EQ(ReadGzip(tmp / "a.fib.gz"), record);
    const Bytes packed = ReadBytes(tmp / "a.fib.bin");
    // Must stop the test when it fails, since the next line reads three bytes from the start of
    // the buffer.
    ASSERT_GE(packed.size(), 3u);
    EXPECT_EQ(std::string(packed.begin(), packed.begin() + 3), "BZh");

    GzOutputFile none;
    EXPECT_FALSE(none.Open(tmp / "no-dir/x.bin", GzOutputFile::Form::Bzip2));
    EXPECT_FALSE(none.IsOpen());
    EXPECT_EQ(WithFileSizeLimit(1024, [&] {
                  GzOutputFile out;
                  if (!out.Open(tmp / "limited.bin", GzOutputFile::Form::Bzip2)) return 1;
                  // 256 KiB of scattered values, which bzip2 cannot squeeze under the 1024-byte
                  // limit. The result of Write is ignored on purpose: the close alone has to
                  // report the failure.
                  std::vector<u32> noise(1 << 16);
                  for (size_t k = 0; k < noise.size(); ++k) noise[k] = u32(k * 2654435761u);
                  out.Write(noise.data(), noise.size() * 4);
                  return out.Close() ? 2 : 0;
              }),
              0);
}

}  // namespace
