// fibinfo: what the library reads from a .fib file (plain, .gz or .bin): every matrix in file order
// with its shape and the sum of its values, then the volume as tracking sees it.
//
//   fibinfo FILE
#include "io/MatReader.h"
#include "platform/ProgramUsage.h"
#include "volume/FibVolume.h"

#include <cstdio>

int main(int argc, char** argv) {
    const char* usage = "usage: fibinfo FILE   (a .fib file, plain, .gz or .bin)\n";
    if (const int exitCode = platform::CheckProgramOptions(argc, argv, usage); exitCode >= 0) return exitCode;
    if (argc != 2) {
        fputs(usage, stderr);
        return 2;
    }
    MatReader reader;
    if (!reader.LoadFromFile(argv[1])) {
        printf("error %s\n", reader.GetErrorText().c_str());
        return 1;
    }
    for (u32 i = 0; i < reader.GetMatrixCount(); ++i) {
        const std::string name = reader.GetMatrixName(i);
        u32 rows = 0, cols = 0;
        const double* values = static_cast<const double*>(reader.MatrixAtAs(i, rows, cols, MatDouble));
        double sum = 0.0;
        if (values)
            for (u64 k = 0; k < u64(rows) * cols; ++k) sum += values[k];
        printf("matrix %s %u %u %.9g\n", name.c_str(), rows, cols, sum);
    }
    for (const std::string& note : reader.GetNotes()) printf("note %s\n", note.c_str());
    FibVolume volume;
    if (!volume.LoadFromFile(argv[1])) {
        printf("volume error %s\n", volume.error.c_str());
        return 1;
    }
    printf("dimension %d %d %d\n", volume.geometry.width, volume.geometry.height, volume.geometry.depth);
    printf("voxel_size %g %g %g\n", volume.voxelSize[0], volume.voxelSize[1], volume.voxelSize[2]);
    printf("fibres %u\n", volume.fib.fibreCount);
    printf("directions %zu\n", volume.fib.directions.size());
    printf("index_names");
    for (const auto& n : volume.fib.indexNames) printf(" %s", n.c_str());
    printf("\nindex_images");
    for (const auto& image : volume.indexImages) printf(" %s", image.name.c_str());
    printf("\nsubjects %u\n", volume.subjects ? volume.subjects->subjectCount : 0u);
    return 0;
}
