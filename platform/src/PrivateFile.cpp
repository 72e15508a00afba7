/*
 * Reads and writes files that belong to this user alone, and also handles private temporary
 * folders and the limit on open files. New content goes to a scratch file beside its target, is
 * synced, and only then gets the final name: by a link when the name must be new, by a rename when
 * it may be replaced. Appending first creates the file with its header if it is missing, then
 * checks what it opened. Most failures are explained through the `why` text.
 */
#include "platform/PrivateFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace platform {

namespace {

std::string ErrorOf(const char* what, int error) {
    char text[256];
    // A text too long for the buffer is cut, so a very long path can push out the system's reason.
    snprintf(text, sizeof text, "%s: %s", what, strerror(error));
    return text;
}

/// Makes every missing folder of `path` (not the last part), each only for this user.
bool MakeParentFolders(const std::string& path, std::string* why) {
    // Starting at 1 skips the root's slash. For "/a/b/c" it makes "/a" and "/a/b"; folders already
    // there keep their mode.
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        const std::string folder = path.substr(0, at);
        if (mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) continue;
        *why = ErrorOf(("cannot make the folder " + folder).c_str(), errno);
        return false;
    }
    return true;
}

bool WriteAll(int fd, const std::string& content) {
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        // A signal may interrupt the write before any byte is out; trying again is right, while
        // other errors end the loop with errno set for the caller.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

/// Writes `content` to a new file of this user's alone (mode 600) beside `path`, under a name of
/// its own (`*scratch`), and syncs it; on failure nothing of it is left.
bool WriteScratchBeside(const std::string& path, const std::string& content, std::string* scratch, std::string* why) {
    *scratch = path + ".XXXXXX";
    // mkostemp replaces the X's in the string itself, so `*scratch` then holds the real name. It
    // lies in the target's folder because link and rename cannot cross file systems.
    const int fd = mkostemp(scratch->data(), O_CLOEXEC);
    if (fd < 0) {
        *why = ErrorOf(("cannot make " + path).c_str(), errno);
        return false;
    }
    // The sync comes before the file gets its final name, so that a crash does not leave that name
    // on content that never reached the disk.
    const bool written = fchmod(fd, 0600) == 0 && WriteAll(fd, content) && fsync(fd) == 0;
    // Saved before close and unlink can change errno.
    const int writeError = errno;
    close(fd);
    if (!written) {
        unlink(scratch->c_str());
        *why = ErrorOf(("cannot write " + path).c_str(), writeError);
    }
    return written;
}

}  // namespace

std::string UserConfigDirectory() {
    const char* xdg = getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored in favour of HOME. With neither usable the result is
    // "", which callers must check for.
    if (xdg && xdg[0] == '/') return xdg;
    const char* home = getenv("HOME");
    if (home && home[0]) return std::string(home) + "/.config";
    return "";
}

PrivateFileState ReadPrivateFile(const std::string& path, size_t maxBytes, std::string* content, std::string* why) {
    content->clear();
    // O_NONBLOCK keeps the open from hanging on a pipe without a writer; such a file is then
    // turned down as not regular.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        *why = ErrorOf(path.c_str(), error);
        // ENOTDIR means that a part of the path is a file, so nothing can exist under this name
        // either.
        return error == ENOENT || error == ENOTDIR ? PrivateFileState::Missing : PrivateFileState::Failed;
    }
    // What was opened is checked, not the name: it cannot be swapped between the look and the read.
    struct stat info {};
    PrivateFileState state = PrivateFileState::Read;
    if (fstat(fd, &info) != 0) {
        *why = ErrorOf(path.c_str(), errno);
        state = PrivateFileState::Failed;
    } else if (!S_ISREG(info.st_mode)) {
        *why = path + " is not a regular file";
        state = PrivateFileState::Unsafe;
    } else if (info.st_uid != geteuid()) {
        *why = path + " belongs to another user";
        state = PrivateFileState::Unsafe;
    } else if (info.st_mode & 077) {
        char text[64];
        snprintf(text, sizeof text, " may be read or written by others (mode %03o, not 600)",
                 unsigned(info.st_mode & 0777));
        *why = path + text;
        state = PrivateFileState::Unsafe;
    } else if (uint64_t(info.st_size) > maxBytes) {
        *why = path + " is longer than such a file can be";
        state = PrivateFileState::Failed;
    } else {
        content->resize(size_t(info.st_size));
        size_t done = 0;
        while (done < content->size()) {
            const ssize_t n = read(fd, content->data() + done, content->size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += size_t(n);
        }
        // A file that became shorter after fstat ends the loop early; this cuts off the unread
        // rest.
        content->resize(done);
    }
    close(fd);
    if (state != PrivateFileState::Read) content->clear();
    return state;
}

