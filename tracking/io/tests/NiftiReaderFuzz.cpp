// Any bytes as a NIfTI/Analyze region: the header checks, the voxel conversion and the region's
// resampling refuse or accept them without reading or writing past a buffer.
#include "io/NiftiImageFile.h"
#include "volume/TrackingRegion.h"

#include <unistd.h>

#include <cstdio>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string path = "/tmp/fuzz_nifti_reader." + std::to_string(getpid()) + (data[0] % 2 ? ".nii.gz" : ".nii");
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return 0;
    fwrite(data + 1, 1, size - 1, f);
    fclose(f);
    NiftiImageFile file;
    FloatVolume volume;
    if (file.LoadFromFile(path)) file.ReadVolumeAsFloat(volume);
    const float size3[3] = {1, 1, 1};
    const std::vector<float> identity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    TrackingRegion region(VolumeGeometry(8, 8, 8), size3);
    region.LoadFromFile(path, identity);
    remove(path.c_str());
    return 0;
}
