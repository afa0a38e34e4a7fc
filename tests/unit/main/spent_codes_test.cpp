// Reading the kept spent codes at start: a damaged entry or file costs only
// what it must, and a stop does not carry damage into the next file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/validate.hpp"
#include "main/spent_codes.hpp"
#include "main/spent_codes_file.hpp"
#include "wicketry_test/log_capture.hpp"
#include "wicketry_test/temp_dir.hpp"

namespace wicketry {
namespace {

using ::testing::IsEmpty;
using test_support::LogCapture;

// Exercises how kept spent codes are read back at start, on state folders that each test fills
// beforehand. A file is put in place either through the normal save or as raw text, then
// kept_spent_codes reads it at a fixed time while a log capture records what it warns about. One
// test goes on to a stop's save and reads the file again, so that both ends of the cycle are
// covered.
constexpr std::uint64_t now = 1'700'000'000;

class KeptSpentCodes : public ::testing::Test {
protected:
    // With an empty root, state_ would be the relative path "state" in the working directory.
    void SetUp() override { ASSERT_FALSE(root_.path().empty()); }

    void keep(const std::vector<SavedCode>& codes) { ASSERT_TRUE(save_spent_codes(state_, codes).has_value()); }

    test_support::TempDir root_;
    // Built from root_, so it must stay declared after it.
    std::string state_ = (root_.path() / "state").string();
};

// No configuration refuses a code longer than max period + 2 × max tolerance.
TEST_F(KeptSpentCodes, AnImpossibleExpiryIsDroppedAndEveryPortKept) {
    constexpr std::uint64_t longest = config::max_period + 2 * config::max_tolerance;
    // The limit itself still counts as possible: code 3 at now + longest is kept, and code 4, one
    // second later, is dropped.
    keep(
        {{22, 1, now + 20}, {22, 2, UINT64_MAX}, {22, 3, now + longest}, {22, 4, now + longest + 1}, {9, 5, now + 30}});
    auto log = LogCapture::core();
    EXPECT_EQ(kept_spent_codes(state_, now),
              (std::vector<SavedCode>{{22, 1, now + 20}, {22, 3, now + longest}, {9, 5, now + 30}}));
    EXPECT_THAT(log.at(spdlog::level::warn), IsEmpty());

    // The stop that follows does not write the damaged entries again.
    save_spent_codes(std::vector<nft::PortSpentCodes>{}, state_, now);
    // The merged file comes back ordered by port, so port 9 now leads, whereas the first read kept
    // the order of the file.
    EXPECT_EQ(load_spent_codes(state_, now),
              (std::vector<SavedCode>{{9, 5, now + 30}, {22, 1, now + 20}, {22, 3, now + longest}}));
}

TEST_F(KeptSpentCodes, AnUnreadableFileIsAWarningAndNoCodes) {
    std::filesystem::create_directories(state_);
    // The first line is no known header, so the file is refused whole instead of line by line.
    std::ofstream(spent_codes_path(state_)) << "not a file of spent codes\n";
    auto log = LogCapture::core();
    EXPECT_THAT(kept_spent_codes(state_, now), IsEmpty());
    ASSERT_EQ(log.at(spdlog::level::warn).size(), 1u);
    EXPECT_THAT(log.at(spdlog::level::warn)[0],
                ::testing::StartsWith("Unable to read the kept spent knock codes, starting without them: "));
}

TEST_F(KeptSpentCodes, ADamagedLineIsAWarningNamingItAndTheOthersAreKept) {
    std::filesystem::create_directories(state_);
    std::ofstream(spent_codes_path(state_))
        << "wicketry-nftables spent codes 2\n22 1 " << now + 20 << "\n22 2 x\n22 3 " << now + 30 << "\n22 4";
    auto log = LogCapture::core();
    EXPECT_EQ(kept_spent_codes(state_, now), (std::vector<SavedCode>{{22, 1, now + 20}, {22, 3, now + 30}}));
    EXPECT_THAT(log.at(spdlog::level::warn),
                ::testing::ElementsAre("Skipped damaged lines of the kept spent knock codes, restoring the others: '" +
                                       spent_codes_path(state_) + "': line 3 is malformed, line 5 is cut short"));
}

}  // namespace
}  // namespace wicketry
