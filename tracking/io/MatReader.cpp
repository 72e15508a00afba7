/*
 * Loads and writes files of named matrices, each stored as a five-word header, a name and raw
 * elements. LoadFromFile picks a plain, gzip or bzip2 reader by the file name; the readers check
 * each header with the same helpers before taking the name and data. Only a successful load
 * replaces the current list and name index. Typed reads then convert a matrix in place, so a later
 * read can change what an earlier pointer shows. Writes go straight to an open output, or wait as
 * pointers to the caller's data until OpenForWrite.
 */
#include "io/MatReader.h"

#include "platform/ErrorText.h"

#include <bzlib.h>
#include <zlib.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <type_traits>

namespace {

// Exclusive limit for a matrix's element count and for its data bytes; below it, rows * cols fits
// the 32-bit count of MatMatrix.
constexpr u64 kFourGiB = u64(1) << 32;
// Compressed forms say nothing of their size up front, so buffers grow as the bytes arrive: a
// header that promises more than the stream holds costs no more memory than the stream delivers.
constexpr u64 kReadChunk = u64(16) << 20;

template <class Dst, class Src>
Dst ConvertElement(Src v) {
    if constexpr (std::is_floating_point_v<Dst>) {
        return static_cast<Dst>(v);
    } else if constexpr (std::is_floating_point_v<Src>) {
        // Truncation toward zero through a 64-bit integer, keeping the low bits; values that no
        // 64-bit integer holds (and NaN) have no meaningful result and become 0.
        const double d = double(v);
        // Written as a negated range test so that NaN, for which both comparisons are false, also
        // lands here.
        if (!(d > -9.2e18 && d < 9.2e18)) return Dst(0);
        const i64 t = static_cast<i64>(d);
        // Going through 32 bits first makes values too large for a narrow type wrap instead of
        // leaving the cast undefined: 70000.0 becomes 70000 and then 4464 as i16, and -1.5 becomes
        // -1 and then 255 as u8.
        return static_cast<Dst>(static_cast<i32>(u32(u64(t))));
    } else {
        return static_cast<Dst>(v);
    }
}

template <class Src, class Dst>
void ConvertLoop(const u8* src, u8* dst, size_t count) {
    // Each element is copied out before its result is stored, and the loop runs upwards, so src
    // and dst may be the same buffer as long as Dst is no wider than Src: result i then ends no
    // later than element i + 1 begins. memcpy also spares the buffers any alignment rule.
    for (size_t i = 0; i < count; ++i) {
        Src s;
        memcpy(&s, src + i * sizeof(Src), sizeof(Src));
        const Dst d = ConvertElement<Dst>(s);
        memcpy(dst + i * sizeof(Dst), &d, sizeof(Dst));
    }
}

template <class Src>
void ConvertFrom(const u8* src, u8* dst, u32 to, size_t count) {
    switch (to) {
        case MatDouble: ConvertLoop<Src, double>(src, dst, count); break;
        case MatFloat: ConvertLoop<Src, float>(src, dst, count); break;
        case MatInt32: ConvertLoop<Src, i32>(src, dst, count); break;
        case MatInt16: ConvertLoop<Src, i16>(src, dst, count); break;
        case MatUint16: ConvertLoop<Src, u16>(src, dst, count); break;
        case MatUint8: ConvertLoop<Src, u8>(src, dst, count); break;
        default: break;
    }
}

/// Reads `bytes` through `read` (returning the bytes delivered, or -1) into `out`, growing it in
/// chunks; `out` ends at the delivered length. Returns false on a read error.
template <class ReadFn>
bool ReadGrowing(u64 bytes, std::vector<u8>& out, ReadFn&& read) {
    out.clear();
    // A promised 40 MiB with only 20 MiB in the stream grows the buffer to 16, then 32 MiB, and
    // the short second read cuts it back to 20. That still returns true, so callers must compare
    // the size with what they asked for.
    while (out.size() < bytes) {
        const size_t old = out.size();
        const size_t chunk = size_t(std::min<u64>(bytes - old, kReadChunk));
        out.resize(old + chunk);
        const long n = read(out.data() + old, chunk);
        if (n < 0) return false;
        if (size_t(n) < chunk) {
            out.resize(old + size_t(n));
            break;
        }
    }
    return true;
}

// WriteMatRecord counts the closing zero in the name length, so a 3-byte field gives a name like
// "fa"; a field without a zero is taken whole.
std::string NameFromField(const std::vector<u8>& field) {
    if (field.empty()) return std::string();
    const void* nul = memchr(field.data(), 0, field.size());
    const size_t len = nul ? size_t(static_cast<const u8*>(nul) - field.data()) : field.size();
    return std::string(reinterpret_cast<const char*>(field.data()), len);
}

void ParseHeader(const u32 raw[5], MatRecordHeader& h) {
    h.type = raw[0];
    h.rows = raw[1];
    h.cols = raw[2];
    h.nameLength = raw[4];  // raw[3], the imaginary flag, is not examined
}

bool EndsWith(const std::string& s, const char* suffix) {
    const size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

/// The typed pointer of a typed read; true when there is one.
template <class T>
bool Typed(void* converted, const T*& data) {
    data = static_cast<const T*>(converted);
    return data != nullptr;
}

/// What zlib says about a failed read of a gzip stream.
std::string GzipFailure(gzFile gz) {
    int code = Z_OK;
    const char* text = gzerror(gz, &code);
    if (code == Z_ERRNO) return "cannot read: " + platform::ErrorText(errno);
    // zlib puts the file's name first.
    std::string t = text && *text ? text : "no reason given";
    const size_t colon = t.rfind(": ");
    return "the gzip data are broken: " + (colon == std::string::npos ? t : t.substr(colon + 2));
}

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};

/// Appends a record read whole, or notes the text matrix it passes over.
void KeepRecord(const MatRecordHeader& h, std::string name, std::vector<u8> buffer,
                std::vector<std::unique_ptr<MatMatrix>>& out, std::vector<std::string>& notes) {
    // A text record has been read in full by now, so the stream stands at the next header although
    // the matrix is dropped. Its note still counts: the readers number records by matrices plus
    // notes.
    if (h.skip) {
        notes.push_back(SkippedTextNote(name));
        return;
    }
    auto m = std::make_unique<MatMatrix>();
    m->Assign(h, std::move(name), std::move(buffer));
    out.push_back(std::move(m));
}

}  // namespace

