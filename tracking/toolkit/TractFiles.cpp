// Tract files: text (one tract a line), the track format with its 1000-byte header (millimetres),
// and MAT v4 ("tracts", "length", optional "cluster"); a list of sets saves as one cluster file.
#include "io/MatReader.h"
#include "TextIo.h"
#include "TractSet.h"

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
    header.Init(first.geometry, first.voxelSize);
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
        for (size_t k = 0; k < n; ++k)
            scaled[k] = t[k] * st.set->voxelSize[k % 3];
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

bool ReadText(const std::string& name, TractList& tracts, std::vector<int32_t>& labels) {
    std::ifstream in(name);
    if (!in)
        return false;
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

// Refuses a file whose header or records claim more than the file holds, or negative counts.
bool ReadTrack(const std::string& name, const float voxelSize[3], TractList& tracts, std::vector<int32_t>& labels) {
    FILE* f = fopen(name.c_str(), "rb");
    if (!f)
        return false;
    uint64_t left = 0;
    if (fseeko(f, 0, SEEK_END) == 0 && ftello(f) > 0)
        left = uint64_t(ftello(f));
    fseeko(f, 0, SEEK_SET);
    uint8_t header[1000] = {};
    bool ok = left >= sizeof header && fread(header, 1, sizeof header, f) == sizeof header;
    left -= ok ? sizeof header : 0;
    int16_t scalars = 0, properties = 0;
    int32_t count = 0;
    memcpy(&scalars, header + 36, 2);
    memcpy(&properties, header + 238, 2);
    memcpy(&count, header + 988, 4);
    if (scalars < 0 || properties < 0)
        ok = false;
    const uint64_t stride = 3 + uint64_t(scalars);
    std::vector<float> values;
    for (int32_t i = 0; ok && i < count; ++i) {
        int32_t n = 0;
        if (left < 4 || fread(&n, 4, 1, f) != 1 || n < 0) {
            ok = false;
            break;
        }
        left -= 4;
        const uint64_t floats = uint64_t(n) * stride + uint64_t(properties);
        if (floats > left / 4) {
            ok = false;
            break;
        }
        values.resize(size_t(floats));
        if (floats > 0 && fread(values.data(), 4, size_t(floats), f) != floats) {
            ok = false;
            break;
        }
        left -= floats * 4;
        Tract t(size_t(n) * 3);
        for (size_t p = 0; p < size_t(n); ++p)
            for (int k = 0; k < 3; ++k)
                t[p * 3 + k] = values[p * stride + k] / voxelSize[k];
        tracts.push_back(std::move(t));
        if (properties == 1)
            labels.push_back(TruncToInt32(values[size_t(n) * stride]));
    }
    fclose(f);
    return ok;
}

// Refuses lengths that are negative or add up to more points than "tracts" holds, and a "cluster"
// shorter than "length".
bool ReadMat(const std::string& name, TractList& tracts, std::vector<int32_t>& labels) {
    MatReader reader;
    if (!reader.LoadFromFile(name))
        return false;
    uint32_t rows = 0, cols = 0, lrows = 0, lcols = 0, crows = 0, ccols = 0;
    const float* points = nullptr;
    const int32_t* lengths = nullptr;
    const int32_t* clusters = nullptr;
    if (!reader.ReadFloatMatrix("tracts", rows, cols, points) || !reader.ReadInt32Matrix("length", lrows, lcols, lengths))
        return false;
    const uint64_t available = uint64_t(rows) * cols;
    const uint32_t count = lcols;
    if (uint64_t(lrows) * lcols < count)
        return false;
    const bool hasClusters = reader.ReadInt32Matrix("cluster", crows, ccols, clusters);
    if (hasClusters && uint64_t(crows) * ccols < count)
        return false;
    uint64_t used = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (lengths[i] < 0)
            return false;
        used += uint64_t(lengths[i]) * 3;
    }
    if (used > available)
        return false;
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

void TrkHeader::Init(VolumeGeometry geometry, const float voxelSize[3]) {
    memset(bytes, 0, sizeof bytes);
    memcpy(bytes, "TRACK", 6);
    const int16_t dims[3] = {int16_t(geometry.width), int16_t(geometry.height), int16_t(geometry.depth)};
    memcpy(bytes + 6, dims, 6);
    memcpy(bytes + 12, voxelSize, 12);
    memcpy(bytes + 948, "LPS", 4);
    memcpy(bytes + 952, "LPS", 4);
    const float orientation[6] = {1, 0, 0, 0, 1, 0};
    memcpy(bytes + 956, orientation, 24);
    const int32_t tail[3] = {0, 1, 1000};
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

bool TractSet::LoadFromFile(const std::string& name, bool append) {
    TractList read;
    std::vector<int32_t> labels;
    bool ok = false;
    switch (ChooseFormat(name)) {
    case TractFormat::Text:
        ok = ReadText(name, read, labels);
        break;
    case TractFormat::Track:
        ok = ReadTrack(name, voxelSize, read, labels);
        break;
    case TractFormat::Mat:
        ok = ReadMat(name, read, labels);
        break;
    default:
        break;
    }
    if (!ok || read.empty())
        return false;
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
