// Files and folders of the user alone (the request/reply secret), and the descriptor limit.
#include "platform/PrivateFile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::PrivateFileState;

/// A scratch folder of the test's own, removed with everything in it.
struct SScratch {
    // Being an object, the folder is removed even when a failed ASSERT leaves the test early.
    std::string dir;
    SScratch() {
        std::string why;
        dir = platform::MakePrivateTempDirectory("brenmoor-private-test", &why);
        // EXPECT and not ASSERT: a fatal assertion returns from its function with a value, which a
        // constructor cannot do.
        EXPECT_FALSE(dir.empty()) << why;
    }
    ~SScratch() { std::system(("rm -rf '" + dir + "'").c_str()); }
};

// The permission bits without the file type. A path that cannot be examined gives 07777, which
// matches none of the modes expected of existing files here, so it also serves as the sign that
// something is gone.
unsigned ModeOf(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return 07777;
    return unsigned(info.st_mode & 07777);
}

TEST(PrivateFile, IsMadeForTheUserAloneWithItsFoldersAndNeverReplaced) {
    SScratch scratch;
    const std::string path = scratch.dir + "/config/brenmoor/secret";
    const mode_t before = umask(0);  // even a permissive umask gives nobody else a right
    // Starts as true so that the false expected below must come from the call itself.
    bool exists = true;
    std::string why;
    const bool made = platform::CreatePrivateFile(path, "first\n", &exists, &why);
    // The umask belongs to the whole process, so it is restored before the first ASSERT can leave
    // the test.
    umask(before);
    ASSERT_TRUE(made) << why;
    EXPECT_FALSE(exists);
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_EQ(ModeOf(scratch.dir + "/config"), 0700u);
    EXPECT_EQ(ModeOf(scratch.dir + "/config/brenmoor"), 0700u);

    std::string content;
    EXPECT_EQ(platform::ReadPrivateFile(path, 4096, &content, &why), PrivateFileState::Read) << why;
    EXPECT_EQ(content, "first\n");

    // A second one under the same name is refused and the first stays.
    EXPECT_FALSE(platform::CreatePrivateFile(path, "second\n", &exists, &why));
    EXPECT_TRUE(exists);
    EXPECT_EQ(platform::ReadPrivateFile(path, 4096, &content, &why), PrivateFileState::Read);
    EXPECT_EQ(content, "first\n");
    // Nothing of the attempt is left beside it.
    EXPECT_EQ(std::system(("test $(ls -A '" + scratch.dir + "/config/brenmoor' | wc -l) -eq 1").c_str()), 0);
}

// Eight threads race for one name, each with 1000 copies of its own letter. One must win and seven
// must be told that the file exists; a maker failing for another reason is counted in neither
// number and so breaks the totals. If two texts were mixed or one cut short, the size or the
// comparison with the first letter would show it.
TEST(PrivateFile, ManyMakersAtOnceLeaveOneFileWhole) {
    SScratch scratch;
    const std::string path = scratch.dir + "/secret";
    std::atomic<int> made{0}, refused{0};
    std::vector<std::thread> makers;
    for (int i = 0; i < 8; ++i)
        makers.emplace_back([&, i] {
            bool exists = false;
            std::string why;
            const std::string text(1000, char('a' + i));
            if (platform::CreatePrivateFile(path, text, &exists, &why)) {
                ++made;
            } else if (exists) {
                ++refused;
            }
        });
    for (std::thread& t : makers) t.join();
    EXPECT_EQ(made.load(), 1);
    EXPECT_EQ(refused.load(), 7);
    std::string content, why;
    ASSERT_EQ(platform::ReadPrivateFile(path, 4096, &content, &why), PrivateFileState::Read);
    ASSERT_EQ(content.size(), 1000u);
    EXPECT_EQ(content, std::string(1000, content[0]));
}

TEST(PrivateFile, WhatIsNotPrivateIsNotRead) {
    SScratch scratch;
    const std::string path = scratch.dir + "/secret";
    std::string content, why;
    EXPECT_EQ(platform::ReadPrivateFile(path, 4096, &content, &why), PrivateFileState::Missing);
    EXPECT_NE(why.find(path), std::string::npos) << why;
    // A missing parent folder counts as Missing too, not as Failed.
    EXPECT_EQ(platform::ReadPrivateFile(scratch.dir + "/nowhere/secret", 4096, &content, &why), PrivateFileState::Missing);

    // Six bytes without a newline, which is why the limit of 3 further down is too small for it.
    std::ofstream(path) << "secret";
    const struct {
        mode_t mode;
        const char* says;
    } cases[] = {{0644, "mode 644"}, {0640, "mode 640"}, {0606, "mode 606"}, {0620, "mode 620"}};
    // One right for the group or for others is enough to refuse the file: 0640 lets the group read
    // and 0620 lets it write. The reason must quote the mode in octal, and nothing of the content
    // may reach the caller.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        EXPECT_EQ(platform::ReadPrivateFile(path, 4096, &content, &why), PrivateFileState::Unsafe);
        EXPECT_NE(why.find(c.says), std::string::npos) << why;
        EXPECT_TRUE(content.empty());
    }
    // The owner's right to read suffices; a file its owner cannot write is still private.
    ASSERT_EQ(chmod(path.c_str(), 0400), 0);
    EXPECT_EQ(platform::ReadPrivateFile(path, 4096, &content, &why), PrivateFileState::Read);
    EXPECT_EQ(content, "secret");
    // Longer than such a file can be: not read.
    EXPECT_EQ(platform::ReadPrivateFile(path, 3, &content, &why), PrivateFileState::Failed);
    // A folder is no file.
    EXPECT_EQ(platform::ReadPrivateFile(scratch.dir, 4096, &content, &why), PrivateFileState::Unsafe);
    // Another user's file (when the test can make one: it runs as root on the build machines).
    if (geteuid() == 0) {
        // With mode 0600 the permissions are in order, so the owner is the one thing left to
        // object to.
        ASSERT_EQ(chmod(path.c_str(), 0600), 0);
        ASSERT_EQ(chown(path.c_str(), 12345, 12345), 0);
        EXPECT_EQ(platform::ReadPrivateFile(path, 4096, &content, &why), PrivateFileState::Unsafe);
        EXPECT_NE(why.find("belongs to another user"), std::string::npos) << why;
    }
}

