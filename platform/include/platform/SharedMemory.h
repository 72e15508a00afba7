#pragma once
// Named shared memory between processes (the stand-in for named file mappings). Names are
// mapped as for named events: "Global\X" and "X" are the same object.
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

/// Which step of creating or opening a named object failed.
enum class SharedMemoryError {
    None,
    Object,  ///< the named object could not be created or opened (errno tells why)
    Map,     ///< it could not be mapped, or it is smaller than asked (errno tells why)
};

class SharedMemory {
public:
    /// Creates a new named object of `size` bytes (refused when the name exists), with its
    /// storage reserved so that writing it can never fail later, mapped read/write. Only this
    /// user may open it. The object's name is removed when this handle is destroyed.
    static std::unique_ptr<SharedMemory> Create(const char* name, uint64_t size, SharedMemoryError* error);

    /// Opens an existing named object and maps its first `size` bytes read-only, anywhere in
    /// the address space. Refused (Map) when the object holds fewer than `size` bytes.
    static std::unique_ptr<SharedMemory> OpenReadOnly(const char* name, uint64_t size, SharedMemoryError* error);

    /// The same, mapped read/write (for a peer process that fills an object its creator made).
    static std::unique_ptr<SharedMemory> OpenReadWrite(const char* name, uint64_t size, SharedMemoryError* error);

    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;
    ~SharedMemory();

    /// Start of the mapping.
    void* Data() const { return data_; }
    /// Bytes mapped.
    uint64_t Size() const { return size_; }
    /// The object's descriptor.
    int Handle() const { return fd_; }
    /// The system name of the object ("/X").
    const std::string& SharedName() const { return sharedName_; }
    /// Creator: removes the object's name now. The memory stays mapped here and in every process
    /// that opened it; the name opens nothing any more and is not removed again later. Nothing
    /// for an object this handle only opened.
    void RemoveName();

private:
    SharedMemory() = default;
    static std::unique_ptr<SharedMemory> Open(const char* name, uint64_t size, bool writable, SharedMemoryError* error);
    void* data_ = nullptr;
    uint64_t size_ = 0;
    int fd_ = -1;
    bool owner_ = false;
    std::string sharedName_;
};

}  // namespace platform