u32 MatElementSize(u32 code) {
    switch ((code % 100) / 10) {
        case 0: return 8;
        case 1: return 4;
        case 2: return 4;
        case 3: return 2;
        case 4: return 2;
        case 5: return 1;
        default: return 0;
    }
}

bool IsMatConvertibleCode(u32 code) {
    return code == MatDouble || code == MatFloat || code == MatInt32 || code == MatInt16 || code == MatUint16 ||
           code == MatUint8;
}

void ConvertMatElements(const u8* src, u32 from, u8* dst, u32 to, size_t count) {
    switch (from) {
        case MatDouble: ConvertFrom<double>(src, dst, to, count); break;
        case MatFloat: ConvertFrom<float>(src, dst, to, count); break;
        case MatInt32: ConvertFrom<i32>(src, dst, to, count); break;
        case MatInt16: ConvertFrom<i16>(src, dst, to, count); break;
        case MatUint16: ConvertFrom<u16>(src, dst, to, count); break;
        case MatUint8: ConvertFrom<u8>(src, dst, to, count); break;
        default: break;
    }
}

// A last digit of 1 marks text: code 51 becomes 50 with skip set, while 1 becomes 0 and is kept as
// a matrix of doubles. The caller's code is changed, so a message that names the stored value
// needs the raw header.
bool AcceptMatTypeCode(u32& code, bool& skip) {
    skip = false;
    if (code > 100 || code % 10 > 1) return false;
    if (code % 10 == 1) {
        // Read by the element type it was stored with: taken as 8-byte doubles, the characters of a
        // scipy string matrix would run into the records after it.
        code -= 1;
        skip = code != 0;
    }
    return true;
}

