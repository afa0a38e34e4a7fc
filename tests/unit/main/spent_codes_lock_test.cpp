// Stops at once never lose spent codes: each reads, merges and replaces the
// file under the state folder's lock, through a temporary name of its own.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "main/spent_codes.hpp"
#include "main/spent_codes_file.hpp"
#include "wicketry_test/log_capture.hpp"
#include "wicketry_test/temp_dir.hpp"

namespace wicketry {
namespace {

constexpr std::uint64_t now = 1'700'000'000;
constexpr int rounds = 40;

// One stop's worth: the codes of round r of writer w.
void save_round(const std::string& state, int writer, int round) {
    const auto code = static_cast<KnockCode>(writer * 1000 + round);
    save_spent_codes(Result<std::vector<nft::PortSpentCodes>>({{22, {{code, 30}}}}), state, now);
}

TEST(SpentCodesLock, TwoProcessesSavingAtOnceKeepEveryCode) {
    test_support::TempDir root;
    ASSERT_FALSE(root.path().empty());
    const auto state = (root.path() / "state").string();
    auto log = test_support::LogCapture::core();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (int round = 0; round < rounds; ++round) save_round(state, 2, round);
        std::_Exit(0);
    }
    for (int round = 0; round < rounds; ++round) save_round(state, 1, round);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const auto kept = load_spent_codes(state, now);
    ASSERT_TRUE(kept.has_value()) << kept.error().display();
    std::vector<SavedCode> expected;
    for (int writer : {1, 2})
        for (int round = 0; round < rounds; ++round)
            expected.push_back({22, static_cast<KnockCode>(writer * 1000 + round), now + 30});
    EXPECT_EQ(*kept, expected);
    EXPECT_EQ(log.at(spdlog::level::warn), std::vector<std::string>{});
}

}  // namespace
}  // namespace wicketry
