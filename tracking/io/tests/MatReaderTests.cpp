// The MAT v4 reader against files of scipy's writer and against malformed files of our own writer.
#include "io/MatReader.h"

#include "TestFiles.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Builds MAT v4 byte streams in memory, writes them to scratch files as plain, gzip or bzip2 data,
// and checks what MatReader makes of them. The parameterised MatForms tests run the same bytes
// through each form, because packing must not change how these records are read. The other tests
// cover name handling, the points where the forms differ (error texts, printed output, how a cut
// stream ends) and typed conversion. A typed read changes how the reader stores the matrix, so the
// order of reads within a test is part of what is tested.
enum class Form { Plain, Gzip, Bzip2 };

// The reader picks its decoder from the file name's suffix, so each form needs its own name as
// well as its own packing. A second call with the same directory and form overwrites the first
// file.
std::string WriteForm(const ScratchDir& dir, const Bytes& bytes, Form form) {
    switch (form) {
        case Form::Plain: WriteBytes(dir.Path("m.fib"), bytes); return dir.Path("m.fib");
        case Form::Gzip: WriteGzip(dir.Path("m.fib.gz"), bytes); return dir.Path("m.fib.gz");
        case Form::Bzip2: WriteBzip2(dir.Path("m.fib.bin"), bytes); return dir.Path("m.fib.bin");
    }
    // Each enumerator returns above; this return serves a value outside them, so control cannot
    // run off the end.
    return {};
}

// MAT v4 has no file header and no record count: records simply follow one another, so joined
// records form a valid file and no bytes at all form an empty one.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// 12 bytes of data. Under a one-letter name the whole record is 20 header + 2 name + 12 data = 34
// bytes, which the truncation tests below cut into.
const float kThree[3] = {1.5f, 2.5f, 3.5f};

TEST(MatReader, ScipyTubeLoadsAlikeInAllThreeForms) {
    std::vector<std::vector<std::string>> names;
    for (const char* file : {"tube.fib", "tube.fib.gz", "tube.fib.bin"}) {
        MatReader r;
        ASSERT_TRUE(r.LoadFromFile(DataPath(file))) << file << ": " << r.GetErrorText();
        std::vector<std::string> list;
        for (u32 i = 0; i < r.GetMatrixCount(); ++i) list.push_back(r.GetMatrixName(i));
        names.push_back(list);
        u32 rows = 0, cols = 0;
        const u16* dim = nullptr;
        ASSERT_TRUE(r.ReadUint16Matrix("dimension", rows, cols, dim));
        // Only the product is checked, so the test does not depend on whether the three sizes are
        // stored as a row or a column.
        EXPECT_EQ(rows * cols, 3u);
        EXPECT_EQ(dim[0], 40);
        const float* fa = nullptr;
        ASSERT_TRUE(r.ReadFloatMatrix("fa0", rows, cols, fa));
        EXPECT_EQ(cols, 40u * 20 * 20);
    }
    // The lists are compared in file order, so a form that dropped, repeated or reordered a matrix
    // would fail here.
    EXPECT_EQ(names[0], (std::vector<std::string>{"dimension", "voxel_size", "odf_vertices", "fa0", "index0", "gfa"}));
    EXPECT_EQ(names[0], names[1]);
    EXPECT_EQ(names[0], names[2]);
}

// One input and its expected outcome; the name is printed when a check fails. A refused file
// expects 0 matrices, which holds because each case starts with a fresh reader.
struct RecordCase {
    const char* name;
    Bytes bytes;
    bool loads;
    u32 matrices;
};

class MatForms : public ::testing::TestWithParam<Form> {};

