/*
 * Shares a block of memory between processes under a name. Create makes the object, reserves its
 * storage and maps it; the two open calls go through Open, which maps an existing object. Each
 * returns null on failure, with the failed stage in *error and the cause in errno. Only the
 * creating side owns the name and removes it, through RemoveName or the destructor.
 */
#include "platform/SharedMemory.h"

#include "platform/Event.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

std::unique_ptr<SharedMemory> SharedMemory::Create(const char* name, uint64_t size, SharedMemoryError* error) {
    *error = SharedMemoryError::Object;
    const std::string shared = SharedObjectName(name);
    if (shared.empty() || size == 0) {
        errno = EINVAL;
        return nullptr;
    }
    // O_EXCL fails on a name that exists, so owner_ is set only for an object this call made.
    const int fd = shm_open(shared.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    std::unique_ptr<SharedMemory> m(new SharedMemory());
    // From here the destructor cleans up on each early return.
    m->fd_ = fd;
    m->owner_ = true;
    m->sharedName_ = shared;
    // Reserve the storage now: a sparse object on a full tmpfs would kill the writer with
    // SIGBUS when a page is first touched.
    const int rc = ftruncate(fd, off_t(size)) == 0 ? posix_fallocate(fd, 0, off_t(size)) : errno;
    if (rc != 0) {
        // posix_fallocate returns its error instead of setting errno, so rc carries either call's
        // code.
        errno = rc;
        return nullptr;  // the destructor removes the name again
    }
    *error = SharedMemoryError::Map;
    void* p = mmap(nullptr, size_t(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return nullptr;
    m->data_ = p;
    m->size_ = size;
    *error = SharedMemoryError::None;
    return m;
}

std::unique_ptr<SharedMemory> SharedMemory::OpenReadOnly(const char* name, uint64_t size, SharedMemoryError* error) {
    return Open(name, size, false, error);
}

std::unique_ptr<SharedMemory> SharedMemory::OpenReadWrite(const char* name, uint64_t size, SharedMemoryError* error) {
    return Open(name, size, true, error);
}

std::unique_ptr<SharedMemory> SharedMemory::Open(const char* name, uint64_t size, bool writable,
                                                 SharedMemoryError* error) {
    *error = SharedMemoryError::Object;
    const std::string shared = SharedObjectName(name);
    if (shared.empty()) {
        errno = EINVAL;
        return nullptr;
    }
    const int fd = shm_open(shared.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    std::unique_ptr<SharedMemory> m(new SharedMemory());
    m->fd_ = fd;
    m->sharedName_ = shared;
    *error = SharedMemoryError::Map;
    struct stat st;
    if (fstat(fd, &st) != 0) return nullptr;
    // Reading past the object's end would raise SIGBUS: refuse a size it cannot hold.
    if (size == 0 || uint64_t(st.st_size) < size) {
        errno = EINVAL;
        return nullptr;
    }
    // A size below the object's maps just its first bytes; the mapping's protection must agree
    // with the mode the descriptor was opened in.
    void* p = mmap(nullptr, size_t(size), writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return nullptr;
    m->data_ = p;
    m->size_ = size;
    *error = SharedMemoryError::None;
    return m;
}

// Existing mappings stay valid; only new opens by this name fail.
void SharedMemory::RemoveName() {
    if (!owner_) return;
    const int saved = errno;
    shm_unlink(sharedName_.c_str());
    // Keeps the destructor from unlinking again, which could remove a newer object of the same
    // name.
    owner_ = false;
    errno = saved;
}

SharedMemory::~SharedMemory() {
    const int saved = errno;  // callers report the error of a failed Create after this runs
    if (data_) munmap(data_, size_t(size_));
    if (fd_ >= 0) close(fd_);
    if (owner_) shm_unlink(sharedName_.c_str());
    errno = saved;
}

}  // namespace platform
