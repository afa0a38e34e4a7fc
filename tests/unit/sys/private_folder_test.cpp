// A folder that other users can write is not trusted with the daemon's files.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sys/private_folder.hpp"
#include "wicketry_test/temp_dir.hpp"

namespace wicketry::sys {
namespace {

class PrivateFolder : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
    testing::TempDir dir_;
    std::string folder_ = dir_.path().string();
};

TEST_F(PrivateFolder, OnlyAFolderNoOtherUserCanWriteIsPrivate) {
    struct Case {
        mode_t mode;
        std::optional<std::string> why;
    };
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

TEST_F(PrivateFolder, AFolderThatIsNotThereIsLeftToItsUser) {
    EXPECT_EQ(why_not_private(folder_ + "/missing"), std::nullopt);
}

}  // namespace
}  // namespace wicketry::sys