// Records that every form reads the same way.
TEST_P(MatForms, RecordTable) {
    const double d1[1] = {4.0};
    // The last two rows probe 32-bit overflow. A name length of 2^32 - 1 would wrap to 0 if one
    // were added for a terminator. 65536 x 8192 doubles take 2^29 x 8 = 2^32 bytes, which is 0 in
    // 32 bits and would pass for an empty matrix.
    const RecordCase cases[] = {
        {"empty file", {}, true, 0},
        {"text matrix code 1 as doubles", MatMatrixBytes("t", 1, 1, 1, d1), true, 1},
        {"text matrix of characters (scipy's 51) is passed over",
         Concat({MatMatrixBytes("s", 51, 1, 5, "hello"), MatMatrixBytes("v", 10, 1, 3, kThree)}), true, 1},
        {"code 100 passes", MatMatrixBytes("h", 100, 1, 1, d1), true, 1},
        {"code 2", MatMatrixBytes("x", 2, 1, 1, d1), false, 0},
        {"code 12", MatMatrixBytes("x", 12, 1, 1, d1), false, 0},
        {"code 101", MatMatrixBytes("x", 101, 1, 1, d1), false, 0},
        {"code 200", MatMatrixBytes("x", 200, 1, 1, d1), false, 0},
        {"no elements, then one more", Concat({MatMatrixBytes("e", 10, 0, 5, nullptr), MatMatrixBytes("v", 10, 1, 3, kThree)}),
         true, 2},
        {"name length 2^32 - 1", MatRecord(10, 1, 1, 0xFFFFFFFFu, "abc", Bytes(4, 0)), false, 0},
        {"element bytes of 2^32", MatRecord(0, 65536, 8192, 2, std::string("b\0", 2), Bytes(8, 0)), false, 0},
    };
    for (const RecordCase& c : cases) {
        ScratchDir dir;
        // The reader must be new for each case: a failed load keeps the list of an earlier
        // successful one, which would spoil the count.
        MatReader r;
        EXPECT_EQ(r.LoadFromFile(WriteForm(dir, c.bytes, GetParam())), c.loads) << c.name;
        EXPECT_EQ(r.GetMatrixCount(), c.matrices) << c.name;
    }
}

TEST_P(MatForms, TextMatricesAreNotedAndSignedIntegersStaySigned) {
    // The smallest i32 is written as a subtraction because 2147483648 does not fit an int literal.
    // All three values are exact in a float, so the trip to float and back below loses nothing;
    // 16777217 would not survive it.
    const i32 signedValues[3] = {-5, 7, -2147483647 - 1};
    ScratchDir dir;
    MatReader r;
    ASSERT_TRUE(r.LoadFromFile(WriteForm(dir, Concat({MatMatrixBytes("descrip", 51, 1, 4, "abcd"),
                                                      MatMatrixBytes("labels", 20, 1, 3, signedValues),
                                                      MatMatrixBytes("names", 51, 2, 2, "acbd")}),
                                         GetParam())));
    EXPECT_EQ(r.GetNotes(), (std::vector<std::string>{"skipped the text matrix \"descrip\"",
                                                      "skipped the text matrix \"names\""}));
    // Skipped text matrices take no position: of the three records only "labels" is counted.
    ASSERT_EQ(r.GetMatrixCount(), 1u);
    u32 rows, cols;
    const float* f = static_cast<const float*>(r.FindMatrixAs("labels", rows, cols, MatFloat));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::vector<float>(f, f + 3), (std::vector<float>{-5.0f, 7.0f, -2147483648.0f}));
    // This read starts from the floats left by the call above, not from the integers in the file.
    const i32* back = nullptr;
    ASSERT_TRUE(r.ReadInt32Matrix("labels", rows, cols, back));
    EXPECT_EQ(std::vector<i32>(back, back + 3), std::vector<i32>(signedValues, signedValues + 3));
}

TEST_P(MatForms, DuplicateNamesLaterWinsAndBothStayByPosition) {
    const float a = 1.0f, b = 2.0f;
    ScratchDir dir;
    MatReader r;
    ASSERT_TRUE(r.LoadFromFile(WriteForm(dir, Concat({MatMatrixBytes("fa0", 10, 1, 1, &a), MatMatrixBytes("fa0", 10, 1, 1, &b)}),
                                         GetParam())));
    u32 rows, cols;
    const float* f = nullptr;
    ASSERT_TRUE(r.ReadFloatMatrix("fa0", rows, cols, f));
    EXPECT_EQ(*f, 2.0f);
    // The lookup by name finds the last record of that name; the earlier one can be reached only
    // by its position.
    ASSERT_TRUE(r.ReadFloatMatrixAt(0, rows, cols, f));
    EXPECT_EQ(*f, 1.0f);
}

INSTANTIATE_TEST_SUITE_P(Forms, MatForms, ::testing::Values(Form::Plain, Form::Gzip, Form::Bzip2));

TEST(MatReader, NameFieldRules) {
    ScratchDir dir;
    const float v = 1.0f;
    Bytes payload(4);
    memcpy(payload.data(), &v, 4);
    // The explicit lengths keep the embedded NULs, which a string built from the bare literal
    // would lose. The three names are terminated, not terminated, and terminated early; in the
    // last, all 5 bytes must still be consumed or the payload would be read from the wrong place.
    WriteBytes(dir.Path("n.mat"), Concat({MatRecord(10, 1, 1, 4, std::string("fa0\0", 4), payload),
                                          MatRecord(10, 1, 1, 3, "xyz", payload),
                                          MatRecord(10, 1, 1, 5, std::string("ab\0cd", 5), payload)}));
    MatReader r;
    ASSERT_TRUE(r.LoadFromFile(dir.Path("n.mat")));
    EXPECT_STREQ(r.GetMatrixName(0), "fa0");
    EXPECT_STREQ(r.GetMatrixName(1), "xyz");
    EXPECT_STREQ(r.GetMatrixName(2), "ab");
    // One past the last position gives null rather than an out-of-range access.
    EXPECT_EQ(r.GetMatrixName(3), nullptr);
}

