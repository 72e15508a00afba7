/*
 * Exercises the runtime's small services: two sorts that work through callbacks, GUIDs, the
 * built-in colour table, files below a home directory, and the progress line. The sort tests pass
 * their bookkeeping as an untyped context pointer, which comes back to the callbacks that need it.
 * The home directory tests change a process-wide path, so each sets its own path before it checks
 * anything. The progress tests divert the log console into a local string and detach it again
 * before they inspect the text.
 */
#include "runtime/ColorManager.h"
#include "runtime/Guid.h"
#include "runtime/HomeFile.h"
#include "runtime/ProgressLine.h"
#include "runtime/SortWithSwap.h"
#include "varnel/VarnelLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

// The payload is the record's starting index, so records with equal keys can still be told apart
// after the sort.
struct Record {
    u32 key;
    u32 payload;
};

// Context for KeepParallel. The array is borrowed and needs one element per record, because the
// callback indexes it without a bounds check.
struct SortState {
    std::vector<u64>* parallel;
    u64 exchanges = 0;
};

// Compares instead of subtracting because the keys are unsigned: 0 minus 4294967295 would wrap to
// 1 and put the smaller key last. The payload takes no part, so equal keys tie.
int CompareRecords(const void* a, const void* b, void*) {
    u32 x = static_cast<const Record*>(a)->key, y = static_cast<const Record*>(b)->key;
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Here a and b are element indexes, not pointers or byte offsets. The sort moves the records
// itself; this callback only repeats the exchange on the second array.
void KeepParallel(u64 a, u64 b, void* context) {
    auto* state = static_cast<SortState*>(context);
    std::swap((*state->parallel)[a], (*state->parallel)[b]);
    ++state->exchanges;
}

// A shape that matches none of the names leaves every key 0. The caller's generator is drawn on
// only for "random" and "fewkeys", so a fixed seed and a fixed order of calls give the same inputs
// on every run.
std::vector<Record> MakeRecords(const std::string& shape, u64 n, std::mt19937& rng) {
    std::vector<Record> r(n);
    for (u64 i = 0; i < n; ++i) {
        u32 key = 0;
        if (shape == "random") key = rng();
        if (shape == "sorted") key = u32(i);
        if (shape == "reversed") key = u32(n - i);
        if (shape == "fewkeys") key = rng() % 5;
        if (shape == "equal") key = 7;
        // Rises to the middle and falls again: n = 10 gives 0 1 2 3 4 5 4 3 2 1.
        if (shape == "organ") key = u32(i < n / 2 ? i : n - i);
        r[i] = Record{key, u32(i)};
    }
    return r;
}

TEST(SortWithSwap, MatchesStdSortAndKeepsParallelArrayInStep) {
    std::mt19937 rng(12345);
    for (const char* shape : {"random", "sorted", "reversed", "fewkeys", "equal", "organ"}) {
        // The sizes 0 and 1 leave nothing to exchange, and for 0 the pointer handed to the sort
        // may be null.
        for (u64 n : {u64(0), u64(1), u64(2), u64(3), u64(10), u64(1000), u64(100003)}) {
            auto records = MakeRecords(shape, n, rng);
            std::vector<u64> parallel(n);
            // The factor is larger than any payload (at most 100002), so each key and payload pair
            // has its own value: key 2 with payload 5 gives 2000011. An exchange missed or
            // reported with wrong indexes therefore shows even among equal keys.
            for (u64 i = 0; i < n; ++i) parallel[i] = u64(records[i].key) * 1000003u + records[i].payload;
            std::vector<u32> expected(n);
            for (u64 i = 0; i < n; ++i) expected[i] = records[i].key;
            std::sort(expected.begin(), expected.end());

            SortState state{&parallel};
            SortWithSwap(records.data(), n, sizeof(Record), CompareRecords, KeepParallel, &state);
            for (u64 i = 0; i < n; ++i) {
                ASSERT_EQ(records[i].key, expected[i]) << shape << " n=" << n << " i=" << i;
                // The parallel array saw exactly the exchanges the sort made.
                ASSERT_EQ(parallel[i], u64(records[i].key) * 1000003u + records[i].payload) << shape << " " << n;
            }
        }
    }
}

TEST(SortWithSwap, AllEqualKeysNeedNoExchange) {
    std::vector<Record> records(1000, Record{42, 0});
    // Sized like the records although no exchange is expected, so that an unexpected one is
    // counted rather than written out of bounds.
    std::vector<u64> parallel(records.size());
    SortState state{&parallel};
    SortWithSwap(records.data(), records.size(), sizeof(Record), CompareRecords, KeepParallel, &state);
    EXPECT_EQ(state.exchanges, 0u);
}

// The context is a bare counter here, so both sorts in the test below must be given a u64.
int CompareWords(const void* a, const void* b, void* context) {
    ++*static_cast<u64*>(context);
    u32 x = *static_cast<const u32*>(a), y = *static_cast<const u32*>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}
void SwapWords(void* a, void* b, void*) { std::swap(*static_cast<u32*>(a), *static_cast<u32*>(b)); }
void NoSwap(void*, void*, void*) {}

TEST(SortWithSwap32, SwapCallbackDoesTheMoving) {
    std::mt19937 rng(7);
    std::vector<u32> words(5000);
    // 5000 words with only 1000 possible values guarantee duplicates.
    for (auto& w : words) w = rng() % 1000;
    std::vector<u32> original = words;

    u64 compares = 0;
    SortWithSwap32(words.data(), words.size(), CompareWords, NoSwap, &compares);
    EXPECT_EQ(words, original);  // nothing moves without the callback
    EXPECT_GT(compares, 0u);

    // The first call left the words unsorted, so this one starts from the same input and differs
    // only in the swap callback.
    SortWithSwap32(words.data(), words.size(), CompareWords, SwapWords, &compares);
    std::sort(original.begin(), original.end());
    EXPECT_EQ(words, original);
}

TEST(Guid, EqualsRandomAndPrint) {
    u8 a[16], b[16];
    NewRandomGuid(a);
    memcpy(b, a, 16);
    EXPECT_TRUE(GuidEquals(a, b));
    // Flips one bit in the last byte, restores it, then flips one in the first byte, so each
    // comparison sees a single difference at one end of the 16 bytes.
    b[15] ^= 1;
    EXPECT_FALSE(GuidEquals(a, b));
    b[15] ^= 1;
    b[0] ^= 0x80;
    EXPECT_FALSE(GuidEquals(a, b));
    u8 c[16];
    NewRandomGuid(c);
    EXPECT_FALSE(GuidEquals(a, c));

    ::testing::internal::CaptureStdout();
    PrintGuid(BuiltinColorTable[0].id);
    fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "e822d69f-d944-4404-a213-51f6ccfa741c\n");
}