// Judges its own copy of the header, with `index` counted from 0 and the message from 1. A reader
// that cannot know how much is left passes the largest u64, which turns the last test off.
std::string MatRecordRefusal(size_t index, const u32 raw[5], u64 left) {
    MatRecordHeader h;
    ParseHeader(raw, h);
    const std::string record = "record " + std::to_string(index + 1);
    if (!AcceptMatTypeCode(h.type, h.skip))
        return record + " has the type code " + std::to_string(raw[0]) + ", which no MAT v4 matrix has";
    u64 dataBytes = 0;
    if (!MatRecordSizeAllowed(h, dataBytes))
        return record + " claims " + std::to_string(h.rows) + " x " + std::to_string(h.cols) + " elements, more than a file may hold";
    if (u64(h.nameLength) + dataBytes > left)
        return record + " needs " + std::to_string(u64(h.nameLength) + dataBytes) + " bytes after its header, " +
               std::to_string(left) + " are left";
    return std::string();
}

std::string SkippedTextNote(const std::string& name) { return "skipped the text matrix \"" + name + "\""; }

bool MatRecordSizeAllowed(const MatRecordHeader& h, u64& dataBytes) {
    // Two 32-bit factors cannot overflow 64 bits; 65536 x 65536 gives exactly 2^32 and is refused.
    // For much larger counts the byte product may wrap, but the count test refuses them, so
    // dataBytes is meaningful only when this returns true.
    const u64 count = u64(h.rows) * h.cols;
    dataBytes = count * MatElementSize(h.type);
    return count < kFourGiB && dataBytes < kFourGiB && h.nameLength != 0xFFFFFFFFu;
}

void* MatMatrix::data() {
    // A matrix without elements has no buffer, yet the typed reads take null as a failure; this
    // block, shared by the empty matrices, gives them a valid pointer.
    alignas(16) static u8 empty[16];
    return m_buffer.empty() ? empty : m_buffer.data();
}

void MatMatrix::Assign(const MatRecordHeader& h, std::string matrixName, std::vector<u8> buffer) {
    name = std::move(matrixName);
    type = h.type;
    rows = h.rows;
    cols = h.cols;
    // MatRecordSizeAllowed must have accepted the header before, or this 32-bit product could
    // wrap.
    count = h.rows * h.cols;
    nameLength = h.nameLength;
    m_buffer = std::move(buffer);
}

// Keeps only the address: the caller's elements must stay alive and unchanged until they have been
// written. With m_external set, ConvertTo refuses the matrix, which has no buffer of its own to
// convert.
void MatMatrix::Refer(u32 code, std::string matrixName, const void* external, u32 r, u32 c) {
    name = std::move(matrixName);
    type = code;
    rows = r;
    cols = c;
    count = r * c;
    nameLength = u32(name.size() + 1);
    m_buffer.clear();
    m_external = external;
}

// Changes the matrix itself, not a copy. A double 2.7 read once as i32 is 2 from then on, also for
// a later read as float, and pointers from an earlier read may dangle or show the new elements.
// Read a matrix as one type while its pointers are in use.
void* MatMatrix::ConvertTo(u32 code) {
    if (!IsMatConvertibleCode(code) || m_external) return nullptr;
    // The two 16-bit types share their bits, so the buffer is handed out as it is and `type`
    // stays: a stored u16 65535 reads as -1 through i16, and a later conversion to float still
    // gives 65535.
    if (code == type || (code == MatInt16 && type == MatUint16) || (code == MatUint16 && type == MatInt16))
        return data();
    if (!IsMatConvertibleCode(type)) return nullptr;
    const u64 newBytes = u64(count) * MatElementSize(code);
    // Wider elements need a new buffer, because in place the first results would overwrite
    // elements not yet read: 100 values of i16 take 200 bytes, as float 400. Equal or narrower
    // ones are converted in place and the buffer is cut.
    if (newBytes > m_buffer.size()) {
        std::vector<u8> wider(newBytes, 0);
        ConvertMatElements(m_buffer.data(), type, wider.data(), code, count);
        m_buffer = std::move(wider);
    } else {
        ConvertMatElements(m_buffer.data(), type, m_buffer.data(), code, count);
        m_buffer.resize(newBytes);
    }
    type = code;
    return data();
}