bool CreatePrivateFile(const std::string& path, const std::string& content, bool* exists, std::string* why) {
    *exists = false;
    if (path.empty() || path.back() == '/') {
        *why = "no file name";
        return false;
    }
    if (!MakeParentFolders(path, why)) return false;
    // Written under a name of its own first, then linked to its name, which never replaces a
    // file another process made meanwhile.
    std::string scratch;
    if (!WriteScratchBeside(path, content, &scratch, why)) return false;
    // link fails with EEXIST when the name is taken, so the check and the creation are one step.
    bool made = link(scratch.c_str(), path.c_str()) == 0;
    int error = made ? 0 : errno;
    unlink(scratch.c_str());
    if (!made && error != EEXIST) {
        // A file system without links: made in place, still never over an existing file.
        const int direct = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (direct >= 0) {
            // Here the file has its final name while it is being written, so a failed write must
            // remove it again.
            made = WriteAll(direct, content) && fsync(direct) == 0;
            error = made ? 0 : errno;
            close(direct);
            if (!made) unlink(path.c_str());
        } else {
            error = errno;
        }
    }
    if (made) return true;
    *exists = error == EEXIST;
    *why = *exists ? path + " exists already" : ErrorOf(("cannot make " + path).c_str(), error);
    return false;
}

bool ReplacePrivateFile(const std::string& path, const std::string& content, std::string* why) {
    if (path.empty() || path.back() == '/') {
        *why = "no file name";
        return false;
    }
    // Only whether the file there may be replaced matters: with no room for its bytes, none of
    // them is read.
    std::string existing, readWhy;
    // With a limit of 0, a private file with content gives Failed and a missing one Missing; both
    // may go on. Only Unsafe stops the replacement, for example a folder or another user's file.
    if (ReadPrivateFile(path, 0, &existing, &readWhy) == PrivateFileState::Unsafe) {
        *why = readWhy;
        return false;
    }
    if (!MakeParentFolders(path, why)) return false;
    std::string scratch;
    if (!WriteScratchBeside(path, content, &scratch, why)) return false;
    // The rename swaps the file in one step: a reader opens either the old content or the new, not
    // a mixture.
    if (rename(scratch.c_str(), path.c_str()) != 0) {
        const int error = errno;
        unlink(scratch.c_str());
        *why = ErrorOf(("cannot write " + path).c_str(), error);
        return false;
    }
    return true;
}

bool AppendPrivateFile(const std::string& path, const std::string& header, const std::string& text, std::string* why) {
    bool exists = false;
    // An existing file is no failure here, and the header is then not written a second time.
    if (!CreatePrivateFile(path, header, &exists, why) && !exists) return false;
    // O_APPEND puts each write at the current end, even with several writers; O_NOFOLLOW refuses a
    // symbolic link as the last part of the path.
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0) {
        *why = ErrorOf(path.c_str(), errno);
        return false;
    }
    struct stat info {};
    bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() && !(info.st_mode & 077);
    if (!ok) {
        *why = path + " is not a file of this user's alone (mode 600)";
    } else if (!WriteAll(fd, text)) {
        *why = ErrorOf(("cannot write " + path).c_str(), errno);
        ok = false;
    }
    close(fd);
    return ok;
}

// Two stamps differ when the file was replaced, resized or changed. The change time also moves
// when only the mode changes. A path that cannot be looked up gives the default stamp.
SFileStamp FileStampOf(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return {};
    return {uint64_t(info.st_dev), uint64_t(info.st_ino), uint64_t(info.st_size),
            uint64_t(info.st_ctim.tv_sec) * 1000000000ull + uint64_t(info.st_ctim.tv_nsec)};
}

std::string MakePrivateTempDirectory(const char* prefix, std::string* why) {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp makes the folder with mode 700 and writes the chosen name into `pattern`, which is
    // why that is returned.
    if (!mkdtemp(pattern.data())) {
        *why = ErrorOf(("cannot make a folder like " + pattern).c_str(), errno);
        return "";
    }
    return pattern;
}

// Removes the files directly inside and then the folder. A subfolder is not entered; it makes the
// final rmdir fail, and the folder stays.
void RemovePrivateTempDirectory(const std::string& path) {
    if (path.empty()) return;
    if (DIR* dir = opendir(path.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
            unlink((path + "/" + entry->d_name).c_str());
        }
        closedir(dir);
    }
    rmdir(path.c_str());
}

uint64_t RaiseOpenFileLimit() {
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    // The soft limit may go up to the hard one without privileges: 1024 of 4096 becomes 4096.
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // "Unlimited" is not a descriptor count the kernel takes: its own ceiling is.
        if (raised.rlim_cur == RLIM_INFINITY) {
            raised.rlim_cur = 1048576;
            if (FILE* f = fopen("/proc/sys/fs/nr_open", "r")) {
                unsigned long long most = 0;
                if (fscanf(f, "%llu", &most) == 1 && most > 0) raised.rlim_cur = rlim_t(most);
                fclose(f);
            }
        }
        // If the kernel refuses, `limit` keeps the old values, so the result is the limit really
        // in force.
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return uint64_t(limit.rlim_cur);
}

uint64_t OpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    return uint64_t(limit.rlim_cur);
}

}  // namespace platform
