// Any bytes as a .fib file in each of the three forms: the reader and the volume loader refuse or
// accept them without touching memory they do not own and without unbounded allocation.
#include "io/MatReader.h"
#include "volume/FibVolume.h"

#include <unistd.h>

#include <cstdio>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const char* const kSuffix[3] = {".fib", ".fib.gz", ".fib.bin"};
    const std::string path = "/tmp/fuzz_mat_reader." + std::to_string(getpid()) + kSuffix[data[0] % 3];
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return 0;
    fwrite(data + 1, 1, size - 1, f);
    fclose(f);
    // bzip2 failures print a line of their own.
    static FILE* const quiet = freopen("/dev/null", "w", stdout);
    (void)quiet;
    MatReader reader;
    if (reader.LoadFromFile(path))
        for (u32 i = 0; i < reader.GetMatrixCount(); ++i) {
            u32 rows, cols;
            reader.MatrixAtAs(i, rows, cols, i % 2 ? MatFloat : MatInt16);
        }
    FibVolume volume;
    volume.LoadFromFile(path);
    remove(path.c_str());
    return 0;
}