const char* MatReader::GetMatrixName(u32 position) const {
    return position < m_matrices.size() ? m_matrices[position]->name.c_str() : nullptr;
}

u32 MatReader::MatrixCountAt(u32 position) const {
    return position < m_matrices.size() ? m_matrices[position]->count : 0;
}

void* MatReader::FindMatrixAs(const std::string& name, u32& rows, u32& cols, u32 code) {
    const auto it = m_index.find(name);
    if (it == m_index.end()) return nullptr;
    return MatrixAtAs(it->second, rows, cols, code);
}

// Positions count the kept matrices in list order, so a skipped text record takes none.
void* MatReader::MatrixAtAs(u32 position, u32& rows, u32& cols, u32 code) {
    if (position >= m_matrices.size()) return nullptr;
    MatMatrix& m = *m_matrices[position];
    // The size is given out even when the conversion below is refused, so callers must go by the
    // returned pointer and not by rows and cols.
    rows = m.rows;
    cols = m.cols;
    return m.ConvertTo(code);
}

bool MatReader::ReadFloatMatrix(const std::string& name, u32& rows, u32& cols, const float*& data) {
    return Typed(FindMatrixAs(name, rows, cols, MatFloat), data);
}

bool MatReader::ReadInt32Matrix(const std::string& name, u32& rows, u32& cols, const i32*& data) {
    return Typed(FindMatrixAs(name, rows, cols, MatInt32), data);
}

bool MatReader::ReadInt16Matrix(const std::string& name, u32& rows, u32& cols, const i16*& data) {
    return Typed(FindMatrixAs(name, rows, cols, MatInt16), data);
}

bool MatReader::ReadUint8Matrix(const std::string& name, u32& rows, u32& cols, const u8*& data) {
    return Typed(FindMatrixAs(name, rows, cols, MatUint8), data);
}

bool MatReader::ReadUint16Matrix(const std::string& name, u32& rows, u32& cols, const u16*& data) {
    return Typed(FindMatrixAs(name, rows, cols, MatUint16), data);
}

bool MatReader::ReadFloatMatrixAt(u32 position, u32& rows, u32& cols, const float*& data) {
    return Typed(MatrixAtAs(position, rows, cols, MatFloat), data);
}

bool MatReader::ReadInt16MatrixAt(u32 position, u32& rows, u32& cols, const i16*& data) {
    return Typed(MatrixAtAs(position, rows, cols, MatInt16), data);
}

bool MatReader::ReadUint16MatrixAt(u32 position, u32& rows, u32& cols, const u16*& data) {
    return Typed(MatrixAtAs(position, rows, cols, MatUint16), data);
}

GzOutputFile::Form MatFileForm(const std::string& path) {
    if (path.size() > 3 && EndsWith(path, ".gz")) return GzOutputFile::Form::Gzip;
    if (path.size() > 4 && EndsWith(path, ".bin")) return GzOutputFile::Form::Bzip2;
    return GzOutputFile::Form::Plain;
}

bool WriteMatRecord(GzOutputFile& out, u32 code, const std::string& name, const void* data, u32 rows, u32 cols) {
    // The fourth word, the imaginary flag, is written as 0, and the name length counts the closing
    // zero. A 2 x 3 matrix of 4-byte elements named "fa" takes 20 + 3 + 24 = 47 bytes.
    const u32 head[5] = {code, rows, cols, 0, u32(name.size() + 1)};
    out.Write(head, sizeof head);
    out.Write(name.c_str(), name.size() + 1);
    const u64 bytes = u64(rows) * cols * MatElementSize(code);
    if (bytes > 0) out.Write(data, size_t(bytes));
    return !out.Failed();
}

MatReader::~MatReader() {
    if (IsOpenForWrite()) m_output.Close();
}

