// Tract files: text (one tract a line), the track format with its 1000-byte header (millimetres
// from the corner of voxel 0, with the voxel-to-RAS matrix of the set's frame), and MAT v4 ("tracts", "length", optional "cluster"); a list of sets saves as one cluster file.
#include "io/MatReader.h"
#include "TextIo.h"
#include "TractSet.h"
#include "platform/ErrorText.h"
#include "volume/VoxelFrame.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace tractkit {

namespace {

enum class TractFormat { None, Text, Track, Mat };

// The first of ".txt", ".trk", ".mat" found anywhere in the name decides.
TractFormat ChooseFormat(const std::string& name) {
    if (name.find(".txt") != std::string::npos)
        return TractFormat::Text;
    if (name.find(".trk") != std::string::npos)
        return TractFormat::Track;
    if (name.find(".mat") != std::string::npos)
        return TractFormat::Mat;
    return TractFormat::None;
}

// The whole points of a tract: a float count that is not a multiple of 3 never reaches a file.
size_t WholeFloats(const Tract& t) { return t.size() / 3 * 3; }

struct SetTract {
    const TractSet* set;
    const Tract* tract;
    int32_t cluster;  // -1: no cluster index
};

bool WriteText(const std::string& name, const std::vector<SetTract>& list) {
    CheckedFile out;
    if (!out.Open(name))
        return false;
    for (const SetTract& st : list) {
        const size_t n = WholeFloats(*st.tract);
        for (size_t k = 0; k < n; ++k)
            out.Float((*st.tract)[k]);
        out.Char('\n');
        if (st.cluster >= 0)
            out.Int(st.cluster, '\n');
    }
    return out.Close();
}

bool WriteTrack(const std::string& name, const std::vector<SetTract>& list, const TractSet& first, bool clusters) {
    CheckedFile out;
    if (!out.Open(name))
        return false;
    TrkHeader header;
    float frame[16];
    first.VoxelFrame(frame);
    header.Init(first.geometry, first.voxelSize, frame);
    const int16_t properties = clusters ? 1 : 0;
    memcpy(header.bytes + 238, &properties, 2);
    const int32_t count = int32_t(list.size());
    memcpy(header.bytes + 988, &count, 4);
    out.Write(header.bytes, sizeof header.bytes);
    std::vector<float> scaled;
    for (const SetTract& st : list) {
        const Tract& t = *st.tract;
        const size_t n = WholeFloats(t);
        const int32_t points = int32_t(n / 3);
        out.Write(&points, 4);
        scaled.resize(n);
        // The format counts millimetres from the corner of voxel 0, not from its centre.
        for (size_t k = 0; k < n; ++k)
            scaled[k] = float((double(t[k]) + 0.5) * st.set->voxelSize[k % 3]);
        out.Write(scaled.data(), n * sizeof(float));
        if (clusters) {
            const float j = float(st.cluster);
            out.Write(&j, 4);
        }
    }
    return out.Close();
}

bool WriteMat(const std::string& name, const std::vector<SetTract>& list, bool clusters) {
    MatReader writer;
    if (!writer.OpenForWrite(name, false))
        return false;
    std::vector<float> points;
    std::vector<int32_t> lengths, labels;
    size_t total = 0;
    for (const SetTract& st : list)
        total += WholeFloats(*st.tract);
    points.reserve(total);
    lengths.reserve(list.size());
    for (const SetTract& st : list) {
        const size_t n = WholeFloats(*st.tract);
        points.insert(points.end(), st.tract->begin(), st.tract->begin() + ptrdiff_t(n));
        lengths.push_back(int32_t(n / 3));
        labels.push_back(st.cluster);
    }
    writer.WriteMatrix("tracts", points.data(), 3, int32_t(points.size() / 3));
    writer.WriteMatrix("length", lengths.data(), 1, int32_t(lengths.size()));
    if (clusters)
        writer.WriteMatrix("cluster", labels.data(), 1, int32_t(labels.size()));
    return writer.CloseOutput();
}

bool WriteTracts(const std::string& name, const std::vector<SetTract>& list, const TractSet& first, bool clusters) {
    switch (ChooseFormat(name)) {
    case TractFormat::Text:
        return WriteText(name, list);
    case TractFormat::Track:
        return WriteTrack(name, list, first, clusters);
    case TractFormat::Mat:
        return WriteMat(name, list, clusters);
    default:
        return false;
    }
}

bool ReadText(const std::string& name, TractList& tracts, std::vector<int32_t>& labels, std::string& why) {
    errno = 0;
    std::ifstream in(name);
    if (!in) {
        why = "cannot open: " + platform::ErrorText(errno ? errno : ENOENT);
        return false;
    }
    std::string line;
    std::vector<float> values;
    while (std::getline(in, line)) {
        values.clear();
        const char* p = line.data();
        const char* end = p + line.size();
        float v;
        while (ParseNext(p, end, v))
            values.push_back(v);
        if (values.size() >= 6) {
            // Whole points only: a stray value would make the counts of a later save disagree.
            values.resize(values.size() / 3 * 3);
            tracts.push_back(values);
        } else if (values.size() == 1) {
            labels.push_back(TruncToInt32(values[0]));
        }
    }
    return true;
}

using Mat4 = std::array<std::array<double, 4>, 4>;

Mat4 Multiply(const Mat4& a, const Mat4& b) {
    Mat4 c{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 4; ++k)
                c[i][j] += a[i][k] * b[k][j];
    return c;
}

Mat4 Diagonal(double x, double y, double z) {
    Mat4 m{};
    m[0][0] = x;
    m[1][1] = y;
    m[2][2] = z;
    m[3][3] = 1;
    return m;
}

Mat4 FromRows(const float* v) {
    Mat4 m{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            m[i][j] = v[4 * i + j];
    return m;
}

/// The inverse of an affine (last row 0, 0, 0, 1); false when its 3 x 3 part is singular.
bool InvertAffine(const Mat4& m, Mat4& out) {
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    if (!(std::fabs(det) > 1e-300) || !std::isfinite(det))
        return false;
    out = Mat4{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            const int j1 = (j + 1) % 3, j2 = (j + 2) % 3, i1 = (i + 1) % 3, i2 = (i + 2) % 3;
            out[i][j] = (m[j1][i1] * m[j2][i2] - m[j1][i2] * m[j2][i1]) / det;
        }
    for (int i = 0; i < 3; ++i)
        out[i][3] = -(out[i][0] * m[0][3] + out[i][1] * m[1][3] + out[i][2] * m[2][3]);
    out[3][3] = 1;
    return true;
}

template <class T>
T Field(const uint8_t* header, size_t offset, bool swapped) {
    uint8_t b[sizeof(T)];
    memcpy(b, header + offset, sizeof b);
    if (swapped)
        std::reverse(b, b + sizeof b);
    T v;
    memcpy(&v, b, sizeof v);
    return v;
}

/// The voxel order of a track file's header (bytes 948 to 951), read as nibabel reads it: trailing
/// NUL bytes dropped, nothing left meaning the format's default "LPS", else exactly three of R/L,
/// A/P, S/I in any case, each axis once. Anything else is refused: taking it for the matrix's own
/// order would place the tracts as no other reader does.
bool TrackVoxelOrder(const uint8_t* header, AxisOrientation& out, std::string& why) {
    size_t n = 4;
    while (n > 0 && header[948 + n - 1] == 0)
        --n;
    char codes[5] = {};
    memcpy(codes, header + 948, n);
    if (n == 0)
        memcpy(codes, "LPS", 3);
    if (OrientationFromCodes(codes, out))
        return true;
    std::string shown;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = header[948 + i];
        char hex[8];
        snprintf(hex, sizeof hex, "\\x%02x", c);
        shown += c >= 0x20 && c < 0x7f ? std::string(1, char(c)) : std::string(hex);
    }
    why = "the voxel order \"" + shown + "\" is not three of R/L, A/P, S/I, each axis once";
    return false;
}

/// The affine from a file's millimetre coordinates to the loading set's voxel coordinates. A file
/// with a voxel-to-RAS matrix is placed as nibabel places it: millimetres from the corner of voxel
/// 0 in the file's voxel order and voxel size, turned to the matrix's axes, through the matrix into
/// the world, then into the set's voxels through the set's frame. A file without one (the older
/// layout) reads as it always did: millimetres over the set's voxel size.
bool TrackToVoxels(const uint8_t* header, bool swapped, const TractSet& set, Mat4& out, std::string& why) {
    float toRas[16];
    for (int k = 0; k < 16; ++k)
        toRas[k] = Field<float>(header, 440 + 4 * size_t(k), swapped);
    AxisOrientation rasAxes, fileAxes;
    if (!TrackVoxelOrder(header, fileAxes, why))
        return false;
    if (toRas[15] == 0.0f) {
        out = Diagonal(1.0 / set.voxelSize[0], 1.0 / set.voxelSize[1], 1.0 / set.voxelSize[2]);
        return true;
    }
    double size[3];
    bool sizesGiven = true;
    for (int k = 0; k < 3; ++k) {
        size[k] = Field<float>(header, 12 + 4 * size_t(k), swapped);
        sizesGiven = sizesGiven && size[k] > 0.0 && std::isfinite(size[k]);
    }
    if (!sizesGiven)
        for (int k = 0; k < 3; ++k)
            size[k] = set.voxelSize[k];
    Mat4 m = Diagonal(1.0 / size[0], 1.0 / size[1], 1.0 / size[2]);
    for (int k = 0; k < 3; ++k)
        m[k][3] = -0.5;
    if (!OrientationOf(toRas, rasAxes)) {
        why = "the voxel-to-RAS matrix gives its axes no directions";
        return false;
    }
    const int dims[3] = {Field<int16_t>(header, 6, swapped), Field<int16_t>(header, 8, swapped),
                         Field<int16_t>(header, 10, swapped)};
    // Coordinates in the file's voxel order turned to the matrix's, as nibabel turns them (for
    // each file axis i, the matrix axis t of the same world axis; reversed along i when the two
    // senses differ).
    Mat4 turn{};
    turn[3][3] = 1;
    for (int i = 0; i < 3; ++i)
        for (int t = 0; t < 3; ++t)
            if (fileAxes.axis[i] == rasAxes.axis[t]) {
                const bool flip = fileAxes.sign[i] != rasAxes.sign[t];
                turn[i][t] = flip ? -1.0 : 1.0;
                turn[i][3] = flip ? dims[i] - 1.0 : 0.0;
            }
    float frame[16];
    set.VoxelFrame(frame);
    Mat4 fromWorld;
    if (!InvertAffine(FromRows(frame), fromWorld)) {
        why = "the loading set's voxel frame cannot be inverted";
        return false;
    }
    out = Multiply(fromWorld, Multiply(FromRows(toRas), Multiply(turn, m)));
    return true;
}

// Refuses a file whose header or records claim more than the file holds, or negative counts. A
// track count of 0 means the count was not stored: records follow to the end of the file.
bool ReadTrack(const std::string& name, const TractSet& set, TractList& tracts, std::vector<int32_t>& labels,
               std::string& why) {
    errno = 0;
    FILE* f = fopen(name.c_str(), "rb");
    if (!f) {
        why = "cannot open: " + platform::ErrorText(errno);
        return false;
    }
    uint64_t left = 0;
    if (fseeko(f, 0, SEEK_END) == 0 && ftello(f) > 0)
        left = uint64_t(ftello(f));
    fseeko(f, 0, SEEK_SET);
    uint8_t header[1000] = {};
    const auto refuse = [&](std::string text) {
        why = std::move(text);
        fclose(f);
        return false;
    };
    if (left < sizeof header || fread(header, 1, sizeof header, f) != sizeof header)
        return refuse("the file holds " + std::to_string(left) + " bytes, less than the 1000-byte header");
    left -= sizeof header;
    // The header size tells the byte order; a file whose header size is neither is no track file.
    int32_t headerSize = Field<int32_t>(header, 996, false);
    const bool swapped = headerSize != 1000 && Field<int32_t>(header, 996, true) == 1000;
    if (swapped)
        headerSize = 1000;
    if (headerSize != 1000)
        return refuse("the header size field holds " + std::to_string(headerSize) + ", not 1000 in either byte order");
    const int16_t scalars = Field<int16_t>(header, 36, swapped), properties = Field<int16_t>(header, 238, swapped);
    const int32_t count = Field<int32_t>(header, 988, swapped);
    if (scalars < 0 || properties < 0 || count < 0)
        return refuse("the header claims " + std::to_string(scalars) + " scalars, " + std::to_string(properties) +
                      " properties and " + std::to_string(count) + " tracts; none may be negative");
    Mat4 place{};
    std::string placing;
    if (!TrackToVoxels(header, swapped, set, place, placing))
        return refuse(placing);
    const uint64_t stride = 3 + uint64_t(scalars);
    std::vector<float> values;
    auto readInt = [&](int32_t& v) {
        uint8_t b[4];
        if (fread(b, 4, 1, f) != 1)
            return false;
        v = Field<int32_t>(b, 0, swapped);
        return true;
    };
    for (int32_t i = 0; count == 0 ? left > 0 : i < count; ++i) {
        const std::string tract = "tract " + std::to_string(i + 1);
        int32_t n = 0;
        if (left < 4)
            return refuse("the header claims " + std::to_string(count) + " tracts, the file ends after " +
                          std::to_string(i));
        if (!readInt(n))
            return refuse("cannot read " + tract);
        if (n < 0)
            return refuse(tract + " claims " + std::to_string(n) + " points");
        left -= 4;
        const uint64_t floats = uint64_t(n) * stride + uint64_t(properties);
        if (floats > left / 4)
            return refuse(tract + " claims " + std::to_string(n) + " points, more than the " + std::to_string(left) +
                          " bytes left in the file hold");
        values.resize(size_t(floats));
        if (floats > 0 && fread(values.data(), 4, size_t(floats), f) != floats)
            return refuse("cannot read " + tract);
        if (swapped)
            for (float& v : values)
                v = Field<float>(reinterpret_cast<const uint8_t*>(&v), 0, true);
        left -= floats * 4;
        Tract t(size_t(n) * 3);
        for (size_t p = 0; p < size_t(n); ++p) {
            const double mm[3] = {values[p * stride], values[p * stride + 1], values[p * stride + 2]};
            for (int k = 0; k < 3; ++k)
                t[p * 3 + size_t(k)] = float(place[k][0] * mm[0] + place[k][1] * mm[1] + place[k][2] * mm[2] + place[k][3]);
        }
        tracts.push_back(std::move(t));
        if (properties == 1)
            labels.push_back(TruncToInt32(values[size_t(n) * stride]));
    }
    fclose(f);
    return true;
}

// Refuses lengths that are negative or add up to more points than "tracts" holds, and a "cluster"
// shorter than "length".
bool ReadMat(const std::string& name, TractList& tracts, std::vector<int32_t>& labels, std::string& why) {
    MatReader reader;
    if (!reader.LoadFromFile(name)) {
        why = reader.GetErrorText() + (reader.GetErrorCause().empty() ? "" : ": " + reader.GetErrorCause());
        return false;
    }
    uint32_t rows = 0, cols = 0, lrows = 0, lcols = 0, crows = 0, ccols = 0;
    const float* points = nullptr;
    const int32_t* lengths = nullptr;
    const int32_t* clusters = nullptr;
    if (!reader.ReadFloatMatrix("tracts", rows, cols, points) || !reader.ReadInt32Matrix("length", lrows, lcols, lengths)) {
        why = "no \"tracts\" and \"length\" matrices";
        return false;
    }
    const uint64_t available = uint64_t(rows) * cols;
    const uint32_t count = lcols;
    if (uint64_t(lrows) * lcols < count) {
        why = "\"length\" is empty";
        return false;
    }
    const bool hasClusters = reader.ReadInt32Matrix("cluster", crows, ccols, clusters);
    if (hasClusters && uint64_t(crows) * ccols < count) {
        why = "\"cluster\" holds fewer labels than \"length\" tracts";
        return false;
    }
    uint64_t used = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (lengths[i] < 0) {
            why = "tract " + std::to_string(i + 1) + " has the length " + std::to_string(lengths[i]);
            return false;
        }
        used += uint64_t(lengths[i]) * 3;
    }
    if (used > available) {
        why = "\"length\" adds up to " + std::to_string(used / 3) + " points, \"tracts\" holds " +
              std::to_string(available / 3);
        return false;
    }
    const float* p = points;
    tracts.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        const size_t n = size_t(lengths[i]) * 3;
        tracts.emplace_back(p, p + n);
        p += n;
        if (hasClusters)
            labels.push_back(clusters[i]);
    }
    return true;
}

}  // namespace