TEST(PrivateFile, OnlyAFileOfTheUserAloneIsReplaced) {
    SScratch scratch;
    const std::string path = scratch.dir + "/keys";
    std::string content, why;
    // None there yet, then one of the user's alone however long it is (this one 2 GiB, sparse).
    ASSERT_TRUE(platform::ReplacePrivateFile(path, "first\n", &why)) << why;
    EXPECT_EQ(ModeOf(path), 0600u);
    // Extends the file to 2147483648 bytes, one more than a signed 32-bit number holds, without
    // using disk space for the hole. The length of the old file must not matter for a replacement,
    // and none of it may remain behind the new text.
    ASSERT_EQ(truncate(path.c_str(), off_t(2) << 30), 0);
    ASSERT_TRUE(platform::ReplacePrivateFile(path, "second\n", &why)) << why;
    ASSERT_EQ(platform::ReadPrivateFile(path, 4096, &content, &why), PrivateFileState::Read);
    EXPECT_EQ(content, "second\n");

    // One that others may read is left as it is, and the reason names it.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    // Emptied so that the reason checked below can only come from this call.
    why.clear();
    EXPECT_FALSE(platform::ReplacePrivateFile(path, "third\n", &why));
    EXPECT_NE(why.find(path + " may be read or written by others (mode 644"), std::string::npos) << why;
    // Read with a plain stream, because ReadPrivateFile would refuse the file at mode 644.
    std::ifstream in(path);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "second\n");
    // A folder or a pipe in its place is no file to replace.
    EXPECT_FALSE(platform::ReplacePrivateFile(scratch.dir, "x", &why));
    const std::string pipe = scratch.dir + "/pipe";
    // The pipe has the mode of a private file, so its type alone must lead to the refusal. Nobody
    // holds its other end, so an ordinary blocking open for reading or writing would hang the test
    // here.
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_FALSE(platform::ReplacePrivateFile(pipe, "x", &why));
    EXPECT_NE(why.find("is not a regular file"), std::string::npos) << why;
}

TEST(PrivateFile, TheConfigurationFolderFollowsXdgThenHome) {
    const char* savedXdg = getenv("XDG_CONFIG_HOME");
    const char* savedHome = getenv("HOME");
    // Copied before the first setenv, since changing the environment may invalidate what getenv
    // returned. Afterwards the two pointers only tell whether a variable was set at all, so that
    // an unset one is not restored as empty.
    const std::string xdg = savedXdg ? savedXdg : "", home = savedHome ? savedHome : "";
    setenv("XDG_CONFIG_HOME", "/somewhere/config", 1);
    EXPECT_EQ(platform::UserConfigDirectory(), "/somewhere/config");
    setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: not taken
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(platform::UserConfigDirectory(), "/home/someone/.config");
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("HOME");
    EXPECT_EQ(platform::UserConfigDirectory(), "");
    if (savedXdg) setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
    if (savedHome) setenv("HOME", home.c_str(), 1);
}

TEST(PrivateFile, ScratchFoldersAreTheUsersAlone) {
    std::string why;
    const std::string dir = platform::MakePrivateTempDirectory("brenmoor-scratch-test", &why);
    ASSERT_FALSE(dir.empty()) << why;
    EXPECT_EQ(ModeOf(dir), 0700u);
    std::ofstream(dir + "/a") << "x";
    std::ofstream(dir + "/b") << "y";
    // The folder still holds two files, so removing it has to empty it first.
    platform::RemovePrivateTempDirectory(dir);
    EXPECT_EQ(ModeOf(dir), 07777u);  // gone
}

TEST(OpenFileLimit, TheSoftLimitIsRaisedToTheHardOne) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max < 512) GTEST_SKIP() << "the hard limit leaves no room to lower the soft one";
    rlimit lowered = saved;
    // Only the soft limit is lowered: a process without privileges could not raise the hard one
    // again. The hard limit is at least 512 here, so raising from 256 makes a visible difference.
    lowered.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    EXPECT_EQ(platform::OpenFileLimit(), 256u);
    const uint64_t raised = platform::RaiseOpenFileLimit();
    // With an unlimited hard limit there is no exact number to expect, so raised is compared with
    // itself and the check against 256 decides.
    EXPECT_EQ(raised, saved.rlim_max == RLIM_INFINITY ? raised : uint64_t(saved.rlim_max));
    EXPECT_GT(raised, 256u);
    EXPECT_EQ(platform::OpenFileLimit(), raised);
    EXPECT_EQ(platform::RaiseOpenFileLimit(), raised);  // once raised, it stays
    // The limit holds for the whole process, so later tests would otherwise run with the raised
    // one.
    setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
