#pragma once
// Small process helpers for code built with the retina library.
#include <string>
#include <vector>

/// The process's working directory ("" when it cannot be had).
std::string currentDirectory();

/// A list of strings as the argument count and vector a command-line parser expects.
class ArgumentArray {
public:
    explicit ArgumentArray(const std::vector<std::string>& strings) { Build(strings); }
    ~ArgumentArray() { Free(); }
    ArgumentArray(const ArgumentArray&) = delete;
    ArgumentArray& operator=(const ArgumentArray&) = delete;
    ArgumentArray& operator=(const std::vector<std::string>& strings) {
        Free();
        Build(strings);
        return *this;
    }

    int argc = 0;
    char** argv = nullptr;  ///< argc pointers to copies of the strings

private:
    void Build(const std::vector<std::string>& strings);
    void Free();
};