bool MatReader::OpenForWrite(const std::string& name, bool compressed,
                             const std::function<bool(const std::string&)>& skip) {
    std::string path = name;
    // A compressed "out.mat" becomes "out.mat.gz"; without that ending LoadFromFile would not pick
    // the gzip reader.
    if (compressed && (path.size() <= 3 || !EndsWith(path, ".gz"))) path += ".gz";
    if (IsOpenForWrite()) m_output.Close();
    if (!m_output.Open(path, compressed ? GzOutputFile::Form::Gzip : GzOutputFile::Form::Plain)) return false;
    m_outputName = path;
    // The list goes out first, loaded matrices in their current element type and queued ones from
    // the caller's memory, which must still be valid. The list is kept, so opening another output
    // writes it again.
    for (const auto& m : m_matrices)
        if (!skip || !skip(m->name)) WriteMatRecord(m_output, m->type, m->name, m->WrittenData(), m->rows, m->cols);
    return !m_output.Failed();
}

bool MatReader::Write(u32 code, const std::string& name, const void* data, i32 rows, i32 cols) {
    // A negative size has no record: an open file is left failed (its close reports it), and
    // nothing is queued.
    if (rows < 0 || cols < 0) {
        m_output.Fail();
        return false;
    }
    // With an output open the data are written at once and may be freed after the call; otherwise
    // only their address is queued, and they have to live until OpenForWrite has written them.
    if (IsOpenForWrite()) return WriteMatRecord(m_output, code, name, data, u32(rows), u32(cols));
    auto m = std::make_unique<MatMatrix>();
    m->Refer(code, name, data, u32(rows), u32(cols));
    m_matrices.push_back(std::move(m));
    return true;
}

bool MatReader::WriteMatrix(const std::string& name, const float* data, i32 rows, i32 cols) {
    return Write(MatFloat, name, data, rows, cols);
}

bool MatReader::WriteMatrix(const std::string& name, const i32* data, i32 rows, i32 cols) {
    return Write(MatInt32, name, data, rows, cols);
}

bool MatReader::WriteMatrix(const std::string& name, const i16* data, i32 rows, i32 cols) {
    return Write(MatInt16, name, data, rows, cols);
}

bool MatReader::WriteMatrix(const std::string& name, const u8* data, i32 rows, i32 cols) {
    return Write(MatUint8, name, data, rows, cols);
}

// With no output open the result is false too, so false does not by itself mean that data were
// lost.
bool MatReader::CloseOutput() { return IsOpenForWrite() && m_output.Close(); }

bool MatReader::LoadFromFile(const std::string& path) {
    m_cause.clear();
    // The reader fills local lists, and the members are replaced only after success: a failed load
    // leaves the earlier matrices, index and notes as they were. After a successful one, pointers
    // from earlier typed reads are no longer valid.
    std::vector<std::unique_ptr<MatMatrix>> list;
    std::vector<std::string> notes;
    bool ok;
    switch (MatFileForm(path)) {
        case GzOutputFile::Form::Gzip: ok = LoadGzip(path, list, notes); break;
        case GzOutputFile::Form::Bzip2: ok = LoadBzip2(path, list, notes); break;
        default: ok = LoadPlain(path, list, notes); break;
    }
    if (!ok) return false;
    m_notes = std::move(notes);
    std::map<std::string, u32> index;
    // A name that occurs twice leads to its last matrix; the earlier one is still reached by
    // position.
    for (u32 i = 0; i < list.size(); ++i) index[list[i]->name] = i;
    m_matrices = std::move(list);
    m_index = std::move(index);
    return true;
}