TEST(ColorManager, DefaultsAndLookup) {
    ColorManager colors;
    // Compares addresses: a lookup in an empty manager gives ZeroColor itself, not null.
    EXPECT_EQ(colors.GetColor(BuiltinColorTable[0].id), ZeroColor);
    colors.LoadDefaults();
    ASSERT_EQ(colors.count, 3u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(colors.entries) % 16, 0u);
    const float* graph = colors.GetColor(BuiltinColorTable[2].id);
    EXPECT_FLOAT_EQ(graph[0], 0.1175f);
    EXPECT_FLOAT_EQ(graph[3], 1.0f);
    EXPECT_FLOAT_EQ(colors.GetColor(BuiltinColorTable[1].id)[1], 0.2f);
    EXPECT_STREQ(colors.entries[2].name, "Background Color (Graph Controls)");
    // The remaining fifteen bytes are zero. An id that is not in the table still yields four
    // readable floats.
    u8 unknown[16] = {1};
    const float* zero = colors.GetColor(unknown);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(zero[i], 0.0f);
    colors.LoadDefaults();  // reloading replaces, no growth
    EXPECT_EQ(colors.count, 3u);
}

TEST(HomeFile, OpensRelativeToHomeOrCurrentDirectory) {
    namespace fs = std::filesystem;
    // The process id keeps test processes that run at the same time out of each other's directory.
    fs::path dir = fs::temp_directory_path() / ("brenmoor-home-" + std::to_string(getpid()));
    fs::create_directories(dir);
    {
        FILE* f = fopen((dir / "lh.pial.bin").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fputs("home", f);
        fclose(f);
    }
    SHomeDirectory home{};
    ASSERT_EQ(SetHomeDirectory(&home, dir.c_str()), &home);
    EXPECT_EQ(home.enabled, 1);
    EXPECT_STREQ(HomeDirectoryPath(), dir.c_str());
    FILE* f = OpenHomeFile(&home, "lh.pial.bin", "rb");
    ASSERT_NE(f, nullptr);
    // Zeroed and longer than the four bytes read, so the text is terminated for the string
    // comparison.
    char text[8] = {};
    EXPECT_EQ(fread(text, 1, 4, f), 4u);
    EXPECT_STREQ(text, "home");
    fclose(f);
    EXPECT_EQ(OpenHomeFile(&home, "missing.bin", "rb"), nullptr);

    // Without a home directory the name opens in the current directory.
    SetHomeDirectory(&home, nullptr);
    EXPECT_EQ(home.enabled, 0);
    auto cwd = fs::current_path();
    fs::current_path(dir);
    f = OpenHomeFile(&home, "lh.pial.bin", "rb");
    // A failure here must not leave the test early: the current directory belongs to the whole
    // process and has to be restored before the temporary one is removed.
    EXPECT_NE(f, nullptr);
    if (f) fclose(f);
    fs::current_path(cwd);
    fs::remove_all(dir);
}

TEST(HomeFile, TooLongPathsAreRefused) {
    SHomeDirectory home{};
    SetHomeDirectory(&home, "/tmp");
    // 259 characters is the longest path accepted, so 260 is the first length refused.
    std::string tooLong(260, 'a');
    EXPECT_EQ(SetHomeDirectory(&home, tooLong.c_str()), nullptr);
    EXPECT_STREQ(home.path, "/tmp");  // unchanged
    std::string fits(259, 'b');
    EXPECT_EQ(SetHomeDirectory(&home, fits.c_str()), &home);

    // A joined path beyond the limit is refused rather than cut.
    std::string longName(300, 'n');
    // Cleared first so that an error left by an earlier call cannot satisfy the check below.
    errno = 0;
    EXPECT_EQ(OpenHomeFile(&home, longName.c_str(), "rb"), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(HomeFile, CurrentHomeDirectoryIsTheLastPathSet) {
    // Up to the longest path that fits.
    for (const std::string& path : {std::string("/tmp"), std::string(259, 'c')}) {
        SHomeDirectory set{};
        ASSERT_EQ(SetHomeDirectory(&set, path.c_str()), &set);
        SHomeDirectory current;
        // Filled with a nonzero pattern so that a field left unwritten, or a path without its
        // terminator, shows up in the checks.
        memset(&current, 0x5a, sizeof current);
        CurrentHomeDirectory(&current);
        EXPECT_EQ(current.enabled, 1);
        EXPECT_STREQ(current.path, path.c_str());
        EXPECT_STREQ(HomeDirectoryPath(), path.c_str());  // left as it was
    }
    // Disabling one directory record leaves the process-wide path, and so the current one, alone.
    SHomeDirectory other{};
    SetHomeDirectory(&other, "/var");
    SetHomeDirectory(&other, nullptr);
    SHomeDirectory current{};
    CurrentHomeDirectory(&current);
    EXPECT_EQ(current.enabled, 1);
    EXPECT_STREQ(current.path, "/var");
}

TEST(ProgressLine, WhereTheLogIsNoTerminalAWholeLineAtEachTenthAndNeverPastTheTotal) {
    std::string log;
    // The string travels as the sink's context and is written on every log call, so the sink has
    // to be detached before the string goes out of scope.
    SetLogConsoleSink([](void* out, const char* text, size_t n) { static_cast<std::string*>(out)->append(text, n); }, &log);
    CProgressLine line("tracts", 131072);
    // Reports come at any rate, the same count many times, and the last ones overshoot.
    for (u64 done = 0; done <= 131088; done += 16) {
        line.Report(done);
        line.Report(done);
    }
    line.Report(131088);
    line.End();
    SetLogConsoleSink(nullptr, nullptr);
    EXPECT_EQ(log.find('\r'), std::string::npos) << log;
    std::vector<std::string> lines;
    for (size_t at = 0; at < log.size();) {
        const size_t end = log.find('\n', at);
        // Keeps what follows the log prefix, which ends in "] "; the 2 skips those characters and
        // is taken off the length again.
        lines.push_back(log.substr(log.find("] ", at) + 2, end - log.find("] ", at) - 2));
        at = end + 1;
    }
    ASSERT_EQ(lines.size(), 11u) << log;
    for (u32 k = 1; k <= 10; ++k) {
        const u64 first = (131072 * k + 9) / 10;  // the first report at or past the tenth
        // Reports come in steps of 16, so the tenth is rounded up to the next multiple: for k = 1,
        // 13107.2 becomes 13108 and then 13120, shown as 10.0 %.
        const u64 shown = (first + 15) / 16 * 16;
        char expected[96];
        snprintf(expected, sizeof expected, "Completed %d of 131072 tracts (%.1f %%)", int(shown),
                 100.0 * double(shown) / 131072.0);
        EXPECT_EQ(lines[k - 1], expected) << k;
    }
    EXPECT_EQ(lines[9], "Completed 131072 of 131072 tracts (100.0 %)");
    EXPECT_EQ(lines[10], "");  // the phase's end
}

TEST(ProgressLine, ANothingToDoPhaseSaysItIsDoneOnce) {
    std::string log;
    SetLogConsoleSink([](void* out, const char* text, size_t n) { static_cast<std::string*>(out)->append(text, n); }, &log);
    CProgressLine line("neurons", 0);
    line.Report(0);
    // With a total of 0 the first report already completes the phase; this one lies past the total
    // and must add no second line.
    line.Report(3);
    SetLogConsoleSink(nullptr, nullptr);
    EXPECT_NE(log.find("] Completed 0 of 0 neurons (100.0 %)\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Completed", log.find("Completed") + 1), std::string::npos) << log;
}

}  // namespace
