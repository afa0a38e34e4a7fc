// The spent-code file: what goes in comes back with its expiry, expired codes
// are dropped, damage costs only the damaged lines and names them, and the file
// and its folder are private.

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

    test_support::TempDir root_;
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

TEST_F(SpentCodesFile, AnUnknownFormatIsAnError) {
    fs::create_directory(state_);
    const auto path = spent_codes_path(state_);
    for (const std::string text : {"", "something else\n", "wicketry-nftables spent codes 3\n22 1 2\n"}) {
        std::ofstream(path, std::ios::trunc) << text;
        const auto loaded = load_spent_codes(state_, 0);
        ASSERT_FALSE(loaded.has_value()) << text;
        EXPECT_EQ(loaded.error().display(), "'" + path + "': unknown format") << text;
    }
}

// Damage costs the damaged lines only, and each is named. The snapshots that
// earlier versions wrote (version 1, closed by a count) are read as well.
TEST_F(SpentCodesFile, EveryWellFormedLineIsReadAndEachDamagedOneNamed) {
    const std::string v1 = "wicketry-nftables spent codes 1\n";
    const std::string v2 = "wicketry-nftables spent codes 2\n";
    const std::string a = "22 4294967295 1700000100\n", b = "22 0 1700000050\n", c = "443 12345 1700000200\n";
    const struct {
        std::string text;
        std::vector<SavedCode> codes;
        std::string skipped;
    } cases[] = {
        {v1 + a + b + c + "end 3\n", codes, ""},
        {v2 + a + b + c, codes, ""},
        {v2, {}, ""},
        // A power loss in the middle of an append.
        {v2 + a + b + c.substr(0, 6), {codes[0], codes[1]}, "line 4 is cut short"},
        {v2 + a + "70000 1 2\n" + b + "22 1\n" + "22 -1 2\n" + "22 1 2 \n" + "end 1\n" + c, codes,
         "line 3 is malformed, line 5 is malformed, line 6 is malformed, line 7 is malformed, line 8 is malformed"},
        {v1 + a + "22 x 1\n" + c + "end 3\n", {codes[0], codes[2]}, "line 3 is malformed"},
        {v1 + a + b + c + "end 3", codes, "line 5 is cut short"},
        {v1 + a + b + c, codes, "the file is cut short"},
        {v1 + a + c + "end 3\n", {codes[0], codes[2]}, "line 4: the count does not match"},
        {v1 + a + b + "end 2\n" + c, codes, "line 4: the count does not match"},
    };
    fs::create_directory(state_);
    const auto path = spent_codes_path(state_);
    for (const auto& [text, expected, skipped] : cases) {
        const auto parsed = parse_spent_codes(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(parsed->codes, expected) << text;
        EXPECT_EQ(describe_skipped(parsed->skipped), skipped) << text;

        std::ofstream(path, std::ios::trunc) << text;
        const auto read = read_spent_codes(state_, 1'700'000'060);
        ASSERT_TRUE(read.has_value()) << text;
        std::vector<SavedCode> unexpired = expected;
        std::erase(unexpired, codes[1]);
        EXPECT_EQ(read->codes, unexpired) << text;
        EXPECT_EQ(describe_skipped(read->skipped), skipped.empty() ? "" : "'" + path + "': " + skipped) << text;
    }
}

// Appended lines are read with the rewritten ones; a rewrite starts afresh,
// dropping a line a stop cut short, and the file stays private.
TEST_F(SpentCodesFile, TheJournalAppendsToWhatItRewrote) {
    SpentCodesJournal journal;
    ASSERT_TRUE(journal.rewrite(state_, {codes[0]}).has_value());
    ASSERT_TRUE(journal.append(std::vector<SavedCode>{codes[1], codes[2]}).has_value());
    ASSERT_TRUE(journal.append(std::vector<SavedCode>{{22, 0, 1'700'000'070}}).has_value());
    EXPECT_EQ(journal.appended(), 3u);
    // A code journaled twice comes back once, with its later expiry.
    EXPECT_EQ(load_spent_codes(state_, 0), (std::vector<SavedCode>{codes[0], {22, 0, 1'700'000'070}, codes[2]}));

    std::ofstream(spent_codes_path(state_), std::ios::app) << "22 77";
    const auto torn = read_spent_codes(state_, 0);
    ASSERT_TRUE(torn.has_value());
    EXPECT_EQ(torn->codes.size(), 3u);
    EXPECT_EQ(describe_skipped(torn->skipped), "'" + spent_codes_path(state_) + "': line 6 is cut short");

    ASSERT_TRUE(journal.rewrite(state_, torn->codes).has_value());
    EXPECT_EQ(journal.appended(), 0u);
    ASSERT_TRUE(journal.append(std::vector<SavedCode>{{22, 77, 1'700'000'300}}).has_value());
    const auto after = read_spent_codes(state_, 0);
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(after->skipped.empty());
    EXPECT_EQ(after->codes.back(), (SavedCode{22, 77, 1'700'000'300}));
    struct stat status {};
    ASSERT_EQ(::stat(spent_codes_path(state_).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(state_), fs::directory_iterator()), 1);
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