bool MatReader::LoadPlain(const std::string& path, std::vector<std::unique_ptr<MatMatrix>>& out,
                          std::vector<std::string>& notes) {
    errno = 0;
    std::unique_ptr<FILE, FileCloser> file(fopen(path.c_str(), "rb"));
    if (!file) {
        m_error = "fopen failed";
        m_cause = "cannot open: " + platform::ErrorText(errno);
        return false;
    }
    FILE* f = file.get();
    const auto fail = [&] {
        m_error = "read mat matrix failed";
        return false;
    };
    if (fseeko(f, 0, SEEK_END) != 0) return fail();
    const off_t size = ftello(f);
    if (size < 0 || fseeko(f, 0, SEEK_SET) != 0) return fail();
    for (;;) {
        const off_t pos = ftello(f);
        if (pos < 0) return fail();
        // Stray bytes after the last record, 1 to 19 of them, do not end the loop but fail in the
        // header read below. An empty file is a success with no matrices.
        if (pos >= size) break;
        u32 raw[5];
        if (fread(raw, 1, sizeof raw, f) != sizeof raw) {
            m_cause = "record " + std::to_string(out.size() + notes.size() + 1) + " is cut off in its header";
            return fail();
        }
        MatRecordHeader h;
        ParseHeader(raw, h);
        u64 dataBytes = 0;
        // Whatever the header claims, the record must fit in what is left of the file.
        const u64 left = u64(size - pos) - sizeof raw;
        m_cause = MatRecordRefusal(out.size() + notes.size(), raw, left);
        if (!m_cause.empty()) return fail();
        // MatRecordRefusal judged its own copy, so h still has to get its plain type code and skip
        // mark, and dataBytes its value.
        AcceptMatTypeCode(h.type, h.skip);
        MatRecordSizeAllowed(h, dataBytes);
        std::vector<u8> field(h.nameLength);
        if (h.nameLength && fread(field.data(), 1, field.size(), f) != field.size()) return fail();
        std::vector<u8> buffer(dataBytes);
        if (dataBytes && fread(buffer.data(), 1, buffer.size(), f) != buffer.size()) return fail();
        KeepRecord(h, NameFromField(field), std::move(buffer), out, notes);
    }
    return true;
}

bool MatReader::LoadGzip(const std::string& path, std::vector<std::unique_ptr<MatMatrix>>& out,
                          std::vector<std::string>& notes) {
    errno = 0;
    gzFile gz = gzopen(path.c_str(), "rb");
    if (!gz) {
        m_error = "gzopen failed";
        m_cause = "cannot open: " + platform::ErrorText(errno ? errno : ENOMEM);
        return false;
    }
    const auto read = [gz](u8* dst, size_t n) -> long {
        const int got = gzread(gz, dst, unsigned(n));
        return got;
    };
    bool ok = true;
    // gzeof turns true only once a read has tried to go past the end, so after the last record the
    // loop can run once more and find 0 bytes.
    while (!gzeof(gz)) {
        u32 raw[5] = {};
        const long got = read(reinterpret_cast<u8*>(raw), sizeof raw);
        if (got == 0) break;  // the data ended on a record boundary
        MatRecordHeader h;
        ParseHeader(raw, h);
        u64 dataBytes = 0;
        const std::string record = "record " + std::to_string(out.size() + notes.size() + 1);
        // A record cut short by the end of the data is refused rather than completed with zeros.
        if (got != long(sizeof raw)) {
            m_cause = got < 0 ? GzipFailure(gz) : record + " is cut off in its header";
            ok = false;
            break;
        }
        // The decompressed length is unknown here, so ~0 leaves only the type and size limits; a
        // record that claims too much shows up as a short read below.
        m_cause = MatRecordRefusal(out.size() + notes.size(), raw, ~u64(0));
        if (!m_cause.empty()) {
            ok = false;
            break;
        }
        AcceptMatTypeCode(h.type, h.skip);
        MatRecordSizeAllowed(h, dataBytes);
        std::vector<u8> field, buffer;
        if (!ReadGrowing(h.nameLength, field, read) || field.size() != h.nameLength ||
            !ReadGrowing(dataBytes, buffer, read) || buffer.size() != dataBytes) {
            m_cause = gzeof(gz) ? record + " (\"" + NameFromField(field) + "\") ends before its " +
                                      std::to_string(u64(h.nameLength) + dataBytes) + " bytes"
                                : GzipFailure(gz);
            ok = false;
            break;
        }
        KeepRecord(h, NameFromField(field), std::move(buffer), out, notes);
    }
    // zlib reads a file without the gzip signature as it stands.
    if (!ok && gzdirect(gz)) m_cause = "the file is not gzip-compressed (it does not start with 1f 8b); as it stands, " + m_cause;
    // gzdirect and GzipFailure need the open stream, so the close comes after both.
    gzclose(gz);
    if (!ok) m_error = "read matrix failed";
    return ok;
}

