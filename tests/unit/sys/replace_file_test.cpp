// The one writer of the daemon's state files: the new text whole, mode 0600,
// and nothing of the temporary file left, whether the replacement succeeds or fails.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sys/replace_file.hpp"
#include "sys/write.hpp"
#include "wicketry_test/temp_dir.hpp"

namespace wicketry::sys {
namespace {

class ReplaceFile : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

    std::string content(const std::string& name) const {
        std::ifstream in(dir_.path() / name, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    mode_t mode(const std::string& name) const {
        struct stat status {};
        EXPECT_EQ(::stat((dir_.path() / name).c_str(), &status), 0) << name;
        return status.st_mode & 07777;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
            found.push_back(entry.path().filename().string());
        std::ranges::sort(found);
        return found;
    }
    std::string temporary(const std::string& name) const { return name + ".new-" + std::to_string(::getpid()); }

    test_support::TempDir dir_;
    std::string folder_ = dir_.path().string();
};

// Whatever the mode of the file replaced or of a temporary file a crash left
// under this process's name, the new file is the owner's alone.
TEST_F(ReplaceFile, ReplacesTheTextWholeWithModeOwnerOnly) {
    dir_.write("state", "old text that is longer than the new\n", 0644);
    dir_.write(temporary("state"), "left by a crash", 0666);
    UniqueFd folder(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    for (const std::string text : {"new\n", "newer\n"}) {
        auto replaced = replace_file(folder.get(), folder_, "state", text);
        ASSERT_TRUE(replaced.has_value()) << step_verb(replaced.error().step) << " " << replaced.error().path;
        EXPECT_FALSE(*replaced) << "closed unless asked to stay open";
        EXPECT_EQ(content("state"), text);
        EXPECT_EQ(mode("state"), 0600);
        EXPECT_EQ(names(), std::vector<std::string>{"state"});
    }
}

TEST_F(ReplaceFile, APathFromTheWorkingFolderNeedsNoFolderDescriptor) {
    const auto path = folder_ + "/published";
    ASSERT_TRUE(replace_file(AT_FDCWD, {}, path, "text\n").has_value());
    EXPECT_EQ(content("published"), "text\n");
    EXPECT_EQ(mode("published"), 0600);
    EXPECT_EQ(names(), std::vector<std::string>{"published"});
}

// A journal goes on appending to the file it has just replaced.
TEST_F(ReplaceFile, KeptOpenTheNewFileTakesWhatIsWrittenAfterIt) {
    auto replaced = replace_file(AT_FDCWD, {}, folder_ + "/journal", "first\n", {.keep_open = true});
    ASSERT_TRUE(replaced.has_value());
    ASSERT_TRUE(*replaced);
    ASSERT_TRUE(write_all(replaced->get(), "second\n"));
    EXPECT_EQ(content("journal"), "first\nsecond\n");
    EXPECT_EQ(names(), std::vector<std::string>{"journal"});
}

// A failure is the step, the path it failed on and errno; the file replaced
// is untouched and no temporary file stays behind.
TEST_F(ReplaceFile, AFailureNamesItsStepAndLeavesTheOldFile) {
    UniqueFd folder(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    {
        auto missing = replace_file(folder.get(), folder_, "missing/state", "text");
        ASSERT_FALSE(missing.has_value());
        EXPECT_EQ(missing.error().step, ReplaceStep::create);
        EXPECT_EQ(missing.error().path, folder_ + "/" + temporary("missing/state"));
        EXPECT_EQ(missing.error().error, ENOENT);
    }
    {
        // A folder in the file's place cannot be renamed over.
        ASSERT_TRUE(std::filesystem::create_directory(dir_.path() / "state"));
        dir_.write("state/old", "old");
        auto blocked = replace_file(folder.get(), folder_, "state", "text");
        ASSERT_FALSE(blocked.has_value());
        EXPECT_EQ(blocked.error().step, ReplaceStep::replace);
        EXPECT_EQ(blocked.error().path, folder_ + "/state");
        EXPECT_EQ(blocked.error().error, EISDIR);
        EXPECT_EQ(names(), std::vector<std::string>{"state"});
        EXPECT_EQ(content("state/old"), "old");
    }
}

}  // namespace
}  // namespace wicketry::sys