TEST(MatReader, FailuresNameTheirForm) {
    ScratchDir dir;
    MatReader r;
    EXPECT_FALSE(r.LoadFromFile(dir.Path("missing.fib")));
    EXPECT_EQ(r.GetErrorText(), "fopen failed");
    EXPECT_FALSE(r.LoadFromFile(dir.Path("missing.fib.gz")));
    EXPECT_EQ(r.GetErrorText(), "gzopen failed");
    const Bytes whole = MatMatrixBytes("v", 10, 1, 3, kThree);
    // Leaves 32 of the 34 bytes: header and name are whole, but only 10 of the 12 data bytes
    // remain.
    WriteBytes(dir.Path("cut.fib"), Bytes(whole.begin(), whole.end() - 2));
    EXPECT_FALSE(r.LoadFromFile(dir.Path("cut.fib")));
    EXPECT_EQ(r.GetErrorText(), "read mat matrix failed");

    testing::internal::CaptureStdout();
    EXPECT_FALSE(r.LoadFromFile(dir.Path("missing.fib.bin")));
    WriteBytes(dir.Path("plain.fib.bin"), whole);
    EXPECT_FALSE(r.LoadFromFile(dir.Path("plain.fib.bin")));
    // One capture spans both failed loads and is compared whole, so the order of the messages and
    // the absence of other output are checked too.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Tractography:   encountered an error while opening " + dir.Path("missing.fib.bin") +
                  "\nerror: matrix read failed!\n");
    // Plain data behind a .gz name pass through zlib unchanged; an upper-case suffix is plain.
    WriteBytes(dir.Path("plain.fib.gz"), whole);
    EXPECT_TRUE(r.LoadFromFile(dir.Path("plain.fib.gz")));
    WriteGzip(dir.Path("packed.GZ"), whole);
    // With the suffix taken as plain, the gzip bytes themselves are parsed as a record header and
    // refused with the plain form's error text.
    EXPECT_FALSE(r.LoadFromFile(dir.Path("packed.GZ")));
    EXPECT_EQ(r.GetErrorText(), "read mat matrix failed");
}

TEST(MatReader, GzipEndsOnRecordBoundaryAndRefusesCutData) {
    ScratchDir dir;
    const Bytes two = Concat({MatMatrixBytes("a", 10, 1, 3, kThree), MatMatrixBytes("b", 10, 1, 3, kThree)});
    MatReader r;
    WriteGzip(dir.Path("two.gz"), two);
    ASSERT_TRUE(r.LoadFromFile(dir.Path("two.gz")));
    // A stream that ends exactly after a record is the normal end of the list, not an error.
    EXPECT_EQ(r.GetMatrixCount(), 2u);
    // Cut inside the data of the second record: refused, not completed with zeros; the earlier
    // list stays.
    WriteGzip(dir.Path("cut.gz"), Bytes(two.begin(), two.end() - 4));
    EXPECT_FALSE(r.LoadFromFile(dir.Path("cut.gz")));
    EXPECT_EQ(r.GetErrorText(), "read matrix failed");
    // These 2 matrices are those of two.gz: a load that fails does not replace the list already
    // held.
    EXPECT_EQ(r.GetMatrixCount(), 2u);
    // A header that promises 2^31 values of a stream holding a dozen bytes: refused, small memory.
    WriteGzip(dir.Path("big.gz"), MatRecord(50, 65536, 32768, 2, std::string("b\0", 2), Bytes(12, 1)));
    EXPECT_FALSE(r.LoadFromFile(dir.Path("big.gz")));
}

TEST(MatReader, Bzip2EndInHeaderKeepsEarlierRecordsAndCutDataFails) {
    ScratchDir dir;
    const Bytes one = MatMatrixBytes("a", 10, 1, 3, kThree);
    const Bytes second = MatMatrixBytes("b", 10, 1, 3, kThree);
    MatReader r;
    // Keeps 10 of the second record's 20 header bytes. For bzip2 that counts as the end of the
    // list, so the first record still loads.
    WriteBzip2(dir.Path("h.bin"), Concat({one, Bytes(second.begin(), second.begin() + 10)}));
    ASSERT_TRUE(r.LoadFromFile(dir.Path("h.bin")));
    EXPECT_EQ(r.GetMatrixCount(), 1u);
    testing::internal::CaptureStdout();
    // Here the second record's header and name are whole but 3 of its 12 data bytes are missing,
    // which fails the load instead of ending the list.
    WriteBzip2(dir.Path("d.bin"), Concat({one, Bytes(second.begin(), second.end() - 3)}));
    EXPECT_FALSE(r.LoadFromFile(dir.Path("d.bin")));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error: matrix read failed!\n");
}

