#pragma once
// Writes named matrices in the MAT v4 layout, plain, gzip- or bzip2-compressed by the file name
// (".gz", ".bin", else plain) as the library reads them.
#include "varnel/VarnelTypes.h"

#include <memory>
#include <string>
#include <vector>

class FibWriter {
public:
    explicit FibWriter(const std::string& path);
    ~FibWriter();
    bool IsOpen() const;

    /// One matrix of `rows` x `cols` elements stored column by column as the data lie.
    bool Write(const std::string& name, u32 code, u32 rows, u32 cols, const void* data);
    /// Flushes and closes; false when any write failed.
    bool Close();

private:
    bool Put(const void* data, size_t bytes);

    struct Sink;
    std::unique_ptr<Sink> m_sink;
    bool m_ok = true;
};
