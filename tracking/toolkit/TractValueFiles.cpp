// Per-tract value files: the tract colours, and the values sampled along every tract.
#include "TextIo.h"
#include "TractSet.h"

#include <fstream>
#include <iterator>

namespace tractkit {

namespace {

// An empty list still ends its line, so line numbers keep matching tract positions. The result of
// Close is returned, so success is not reported before the file is closed.
bool WriteValueLines(const std::string& name, const std::vector<std::vector<float>>& values) {
    CheckedFile out;
    if (!out.Open(name))
        return false;
    for (const std::vector<float>& line : values) {
        for (float v : line)
            out.Float(v);
        out.Char('\n');
    }
    return out.Close();
}

}  // namespace

bool TractSet::SaveTractColors(const std::string& name) const {
    CheckedFile out;
    if (!out.Open(name))
        return false;
    // Written as signed numbers: 0xFF000000 becomes -16777216, and LoadTractColors casts it back
    // to the same bits.
    for (uint32_t c : tractColors)
        out.Int(int32_t(c), ' ');
    return out.Close();
}

bool TractSet::LoadTractColors(const std::string& name) {
    std::ifstream in(name);
    if (!in)
        return false;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const char* p = text.data();
    const char* end = p + text.size();
    size_t i = 0;
    int32_t v;
    // Reading stops at the shorter of file and colour list. Tracts beyond the last number read
    // keep their colours, and the call still returns true.
    while (i < tractColors.size() && ParseNext(p, end, v))
        tractColors[i++] = uint32_t(v);
    return true;
}

void TractSet::GetAllTractAnisotropy(std::vector<std::vector<float>>& out) const {
    out.resize(tracts.size());
    for (uint32_t i = 0; i < tracts.size(); ++i)
        GetTractAnisotropy(i, out[i]);
}

bool TractSet::SaveTractAnisotropy(const std::string& name) const {
    std::vector<std::vector<float>> values;
    GetAllTractAnisotropy(values);
    // Tested before the file is opened, so an empty set leaves an existing file alone.
    if (tracts.empty())
        return false;
    return WriteValueLines(name, values);
}

bool TractSet::SaveTractIndexValues(const std::string& name, const std::string& indexName) const {
    std::vector<std::vector<float>> values;
    GetIndexValuesByName(indexName, values);
    // Empty without a fibre volume, without an index of that name, or without tracts; no file is
    // opened then.
    if (values.empty())
        return false;
    return WriteValueLines(name, values);
}

}  // namespace tractkit