// A name length of 2 GiB with two bytes behind it: the plain and gzip forms refuse the record; a
// bzip2 stream that ends inside a record ends the list. No form sets 2 GiB aside for the name.
TEST(MatReader, NameLengthBeyondTheData) {
    ScratchDir dir;
    const Bytes record = MatRecord(10, 1, 1, 0x7FFFFFFF, std::string("x\0", 2), Bytes());
    for (Form form : {Form::Plain, Form::Gzip, Form::Bzip2}) {
        MatReader r;
        EXPECT_EQ(r.LoadFromFile(WriteForm(dir, record, form)), form == Form::Bzip2);
        EXPECT_EQ(r.GetMatrixCount(), 0u);
    }
}

TEST(MatMatrixConvert, Int16AndUint16ShareBits) {
    ScratchDir dir;
    const u16 v[2] = {5, 40000};
    WriteBytes(dir.Path("a.mat"), MatMatrixBytes("u", 40, 1, 2, v));
    MatReader r;
    ASSERT_TRUE(r.LoadFromFile(dir.Path("a.mat")));
    u32 rows, cols;
    const u16* u = nullptr;
    const i16* s = nullptr;
    ASSERT_TRUE(r.ReadUint16MatrixAt(0, rows, cols, u));
    ASSERT_TRUE(r.ReadInt16MatrixAt(0, rows, cols, s));
    // The signed and unsigned reads return the same storage with nothing converted, so 40000 reads
    // as 40000 - 65536 = -25536.
    EXPECT_EQ(static_cast<const void*>(u), static_cast<const void*>(s));
    EXPECT_EQ(s[1], i16(40000 - 65536));
}

TEST(MatMatrixConvert, InPlaceNarrowingAndWideningRoundTrips) {
    ScratchDir dir;
    const double d[3] = {0.1, -2.5, 70000.0};
    const u8 bytes[4] = {0, 1, 128, 255};
    // The first value has the bit pattern of 3000000000 (3000000000 - 2^32 = -1294967296), so a
    // reader that took code 20 as unsigned would show up below.
    const i32 big[2] = {-1294967296, 7};
    WriteBytes(dir.Path("c.mat"), Concat({MatMatrixBytes("d", 0, 1, 3, d), MatMatrixBytes("b", 50, 1, 4, bytes),
                                          MatMatrixBytes("w", 20, 1, 2, big)}));
    MatReader r;
    ASSERT_TRUE(r.LoadFromFile(dir.Path("c.mat")));
    u32 rows, cols;
    const float* f = static_cast<const float*>(r.FindMatrixAs("d", rows, cols, MatFloat));
    ASSERT_NE(f, nullptr);
    EXPECT_FLOAT_EQ(f[1], -2.5f);
    // Converts the floats left by the previous read. Fractions are cut toward zero, so 0.1 gives 0
    // and -2.5 gives -2; 70000 keeps 70000 - 65536 = 4464.
    const i16* s = static_cast<const i16*>(r.FindMatrixAs("d", rows, cols, MatInt16));
    EXPECT_EQ(s[0], 0);
    EXPECT_EQ(s[1], -2);
    EXPECT_EQ(s[2], 4464);  // the low 16 bits of 70000
    // Widening needs 16 bytes where the file gave 4, so this conversion cannot stay within the
    // original storage.
    const float* fb = static_cast<const float*>(r.FindMatrixAs("b", rows, cols, MatFloat));
    EXPECT_EQ(fb[3], 255.0f);
    const u8* back = static_cast<const u8*>(r.FindMatrixAs("b", rows, cols, MatUint8));
    EXPECT_EQ(std::vector<u8>(back, back + 4), std::vector<u8>(bytes, bytes + 4));
    const double* wd = static_cast<const double*>(r.FindMatrixAs("w", rows, cols, MatDouble));
    EXPECT_EQ(wd[0], -1294967296.0);  // code 20 is signed, as every writer of the layout has it
    // The matrix exists, but 60 and 15 are not element types it can be converted to; the result is
    // null, just as for an absent name.
    EXPECT_EQ(r.FindMatrixAs("b", rows, cols, 60), nullptr);
    EXPECT_EQ(r.FindMatrixAs("b", rows, cols, 15), nullptr);
    EXPECT_EQ(r.FindMatrixAs("absent", rows, cols, MatFloat), nullptr);
}

}  // namespace