void TrkHeader::Init(VolumeGeometry geometry, const float voxelSize[3], const float* voxelToRas) {
    float frame[16];
    if (!voxelToRas) {
        DefaultVoxelFrame(geometry, voxelSize, frame);
        voxelToRas = frame;
    }
    AxisOrientation axes;
    std::string order = OrientationOf(voxelToRas, axes) ? AxisCodes(axes) : std::string("LPS");
    memset(bytes, 0, sizeof bytes);
    memcpy(bytes, "TRACK", 6);
    const int16_t dims[3] = {int16_t(geometry.width), int16_t(geometry.height), int16_t(geometry.depth)};
    memcpy(bytes + 6, dims, 6);
    memcpy(bytes + 12, voxelSize, 12);
    memcpy(bytes + 440, voxelToRas, 64);
    memcpy(bytes + 948, order.c_str(), 4);
    memcpy(bytes + 952, order.c_str(), 4);
    const float orientation[6] = {1, 0, 0, 0, 1, 0};
    memcpy(bytes + 956, orientation, 24);
    const int32_t tail[3] = {0, 2, 1000};
    memcpy(bytes + 988, tail, 12);
}

bool TractSet::SaveToFile(const std::string& name) const {
    std::vector<SetTract> list;
    list.reserve(tracts.size());
    for (const Tract& t : tracts)
        list.push_back({this, &t, -1});
    return WriteTracts(name, list, *this, false);
}

