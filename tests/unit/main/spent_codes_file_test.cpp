// The spent-code file: what goes in comes back with its expiry, expired codes
// are dropped, damage is reported instead of half-read, and the file and its
// folder are private.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "main/spent_codes_file.hpp"
#include "wicketry_test/temp_dir.hpp"

namespace wicketry {
namespace {

namespace fs = std::filesystem;

class SpentCodesFile : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(root_.path().empty()); }

    testing::TempDir root_;
    std::string state_ = (root_.path() / "state").string();
};

const std::vector<SavedCode> codes = {
    {22, 4294967295u, 1'700'000'100}, {22, 0, 1'700'000'050}, {443, 12345, 1'700'000'200}};

// A state folder others may write could hand the daemon planted codes: it is not used.
TEST_F(SpentCodesFile, AFolderOtherUsersCanWriteIsNotUsed) {
    ASSERT_TRUE(save_spent_codes(state_, codes).has_value());
    ASSERT_EQ(::chmod(state_.c_str(), 0777), 0);
    const SpentCodesFileError refused{SpentCodesFileError::NotPrivate{"'" + state_ + "' can be written by every user"}};
    EXPECT_EQ(load_spent_codes(state_, 1'700'000'000), std::unexpected(refused));
    EXPECT_EQ(save_spent_codes(state_, codes), std::unexpected(refused));
    EXPECT_EQ(refused.display(), "'" + state_ + "' can be written by every user");
}

TEST_F(SpentCodesFile, SavedCodesComeBackUntilTheyExpire) {
    ASSERT_TRUE(save_spent_codes(state_, codes).has_value());
    EXPECT_EQ(load_spent_codes(state_, 1'700'000'000), codes);
    EXPECT_EQ(load_spent_codes(state_, 1'700'000'050), (std::vector<SavedCode>{codes[0], codes[2]}));
    EXPECT_EQ(load_spent_codes(state_, 1'700'000'200), std::vector<SavedCode>{});
}

TEST_F(SpentCodesFile, FolderAndFileArePrivateAndNoTemporaryIsLeft) {
    ASSERT_TRUE(save_spent_codes(state_, codes).has_value());
    ASSERT_TRUE(save_spent_codes(state_, {codes[1]}).has_value());
    struct stat status {};
    ASSERT_EQ(::stat(state_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(spent_codes_path(state_).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(state_), fs::directory_iterator()), 1);
    EXPECT_EQ(load_spent_codes(state_, 0), std::vector<SavedCode>{codes[1]});
}

// The one file of earlier versions is taken by the first namespace to look;
// its codes go back there and nowhere else.
TEST_F(SpentCodesFile, TheFileOfEveryNamespaceBecomesTheFirstLookersOwn) {
    ASSERT_TRUE(save_spent_codes(state_, codes).has_value());
    const auto shared = (fs::path(state_) / "spent-codes").string();
    fs::rename(spent_codes_path(state_), shared);
    EXPECT_EQ(load_spent_codes(state_, 0), codes);
    EXPECT_FALSE(fs::exists(shared));
    EXPECT_EQ(load_spent_codes(state_, 0), codes);
    // A namespace that has its own file leaves the old one alone.
    ASSERT_TRUE(save_spent_codes(state_, {codes[1]}).has_value());
    std::ofstream(shared) << format_spent_codes(codes);
    EXPECT_EQ(load_spent_codes(state_, 0), std::vector<SavedCode>{codes[1]});
    EXPECT_TRUE(fs::exists(shared));
}

TEST_F(SpentCodesFile, MissingFileIsAnEmptyStart) { EXPECT_EQ(load_spent_codes(state_, 0), std::vector<SavedCode>{}); }

TEST_F(SpentCodesFile, DamageIsAnErrorNotAPartialList) {
    const std::string good = format_spent_codes(codes);
    const std::pair<std::string, std::string> cases[] = {
        {"", "unknown format"},
        {"something else\n", "unknown format"},
        {good.substr(0, good.size() - 1), "line 5 is cut short"},
        {good.substr(0, good.rfind("end")), "the file is cut short"},
        {good.substr(0, good.find("\n22 0 ")) + "\nend 2\n", "line 3: the count does not match"},
        {good + "22 1 2\n", "line 5: the count does not match"},
        {"wicketry-nftables spent codes 1\n70000 1 2\nend 1\n", "line 2 is malformed"},  // no such port
        {"wicketry-nftables spent codes 1\n22 1\nend 1\n", "line 2 is malformed"},
        {"wicketry-nftables spent codes 1\n22 -1 2\nend 1\n", "line 2 is malformed"},
        {"wicketry-nftables spent codes 1\n22 1 2 \nend 1\n", "line 2 is malformed"},
    };
    fs::create_directory(state_);
    const auto path = spent_codes_path(state_);
    for (const auto& [text, problem] : cases) {
        std::ofstream(path, std::ios::trunc) << text;
        const auto loaded = load_spent_codes(state_, 0);
        ASSERT_FALSE(loaded.has_value()) << text;
        EXPECT_EQ(loaded.error().display(), "'" + path + "': " + problem) << text;
        const auto parsed = parse_spent_codes(text);
        ASSERT_FALSE(parsed.has_value()) << text;
        EXPECT_EQ(parsed.error().display(), problem) << text;
    }
}

TEST_F(SpentCodesFile, SomethingElseWhereTheFileBelongsIsAnError) {
    fs::create_directories(spent_codes_path(state_));
    const auto loaded = load_spent_codes(state_, 0);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().display(), "'" + spent_codes_path(state_) + "' is not a regular file");
}

TEST_F(SpentCodesFile, UnwritableFolderIsAnErrorNamingTheStepAndTheSystemsText) {
    const auto folder = (root_.path() / "missing" / "deeper").string();
    const auto saved = save_spent_codes(folder, codes);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().display(), "cannot create '" + folder + "': No such file or directory (os error 2)");
}

}  // namespace
}  // namespace wicketry
