// The shared library as a program loads it: the tracker's entry points are exported, and the tract
// analysis toolkit is inside the same build (unexported, as every part that no entry reaches), where
// it works on the tracts that the exported entry hands out.
#include "TestFiles.h"
#include "include/BrenmoorTracto.h"

#include <gtest/gtest.h>

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

namespace {

/// The address in the loaded library of the function whose demangled name starts with `prefix`,
/// taken from the file's full symbol table (unexported functions are not in the dynamic one); null
/// when there is none. `mangled` receives its symbol name.
void* FindLibraryFunction(void* handle, const std::string& path, const std::string& prefix, std::string& mangled) {
    const Bytes file = ReadBytes(path);
    Elf64_Ehdr eh;
    if (file.size() < sizeof eh) return nullptr;
    memcpy(&eh, file.data(), sizeof eh);
    if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shoff + u64(eh.e_shnum) * sizeof(Elf64_Shdr) > file.size())
        return nullptr;
    const auto section = [&](size_t i) {
        Elf64_Shdr sh;
        memcpy(&sh, file.data() + eh.e_shoff + i * sizeof sh, sizeof sh);
        return sh;
    };
    for (size_t s = 0; s < eh.e_shnum; ++s) {
        const Elf64_Shdr table = section(s);
        if (table.sh_type != SHT_SYMTAB || table.sh_link >= eh.e_shnum) continue;
        const Elf64_Shdr names = section(table.sh_link);
        if (table.sh_offset + table.sh_size > file.size() || names.sh_offset + names.sh_size > file.size()) continue;
        for (u64 k = 0; k < table.sh_size / sizeof(Elf64_Sym); ++k) {
            Elf64_Sym sym;
            memcpy(&sym, file.data() + table.sh_offset + k * sizeof sym, sizeof sym);
            if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_shndx == SHN_UNDEF || sym.st_name >= names.sh_size)
                continue;
            const char* name = reinterpret_cast<const char*>(file.data() + names.sh_offset + sym.st_name);
            int status = 0;
            char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
            const bool match = status == 0 && std::string(readable).rfind(prefix, 0) == 0;
            free(readable);
            if (!match) continue;
            link_map* map = nullptr;
            if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map) return nullptr;
            mangled = name;
            return reinterpret_cast<void*>(map->l_addr + sym.st_value);
        }
    }
    return nullptr;
}

using CountTractLengthsFunction = void (*)(const TractList& tracts, std::vector<int32_t>& histogram);

TEST(SharedLibrary, HoldsTheToolkitBesideTheTracker) {
    void* handle = dlopen(TRACTO_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    const auto track = reinterpret_cast<TrackFibersFunction>(dlsym(handle, "TrackFibers"));
    const auto destroy = reinterpret_cast<DestroyTrackingContextFunction>(dlsym(handle, "destroy_tracking_context"));
    ASSERT_NE(track, nullptr);
    ASSERT_NE(destroy, nullptr);

    std::string mangled;
    const auto count = reinterpret_cast<CountTractLengthsFunction>(
        FindLibraryFunction(handle, TRACTO_LIBRARY, "tractkit::CountTractLengths(", mangled));
    ASSERT_NE(count, nullptr) << "the toolkit is not part of " << TRACTO_LIBRARY;
    EXPECT_EQ(dlsym(handle, mangled.c_str()), nullptr);  // inside, not exported

    // Lengths of tracts made here: 2, 3 and 250 points go to bins 1, 2 and the last.
    std::vector<int32_t> histogram(200, 0);
    count(TractList{std::vector<float>(6), std::vector<float>(9), std::vector<float>(750), {}}, histogram);
    EXPECT_EQ(histogram[1], 1);
    EXPECT_EQ(histogram[2], 1);
    EXPECT_EQ(histogram[199], 1);
    EXPECT_EQ(std::accumulate(histogram.begin(), histogram.end(), 0), 3);

    // The tracts of the exported entry, counted by the toolkit of the same build.
    std::vector<std::string> words = {"trk", "--source=" + DataPath("tube.fib.gz"), "--fiber_count=20",
                                      "--step_size=-0.5", "--min_length=4", "--thread_count=2"};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    TrackingContext* context = nullptr;
    TractList* tracts = nullptr;
    testing::internal::CaptureStdout();
    const int result = track(nullptr, nullptr, &context, nullptr, &tracts, int(argv.size()), argv.data());
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(result, 1);
    ASSERT_NE(tracts, nullptr);
    ASSERT_FALSE(tracts->empty());
    std::vector<int32_t> lengths(200, 0), expected(200, 0);
    count(*tracts, lengths);
    for (const std::vector<float>& t : *tracts) ++expected[std::min<size_t>(t.size() / 3 - 1, 199)];
    EXPECT_EQ(lengths, expected);
    destroy(context);
    dlclose(handle);
}

}  // namespace
