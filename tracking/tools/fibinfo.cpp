// fibinfo: what the library reads from a .fib file (plain, .gz or .bin): every matrix in file order
// with its shape and the sum of its values, then the volume as tracking sees it.
//
//   fibinfo FILE
//
// A file that cannot be read is named on standard error with the reason, and the exit status is 1.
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
        const std::string& cause = reader.GetErrorCause();
        fprintf(stderr, "fibinfo: %s: %s%s%s\n", argv[1], reader.GetErrorText().c_str(), cause.empty() ? "" : ": ",
                cause.c_str());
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
        fprintf(stderr, "fibinfo: %s: not a fibre volume: %s\n", argv[1],
                volume.error.empty() ? "its matrices do not make one" : volume.error.c_str());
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
    if (!volume.subjectError.empty())
        fprintf(stderr, "fibinfo: %s: its subject data are left out: %s\n", argv[1], volume.subjectError.c_str());
    return 0;
}
