// A folder that other users can write is not trusted with the daemon's files.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "sys/private_folder.hpp"
#include "wicketry_test/temp_dir.hpp"

namespace wicketry::sys {
namespace {

// Checks the folder rules by changing one temporary folder on disk and comparing the exact answer
// of why_not_private: a sentence that quotes the path, or nullopt when there is no objection. The
// cases cover the folder's own mode, its owner, what kind of entry it is and the folders above it.
// The last tests cover open_private_folder, which returns a descriptor or an error in the same
// wording, and a path that does not exist.
class PrivateFolder : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
    test_support::TempDir dir_;
    // Built from dir_, so it must stay declared after it: members are initialised in order of
    // declaration.
    std::string folder_ = dir_.path().string();
};

TEST_F(PrivateFolder, OnlyAFolderNoOtherUserCanWriteIsPrivate) {
    struct Case {
        mode_t mode;
        std::optional<std::string> why;
    };
    // Only write bits for others count, so 0755 and 0555 pass. 01777 is writable by group and
    // others alike, yet the answer names every user, and the sticky bit does not excuse the folder
    // itself.
    for (const auto& c : {Case{0700, std::nullopt}, Case{0755, std::nullopt}, Case{0555, std::nullopt},
                          Case{0775, "can be written by its group"}, Case{0757, "can be written by every user"},
                          Case{01777, "can be written by every user"}}) {
        ASSERT_EQ(::chmod(folder_.c_str(), c.mode), 0);
        const auto why = why_not_private(folder_);
        EXPECT_EQ(why, c.why ? std::optional("'" + folder_ + "' " + *c.why) : std::nullopt) << std::oct << c.mode;
    }
}

TEST_F(PrivateFolder, AFolderOfAnotherUserIsNotPrivate) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder away needs root";
    ASSERT_EQ(::chmod(folder_.c_str(), 0700), 0);
    ASSERT_EQ(::chown(folder_.c_str(), 65534, 65534), 0);
    EXPECT_EQ(why_not_private(folder_), "'" + folder_ + "' belongs to user 65534");
}

TEST_F(PrivateFolder, ALinkOrAFileIsNoPrivateFolder) {
    const auto link = folder_ + "/link";
    const auto file = dir_.write("file", "");
    ASSERT_EQ(::symlink(folder_.c_str(), link.c_str()), 0);
    EXPECT_EQ(why_not_private(link), "'" + link + "' is a symbolic link");
    EXPECT_EQ(why_not_private(file), "'" + file + "' is not a folder");
}

// Whoever may write a folder above may rename the private one away and put
// another in its place, unless the sticky bit keeps others' entries theirs.
TEST_F(PrivateFolder, AFolderAboveMustNotLetOthersSwapIt) {
    const auto inner = folder_ + "/a/b";
    std::filesystem::create_directories(inner);
    // Ends in a comma because the reason follows it, as in "'X', a folder above 'X/a/b', can be
    // written by its group".
    const auto above = "'" + folder_ + "', a folder above '" + inner + "',";
    struct Case {
        mode_t mode;
        std::optional<std::string> why;
    };
    // 01777 passes here, unlike for the private folder itself.
    for (const auto& c : {Case{0755, std::nullopt}, Case{0775, above + " can be written by its group"},
                          Case{0757, above + " can be written by every user"}, Case{01777, std::nullopt}}) {
        ASSERT_EQ(::chmod(folder_.c_str(), c.mode), 0);
        EXPECT_EQ(why_not_private(inner), c.why) << std::oct << c.mode;
    }
}

TEST_F(PrivateFolder, OpeningMakesAMissingFolderAndRefusesALink) {
    const auto made = folder_ + "/made";
    const auto opened = open_private_folder(made, 0700);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    struct stat status {};
    ASSERT_EQ(::fstat(opened->get(), &status), 0);
    // The mask drops the file type bits from st_mode and keeps the permissions with the setuid,
    // setgid and sticky bits.
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    const auto link = folder_ + "/link";
    ASSERT_EQ(::symlink(made.c_str(), link.c_str()), 0);
    EXPECT_EQ(open_private_folder(link, 0700), std::unexpected("'" + link + "' is a symbolic link"));
    // Only the last folder of a path is made; its parent "missing" is absent, so creation fails
    // with ENOENT.
    EXPECT_EQ(open_private_folder(folder_ + "/missing/deeper", 0700),
              std::unexpected("cannot create '" + folder_ + "/missing/deeper': No such file or directory"));
}

TEST_F(PrivateFolder, AFolderThatIsNotThereIsLeftToItsUser) {
    // nullopt means no objection was found, not that the folder exists.
    EXPECT_EQ(why_not_private(folder_ + "/missing"), std::nullopt);
}

}  // namespace
}  // namespace wicketry::sys