bool MatReader::LoadBzip2(const std::string& path, std::vector<std::unique_ptr<MatMatrix>>& out,
                          std::vector<std::string>& notes) {
    errno = 0;
    std::unique_ptr<FILE, FileCloser> file(fopen(path.c_str(), "rb"));
    m_cause = file ? std::string() : "cannot open: " + platform::ErrorText(errno);
    int err = BZ_OK;
    BZFILE* bz = file ? BZ2_bzReadOpen(&err, file.get(), 0, 0, nullptr, 0) : nullptr;
    if (!bz || err != BZ_OK) {
        if (bz) BZ2_bzReadClose(&err, bz);
        if (m_cause.empty()) m_cause = "cannot start the bzip2 stream";
        printf("Tractography:   encountered an error while opening %s\n", path.c_str());
        fflush(stdout);
        return false;
    }
    // bzip2 reports the end together with the last bytes, and one more BZ2_bzRead would come back
    // as a sequence error; `ended` turns later reads into 0 bytes instead.
    bool ended = false, failed = false;
    const auto read = [&](u8* dst, size_t n) -> long {
        if (ended || n == 0) return 0;
        int e = BZ_OK;
        const int got = BZ2_bzRead(&e, bz, dst, int(n));
        if (e == BZ_STREAM_END) ended = true;
        else if (e != BZ_OK) {
            failed = true;
            m_cause = e == BZ_DATA_ERROR_MAGIC ? "not bzip2-compressed data"
                      : e == BZ_IO_ERROR      ? "cannot read: " + platform::ErrorText(errno)
                                              : "the bzip2 data are broken (bzip2 error " + std::to_string(e) + ")";
            return -1;
        }
        return got;
    };
    for (;;) {
        // Each header field is its own read: one that delivers nothing ends the list.
        u32 raw[5] = {};
        bool endOfList = false;
        for (u32& field : raw) {
            const long got = read(reinterpret_cast<u8*>(&field), sizeof field);
            if (got < 0) break;
            if (got == 0) {
                endOfList = true;
                break;
            }
        }
        if (failed || endOfList) break;
        MatRecordHeader h;
        ParseHeader(raw, h);
        u64 dataBytes = 0;
        if (!AcceptMatTypeCode(h.type, h.skip) || !MatRecordSizeAllowed(h, dataBytes)) {
            // AcceptMatTypeCode may have changed h.type, so the refusal text is made from the
            // untouched raw words.
            m_cause = MatRecordRefusal(out.size() + notes.size(), raw, ~u64(0));
            failed = true;
            break;
        }
        std::vector<u8> field, buffer;
        // ReadGrowing returns false only after `read` has set `failed`, so this break leads to the
        // error path below.
        if (!ReadGrowing(h.nameLength, field, read)) break;
        if (h.nameLength && field.empty()) break;
        if (!ReadGrowing(dataBytes, buffer, read)) break;
        if (dataBytes && buffer.empty()) break;
        // Data cut short would otherwise be completed with zeros and pass for values.
        if (buffer.size() != dataBytes) {
            m_cause = "record " + std::to_string(out.size() + notes.size() + 1) + " (\"" + NameFromField(field) +
                      "\") ends before its " + std::to_string(dataBytes) + " data bytes";
            failed = true;
            break;
        }
        KeepRecord(h, NameFromField(field), std::move(buffer), out, notes);
    }
    // The bzip2 stream must be closed while its FILE is still open; `file` closes that on return.
    BZ2_bzReadClose(&err, bz);
    if (failed) {
        printf("error: matrix read failed!\n");
        fflush(stdout);
        return false;
    }
    return true;
}
