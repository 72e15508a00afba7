// Any bytes as a tract file (text, track, MAT v4 plain or gzip), a colour file or a subject file:
// the toolkit's readers refuse or accept them without touching memory they do not own and without
// unbounded allocation.
#include "Connectometry.h"
#include "TractSet.h"

#include <unistd.h>

#include <cstdio>
#include <string>

using namespace tractkit;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    static const char* const kSuffix[5] = {".txt", ".trk", ".mat", ".mat.gz", ".fib.gz"};
    const int kind = data[0] % 5;
    const std::string path = "/tmp/fuzz_tract_files." + std::to_string(getpid()) + kSuffix[kind];
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    fwrite(data + 1, 1, size - 1, f);
    fclose(f);
    const float size3[3] = {1.5f, 2, 0.5f};
    TractSet set(VolumeGeometry(8, 8, 8), size3);
    set.tracts = {{1, 1, 1, 2, 2, 2}};
    set.tractColors = {7};
    if (kind == 4) {
        // A subject file against a small template.
        std::vector<float> fa = {1, 1, 0, 1, 1, 0, 1, 1};
        std::vector<int16_t> index(8, 2);
        FibVolume v;
        v.geometry = VolumeGeometry(4, 2, 1);
        v.voxelCount = 8;
        v.fib.directions = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {-1, 0, 0}, {0, -1, 0}, {0, 0, -1}};
        v.fib.faImages = {fa.data()};
        v.fib.indexImages = {index.data()};
        v.fib.fibreCount = 1;
        tractkit::SubjectDatabase db;
        db.AttachFibVolume(v);
        std::vector<float> values;
        db.LoadIndividualValues(path, values);
        FibVolume loaded;
        loaded.LoadFromFile(path);
    } else if (set.LoadFromFile(path, data[0] & 8) && !set.tracts.empty()) {
        std::vector<float> out;
        set.GetTractAnisotropy(0, out);
        set.ComputeStatistics(out);
        set.DeleteLoneTracts();
    }
    set.LoadTractColors(path);
    remove(path.c_str());
    return 0;
}
