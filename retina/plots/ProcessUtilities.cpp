#include "ProcessUtilities.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

std::string currentDirectory() {
    // Asked of the system directly: a helper file in the working directory could clobber a file
    // of the user's, race with another process, or fail in a read-only directory.
    std::string buffer(256, '\0');
    for (;;) {
        if (getcwd(buffer.data(), buffer.size())) return std::string(buffer.c_str());
        if (errno != ERANGE || buffer.size() > (1u << 20)) return "";
        buffer.resize(buffer.size() * 2);
    }
}

void ArgumentArray::Build(const std::vector<std::string>& strings) {
    argc = int(strings.size());
    argv = new char*[strings.size() + 1];
    for (size_t i = 0; i < strings.size(); ++i) {
        argv[i] = new char[strings[i].size() + 1];
        std::memcpy(argv[i], strings[i].c_str(), strings[i].size() + 1);
    }
    argv[strings.size()] = nullptr;
}

void ArgumentArray::Free() {
    for (int i = 0; i < argc; ++i) delete[] argv[i];
    delete[] argv;
    argv = nullptr;
    argc = 0;
}
