/*
 * Loads the matrices of a file into memory, converts them on request and writes matrices out
 * again. LoadFromFile picks a ByteSource by the file name, and ReadRecord pulls one record after
 * another from it until the data ends. The typed Read calls then look a matrix up by name and
 * convert its own buffer in place. Writing has two modes: while no output is open, matrices are
 * queued as bare pointers; once OpenForWrite has succeeded, they go straight to the file. A failed
 * write is remembered in writeFailed until the output is closed or reopened.
 */
#include "MatFile.h"

#include "TextIo.h"
#include "TrackingTypes.h"

#include <bzlib.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace tractkit {

// The tens digit picks the size: 30 gives digit 3 and 2 bytes, 60 gives digit 6 and 0. A negative
// code such as -10 gives -1 and also ends at 0, so the table is not read out of bounds.
size_t MatElementSize(int32_t typeCode) {
    static const size_t sizes[6] = {8, 4, 4, 2, 2, 1};
    const int32_t p = (typeCode % 100) / 10;
    return p >= 0 && p < 6 ? sizes[p] : 0;
}

MatMatrix::MatMatrix(const std::string& n) : name(n), nameLength(int32_t(n.size() + 1)) {}

namespace {

// Stricter than the header test in ReadRecord: a code such as 60 can be loaded, but ConvertTo
// turns it down because of this check.
bool IsElementCode(int32_t code) {
    return code == 0 || code == 10 || code == 20 || code == 30 || code == 40 || code == 50;
}

bool IsFloatCode(int32_t code) { return code == 0 || code == 10; }

double ReadFloating(int32_t code, const uint8_t* p, size_t i) {
    if (code == 0) {
        double v;
        memcpy(&v, p + i * 8, 8);
        return v;
    }
    float v;
    memcpy(&v, p + i * 4, 4);
    return v;
}

// Widening to int64 keeps both signed and unsigned sources exact: int16 -1 stays -1, and uint32
// 4294967295 stays positive.
int64_t ReadInteger(int32_t code, const uint8_t* p, size_t i) {
    switch (code) {
    case 20: {
        uint32_t v;  // stored 32-bit values read as unsigned, as the fibre files hold them
        memcpy(&v, p + i * 4, 4);
        return v;
    }
    case 30: {
        int16_t v;
        memcpy(&v, p + i * 2, 2);
        return v;
    }
    case 40: {
        uint16_t v;
        memcpy(&v, p + i * 2, 2);
        return v;
    }
    default:
        return p[i];
    }
}

// Keeps the low bits of the value, so integers wrap rather than clamp: 300 stored as uint8 becomes
// 44, and -1 stored as uint16 becomes 65535. Signed and unsigned 16-bit share a case because their
// bit patterns are the same.
void WriteInteger(int32_t code, uint8_t* p, size_t i, int64_t v) {
    switch (code) {
    case 20: {
        const uint32_t w = uint32_t(uint64_t(v));
        memcpy(p + i * 4, &w, 4);
        break;
    }
    case 30:
    case 40: {
        const uint16_t w = uint16_t(uint64_t(v));
        memcpy(p + i * 2, &w, 2);
        break;
    }
    default:
        p[i] = uint8_t(uint64_t(v));
    }
}

// One element from the stored code into the requested one, with the ordinary numeric conversion;
// out-of-range floating values saturate instead of being undefined.
void ConvertElement(int32_t from, const uint8_t* src, int32_t to, uint8_t* dst, size_t i) {
    if (IsFloatCode(from)) {
        const double v = ReadFloating(from, src, i);
        if (to == 0) {
            memcpy(dst + i * 8, &v, 8);
        } else if (to == 10) {
            const float f = float(v);
            memcpy(dst + i * 4, &f, 4);
        } else if (to == 20) {
            // NaN fails v == v and leaves 0. The limits of 9.2e18 lie just inside the int64 range,
            // so the cast is defined. WriteInteger then keeps the low 32 bits: 5e9 is stored as
            // 705032704, and -1.0 as the pattern of 4294967295.
            int64_t w = 0;
            if (v == v)
                w = v >= 9.2e18 ? INT64_MAX : v <= -9.2e18 ? INT64_MIN : int64_t(v);
            WriteInteger(to, dst, i, w);
        } else {
            WriteInteger(to, dst, i, TruncToInt32(v));
        }
        return;
    }
    // Integer sources have at most 32 bits, so a double holds them exactly, while a float rounds
    // those that need more than 24 significant bits.
    const int64_t v = ReadInteger(from, src, i);
    if (to == 0) {
        const double d = double(v);
        memcpy(dst + i * 8, &d, 8);
    } else if (to == 10) {
        const float f = float(v);
        memcpy(dst + i * 4, &f, 4);
    } else {
        WriteInteger(to, dst, i, v);
    }
}

// A source of file bytes for the three file forms.
struct ByteSource {
    virtual ~ByteSource() = default;
    /// Bytes delivered; fewer than asked at the end of the data.
    virtual size_t Read(void* p, size_t n) = 0;
    /// Whether a read failed for another reason than the end of the data.
    virtual bool Failed() const = 0;
    /// Bytes left when the size is known, else UINT64_MAX.
    virtual uint64_t Remaining() const { return UINT64_MAX; }
};

struct PlainSource : ByteSource {
    FILE* f;
    uint64_t left;
    PlainSource(FILE* file, uint64_t size) : f(file), left(size) {}
    size_t Read(void* p, size_t n) override {
        const size_t got = fread(p, 1, n, f);
        // Clamped so that a file that grew after its size was taken cannot wrap the unsigned count
        // below zero.
        left -= std::min<uint64_t>(left, got);
        return got;
    }
    bool Failed() const override { return ferror(f) != 0; }
    uint64_t Remaining() const override { return left; }
};

struct GzSource : ByteSource {
    gzFile g;
    bool failed = false;
    explicit GzSource(gzFile file) : g(file) {}
    size_t Read(void* p, size_t n) override {
        size_t total = 0;
        while (total < n) {
            // gzread takes an unsigned length but returns an int, so a request is cut to 1 GiB,
            // which fits both. The loop joins the pieces.
            const unsigned chunk = unsigned(std::min<size_t>(n - total, 1u << 30));
            const int got = gzread(g, static_cast<uint8_t*>(p) + total, chunk);
            if (got < 0) {
                failed = true;
                break;
            }
            if (got == 0)
                break;
            total += size_t(got);
        }
        return total;
    }
    bool Failed() const override { return failed; }
};

struct Bz2Source : ByteSource {
    BZFILE* b;
    bool ended = false;
    bool failed = false;
    explicit Bz2Source(BZFILE* file) : b(file) {}
    size_t Read(void* p, size_t n) override {
        size_t total = 0;
        // Once the stream end or an error has been seen, no further BZ2_bzRead may be made on the
        // handle, so both flags persist across calls and later reads deliver 0 bytes.
        while (total < n && !ended && !failed) {
            const int chunk = int(std::min<size_t>(n - total, 1u << 30));
            int err = BZ_OK;
            const int got = BZ2_bzRead(&err, b, static_cast<uint8_t*>(p) + total, chunk);
            if (err == BZ_STREAM_END)
                ended = true;
            else if (err != BZ_OK)
                failed = true;
            // The call that reports the stream end can still deliver bytes, so they are counted
            // whatever err says. No bytes with BZ_OK ends the loop, which could otherwise spin.
            if (got > 0)
                total += size_t(got);
            else if (err == BZ_OK)
                break;
        }
        return total;
    }
    bool Failed() const override { return failed; }
};

// End means the data stopped exactly between two records, Truncated that it ran out inside one,
// and Bad that a read failed or the header is impossible. LoadFromFile treats the three
// differently.
enum class RecordResult { Ok, End, Truncated, Bad };

// Reads n bytes into a buffer grown as the data arrives, so a header that claims more than the
// file holds cannot make the reader allocate it.
bool ReadGrowing(ByteSource& src, std::vector<uint8_t>& out, uint64_t n) {
    out.clear();
    // A plain file knows what it has left, so an oversized claim is refused here before anything
    // is read. The compressed sources report UINT64_MAX and find out in the loop.
    if (n > src.Remaining())
        return false;
    // Steps of 16 MiB: a 40 MiB body arrives as 16, 16 and 8, and a short read stops the growth at
    // the step where it happens.
    const uint64_t step = uint64_t(16) << 20;
    while (out.size() < n) {
        const size_t have = out.size();
        const size_t want = size_t(std::min<uint64_t>(n - have, step));
        out.resize(have + want);
        if (src.Read(out.data() + have, want) != want)
            return false;
    }
    return true;
}

// Reads header, name and elements in file order, and sets out only when the whole record has
// arrived. On any other result the source is left somewhere inside the record, so reading cannot
// go on from there.
RecordResult ReadRecord(ByteSource& src, std::unique_ptr<MatMatrix>& out) {
    int32_t head[5];
    const size_t got = src.Read(head, sizeof head);
    if (got == 0 && !src.Failed())
        return RecordResult::End;
    if (got != sizeof head)
        return src.Failed() ? RecordResult::Bad : RecordResult::Truncated;
    int32_t code = head[0];
    // The ones digit must be 0 or 1 and the code at most 100, so a header with a thousands digit,
    // such as 1010, is rejected.
    if (code < 0 || code > 100 || (code % 10 != 0 && code % 10 != 1))
        return RecordResult::Bad;
    if (code % 10 == 1)
        code = 0;
    const uint32_t nameLength = uint32_t(head[4]);
    std::vector<uint8_t> nameBytes;
    if (!ReadGrowing(src, nameBytes, nameLength))
        return src.Failed() ? RecordResult::Bad : RecordResult::Truncated;
    // The name ends at its first zero byte, or at the full length when there is none. The recorded
    // length is kept separately in nameLength, since it may count more bytes than the name uses.
    const size_t nul = size_t(std::find(nameBytes.begin(), nameBytes.end(), uint8_t(0)) - nameBytes.begin());
    auto m = std::make_unique<MatMatrix>(std::string(reinterpret_cast<const char*>(nameBytes.data()), nul));
    m->typeCode = code;
    m->rows = head[1];
    m->cols = head[2];
    m->nameLength = int32_t(nameLength);
    // The count of two 32-bit sizes fits 64 bits, but the product with the element size may not:
    // 2^62 elements of 8 bytes wrap to 0. That is why the count is tested on its own as well as
    // the bytes.
    const uint64_t bytes = m->ElementCount() * MatElementSize(code);
    // Sizes are 32-bit in this format; a record claiming more is corrupt.
    if (m->ElementCount() > UINT32_MAX || bytes > UINT32_MAX)
        return RecordResult::Bad;
    if (!ReadGrowing(src, m->buffer, bytes))
        return src.Failed() ? RecordResult::Bad : RecordResult::Truncated;
    m->ownsData = true;
    // Taken after the buffer is filled, because growing it in steps can move its storage.
    m->data = m->Data();
    out = std::move(m);
    return RecordResult::Ok;
}

bool EndsWith(const std::string& s, const char* suffix) {
    const size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

// Changes the matrix itself: typeCode, the buffer and data all follow the new code, and pointers
// handed out earlier for this matrix must not be used afterwards. Lost precision does not come
// back: 1.7 read as int16 and then as float is 1.
void* MatMatrix::ConvertTo(int32_t code) {
    if (!IsElementCode(code) || !IsElementCode(typeCode) || !ownsData)
        return nullptr;
    // The two 16-bit codes are swapped without touching a byte or typeCode, so a stored 65535 is
    // seen as -1 through an int16 pointer.
    if (code == typeCode || (code == 30 && typeCode == 40) || (code == 40 && typeCode == 30))
        return Data();
    const size_t count = size_t(ElementCount());
    const size_t oldSize = MatElementSize(typeCode), newSize = MatElementSize(code);
    // Widening needs a second buffer: writing element 0 in its new size would overwrite element 1
    // before it was read.
    if (newSize > oldSize) {
        std::vector<uint8_t> wider(count * newSize);
        for (size_t i = 0; i < count; ++i)
            ConvertElement(typeCode, buffer.data(), code, wider.data(), i);
        buffer.swap(wider);
    } else {
        // Element i is read before anything at or beyond its new offset is written.
        std::vector<uint8_t> one(8);
        // Going from double to float, element 3 is read from byte 24 and written at byte 12, so
        // the front-to-back order never overwrites input still to come. Equal sizes, such as float
        // to int32, also take this path.
        for (size_t i = 0; i < count; ++i) {
            ConvertElement(typeCode, buffer.data() + i * oldSize, code, one.data(), 0);
            memcpy(buffer.data() + i * newSize, one.data(), newSize);
        }
        buffer.resize(count * newSize);
    }
    typeCode = code;
    // The swap above may have moved the buffer, and WriteRecord later reads through this pointer.
    data = Data();
    return Data();
}

// An empty vector may give a null address, which the Read calls would take for a missing matrix.
// With the fixed address, a loaded matrix of 0 rows is still found.
void* MatMatrix::Data() {
    // A matrix without elements still answers with a valid (never read) address.
    static uint64_t none;
    return buffer.empty() ? static_cast<void*>(&none) : static_cast<void*>(buffer.data());
}

MatReader::MatReader() = default;

// Closes whatever is still open but drops the result, so a caller who must know that the output is
// complete has to call CloseOutput first.
MatReader::~MatReader() {
    if (gz)
        gzclose(gz);
    if (file)
        fclose(file);
}

// Records are gathered in a local list that replaces the reader's own only on success, so after a
// failure the earlier matrices remain. After a success the old ones are freed, along with the
// pointers into them. An empty file loads as an empty list.
bool MatReader::LoadFromFile(const std::string& path) {
    std::vector<std::unique_ptr<MatMatrix>> list;
    std::unique_ptr<ByteSource> src;
    gzFile g = nullptr;
    BZFILE* b = nullptr;
    FILE* f = nullptr;
    enum { Plain, Gzip, Bzip2 } form = Plain;
    if (path.size() > 3 && EndsWith(path, ".gz"))
        form = Gzip;
    else if (path.size() > 4 && EndsWith(path, ".bin"))
        form = Bzip2;
    if (form == Gzip) {
        g = gzopen(path.c_str(), "rb");
        if (!g) {
            errorText = "gzopen failed";
            return false;
        }
        src = std::make_unique<GzSource>(g);
    } else if (form == Bzip2) {
        b = BZ2_bzopen(path.c_str(), "rb");
        if (!b) {
            printf("Tractography:   encountered an error while opening %s\n", path.c_str());
            return false;
        }
        src = std::make_unique<Bz2Source>(b);
    } else {
        f = fopen(path.c_str(), "rb");
        if (!f) {
            errorText = "fopen failed";
            return false;
        }
        // If the size cannot be found it stays 0, and ReadGrowing then refuses any name or body
        // that is not empty.
        uint64_t size = 0;
        if (fseeko(f, 0, SEEK_END) == 0) {
            const off_t end = ftello(f);
            size = end > 0 ? uint64_t(end) : 0;
        }
        fseeko(f, 0, SEEK_SET);
        src = std::make_unique<PlainSource>(f, size);
    }
    bool ok = true;
    for (;;) {
        std::unique_ptr<MatMatrix> m;
        const RecordResult r = ReadRecord(*src, m);
        if (r == RecordResult::Ok) {
            list.push_back(std::move(m));
            continue;
        }
        if (r == RecordResult::End)
            break;
        // A compressed stream that ends inside a record keeps the records before it; a plain file
        // knows its size, so a cut record there is an error.
        if (r == RecordResult::Truncated && form != Plain)
            break;
        ok = false;
        break;
    }
    // The sources do not own their handles, so they are closed here, ahead of both the failure and
    // the success return.
    if (g)
        gzclose(g);
    if (b)
        BZ2_bzclose(b);
    if (f)
        fclose(f);
    if (!ok) {
        if (form == Gzip)
            errorText = "read matrix failed";
        else if (form == Bzip2)
            printf("error: matrix read failed!\n");
        else
            errorText = "read mat matrix failed";
        return false;
    }
    matrices.swap(list);
    // The index holds positions in the list, so it is rebuilt whenever the list is replaced.
    // Matrices queued later by Write are not entered in it.
    nameIndex.clear();
    for (uint32_t i = 0; i < matrices.size(); ++i)
        nameIndex[matrices[i]->name] = i;
    return true;
}

// Leaves rows and cols untouched when the name is unknown, but sets them even if the conversion
// then returns null, so callers must go by the pointer.
void* MatReader::FindMatrixAs(const std::string& name, uint32_t& rows, uint32_t& cols, int32_t code) {
    const auto it = nameIndex.find(name);
    if (it == nameIndex.end())
        return nullptr;
    MatMatrix& m = *matrices[it->second];
    rows = uint32_t(m.rows);
    cols = uint32_t(m.cols);
    return m.ConvertTo(code);
}

// The pointer returned by this and the following typed reads belongs to the reader. It holds until
// the same matrix is read as another type or a new file is loaded.
bool MatReader::ReadFloatMatrix(const std::string& name, uint32_t& rows, uint32_t& cols, const float*& data) {
    data = static_cast<const float*>(FindMatrixAs(name, rows, cols, MatFloat));
    return data != nullptr;
}

bool MatReader::ReadInt32Matrix(const std::string& name, uint32_t& rows, uint32_t& cols, const int32_t*& data) {
    data = static_cast<const int32_t*>(FindMatrixAs(name, rows, cols, MatInt32));
    return data != nullptr;
}

bool MatReader::ReadInt16Matrix(const std::string& name, uint32_t& rows, uint32_t& cols, const int16_t*& data) {
    data = static_cast<const int16_t*>(FindMatrixAs(name, rows, cols, MatInt16));
    return data != nullptr;
}

bool MatReader::ReadUint8Matrix(const std::string& name, uint32_t& rows, uint32_t& cols, const uint8_t*& data) {
    data = static_cast<const uint8_t*>(FindMatrixAs(name, rows, cols, MatUint8));
    return data != nullptr;
}

bool MatReader::OpenForWrite(const std::string& name, bool compress) { return OpenForWrite(name, compress, nullptr); }

bool MatReader::OpenForWrite(const std::string& name, bool compress,
                             const std::function<bool(const std::string&)>& skip) {
    compressed = compress;
    std::string path = name;
    if (compress && (path.size() <= 3 || !EndsWith(path, ".gz")))
        path += ".gz";
    // An output still open is closed first and its result dropped; call CloseOutput beforehand to
    // learn it.
    if (gz)
        gzclose(gz);
    if (file)
        fclose(file);
    gz = nullptr;
    file = nullptr;
    writeFailed = false;
    if (compress)
        gz = gzopen(path.c_str(), "wb");
    else
        file = fopen(path.c_str(), "wb");
    if (!gz && !file)
        return false;
    outputName = path;
    // Queued matrices are read through the caller's pointers here, so that memory must still be
    // alive. The list is not emptied, so a second open writes the same matrices again.
    for (const auto& m : matrices)
        if (!skip || !skip(m->name))
            WriteRecord(m->typeCode, m->name, m->data, m->rows, m->cols);
    return !writeFailed;
}

// After one failure further bytes are refused, so nothing is appended behind a gap. One of the two
// handles must be open; both paths into WriteRecord check that first.
bool MatReader::WriteBytes(const void* p, size_t n) {
    if (writeFailed)
        return false;
    if (gz) {
        writeFailed = !GzWriteAll(gz, p, n);
        return !writeFailed;
    }
    if (n > 0 && fwrite(p, 1, n, file) != n)
        writeFailed = true;
    return !writeFailed;
}

bool MatReader::WriteRecord(int32_t code, const std::string& name, const void* data, int32_t rows, int32_t cols) {
    // A negative size would turn into a huge byte count below. Nothing of this record is written,
    // but the output counts as failed from here on.
    if (rows < 0 || cols < 0) {
        writeFailed = true;
        return false;
    }
    const int32_t head[5] = {code, rows, cols, 0, int32_t(name.size() + 1)};
    WriteBytes(head, sizeof head);
    WriteBytes(name.c_str(), name.size() + 1);
    // A 3 × 10 float matrix gives 3 * 10 * 4 = 120 bytes. With 0 bytes data is not touched, so it
    // may be null for an empty matrix.
    const size_t bytes = size_t(rows) * size_t(cols) * MatElementSize(code);
    if (bytes > 0)
        WriteBytes(data, bytes);
    return !writeFailed;
}

// A queued matrix keeps ownsData false, so ConvertTo refuses it, and its sizes are not checked
// until OpenForWrite writes it.
bool MatReader::Write(int32_t code, const std::string& name, const void* data, int32_t rows, int32_t cols) {
    if (IsOpenForWrite())
        return WriteRecord(code, name, data, rows, cols);
    auto m = std::make_unique<MatMatrix>(name);
    m->typeCode = code;
    m->rows = rows;
    m->cols = cols;
    m->data = data;
    matrices.push_back(std::move(m));
    return true;
}

// The overloads differ only in the type code, which must match the pointer's element type because
// the bytes are written without conversion.
bool MatReader::WriteMatrix(const std::string& name, const float* data, int32_t rows, int32_t cols) {
    return Write(MatFloat, name, data, rows, cols);
}

bool MatReader::WriteMatrix(const std::string& name, const int32_t* data, int32_t rows, int32_t cols) {
    return Write(MatInt32, name, data, rows, cols);
}

bool MatReader::WriteMatrix(const std::string& name, const int16_t* data, int32_t rows, int32_t cols) {
    return Write(MatInt16, name, data, rows, cols);
}

bool MatReader::WriteMatrix(const std::string& name, const uint8_t* data, int32_t rows, int32_t cols) {
    return Write(MatUint8, name, data, rows, cols);
}

// Buffered bytes may reach the disk only during the close, so its result counts as much as that of
// the writes. With nothing open the answer is false. Afterwards both handles are null, and Write
// goes back to queueing.
bool MatReader::CloseOutput() {
    bool ok = !writeFailed;
    if (gz) {
        if (gzclose(gz) != Z_OK)
            ok = false;
        gz = nullptr;
    } else if (file) {
        if (fclose(file) != 0)
            ok = false;
        file = nullptr;
    } else {
        ok = false;
    }
    writeFailed = false;
    return ok;
}

}  // namespace tractkit
