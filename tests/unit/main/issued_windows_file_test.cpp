// The newest windows issued, kept across restarts: what goes in comes back,
// damage is an error instead of a partial list, and the folder must be private.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "main/issued_windows_file.hpp"
#include "wicketry_test/temp_dir.hpp"

namespace wicketry {
namespace {

namespace fs = std::filesystem;

class IssuedWindowsFile : public ::testing::Test {
protected:
    // A fatal failure in SetUp skips the test body, so no test goes on with an empty root, where
    // state_ would be a plain "state" in the working directory.
    void SetUp() override { ASSERT_FALSE(root_.path().empty()); }

    test_support::TempDir root_;
    // Declared after root_, whose path its initializer reads. Nothing has created the folder yet:
    // a test does so itself or leaves it to the first save.
    std::string state_ = (root_.path() / "state").string();
};

const KeptWindows kept = {{{22, 1'700'000'010}, {443, 1'700'000'000}, {65535, 0}}, 1'700'000'025};

TEST_F(IssuedWindowsFile, WhatIsKeptComesBackInAPrivateFileAndNoTemporaryIsLeft) {
    // Nothing has been saved and the folder does not exist: that is an empty list, not an error.
    EXPECT_EQ(load_issued_windows(state_), KeptWindows{});
    ASSERT_TRUE(save_issued_windows(state_, {{{22, 1}}, 2}).has_value());
    ASSERT_TRUE(save_issued_windows(state_, kept).has_value());
    EXPECT_EQ(load_issued_windows(state_), kept);
    const auto path = issued_windows_path(state_);
    ASSERT_TRUE(path.has_value());
    struct stat status {};
    ASSERT_EQ(::stat(path->c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(state_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    // One entry in the folder means that the two saves left nothing beside the file itself.
    EXPECT_EQ(std::distance(fs::directory_iterator(state_), fs::directory_iterator()), 1);
}

TEST_F(IssuedWindowsFile, DamageIsAnErrorNotAPartialList) {
    const std::string good = format_issued_windows(kept);
    const std::string head = "wicketry-nftables issued windows 1\n";
    const std::pair<std::string, std::string> cases[] = {
        {"", "unknown format"},
        {"wicketry-nftables spent codes 1\nend 0\n", "unknown format"},
        {good.substr(0, good.size() - 1), "line 6 is cut short"},
        {good.substr(0, good.rfind("end")), "the file is cut short"},
        {head + "end 0\n", "line 2 is malformed"},                       // no clock
        {head + "clock 5\n22 1\n22 2\nend 2\n", "line 4 is malformed"},  // one port twice
        {head + "clock 5\n70000 1\nend 1\n", "line 3 is malformed"},
        {head + "clock 5\n22 -1\nend 1\n", "line 3 is malformed"},
        {head + "clock 5\n22 1\nend 2\n", "line 4: the count does not match"},
        {good + "22 1\n", "line 6: the count does not match"},
    };
    fs::create_directory(state_);
    const auto path = issued_windows_path(state_).value();
    for (const auto& [text, problem] : cases) {
        std::ofstream(path, std::ios::trunc) << text;
        // Loading puts the path before the parser's message, and neither hands back the entries
        // read before the damage.
        EXPECT_EQ(load_issued_windows(state_), std::unexpected("'" + path + "': " + problem)) << text;
        EXPECT_EQ(parse_issued_windows(text), std::unexpected(problem)) << text;
    }
}

TEST_F(IssuedWindowsFile, AFolderThatIsNotPrivateIsRefused) {
    const auto link = (root_.path() / "link").string();
    struct Case {
        std::string folder;
        std::string why;
    };
    fs::create_directory(state_);
    ASSERT_EQ(::symlink(state_.c_str(), link.c_str()), 0);
    // chmod is not subject to the umask, which could have taken the group's write bit away at
    // creation.
    ASSERT_EQ(::chmod(state_.c_str(), 0770), 0);
    // The link leads to the same group-writable folder, yet the link itself is the reason given.
    for (const auto& c : {Case{state_, "'" + state_ + "' can be written by its group"},
                          Case{link, "'" + link + "' is a symbolic link"}}) {
        EXPECT_EQ(save_issued_windows(c.folder, kept), std::unexpected(c.why)) << c.folder;
        EXPECT_EQ(load_issued_windows(c.folder), std::unexpected(c.why)) << c.folder;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(state_), fs::directory_iterator()), 0);
}

}  // namespace
}  // namespace wicketry