bool SaveTractSets(const std::string& name, const std::vector<const TractSet*>& sets) {
    if (sets.empty())
        return false;
    std::vector<SetTract> list;
    for (size_t j = 0; j < sets.size(); ++j)
        for (const Tract& t : sets[j]->tracts)
            list.push_back({sets[j], &t, int32_t(j)});
    return WriteTracts(name, list, *sets[0], true);
}

bool TractSet::LoadFromFile(const std::string& name, bool append, std::string* why) {
    TractList read;
    std::vector<int32_t> labels;
    bool ok = false;
    std::string reason;
    switch (ChooseFormat(name)) {
    case TractFormat::Text:
        ok = ReadText(name, read, labels, reason);
        break;
    case TractFormat::Track:
        ok = ReadTrack(name, *this, read, labels, reason);
        break;
    case TractFormat::Mat:
        ok = ReadMat(name, read, labels, reason);
        break;
    default:
        reason = "the name holds none of .txt, .trk and .mat";
        break;
    }
    if (ok && read.empty()) {
        ok = false;
        reason = "the file holds no tract";
    }
    if (!ok) {
        if (why)
            *why = reason;
        return false;
    }
    if (append) {
        AddTracts(read);
        return true;
    }
    if (labels.size() == read.size())
        clusterLabels.assign(labels.begin(), labels.end());
    else
        clusterLabels.clear();
    tracts.swap(read);
    tractColors.assign(tracts.size(), 0);
    deletedTracts.clear();
    deletedColors.clear();
    undoBatchSizes.clear();
    redoRuns.clear();
    return true;
}

}  // namespace tractkit
