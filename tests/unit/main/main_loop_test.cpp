/*
 * Drives MainLoop against a fake firewall that records its calls as text. start() writes a YAML
 * file, loads and applies it and builds the loop; a test then calls pass() with a time of its own,
 * or run(), which takes its times, signals and changes from the fixture's members through the
 * environment's lambdas. What the loop did is read from firewall.calls, the captured log and the
 * state files. In the calls, "22:code+40" is a port, a code and the seconds it stays valid.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <ostream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/load.hpp"
#include "main/issued_windows_file.hpp"
#include "main/main_loop.hpp"
#include "main/spent_codes_file.hpp"
#include "wicketry_test/fake_firewall.hpp"
#include "wicketry_test/log_capture.hpp"

namespace wicketry {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using test_support::FakeFirewall;
using ::testing::IsEmpty;
using test_support::LogCapture;

// 1 700 000 000 is offset 20 of its 30-second window.
constexpr std::uint64_t window_start = 1'699'999'980;

// The expected code, computed by SequenceMac rather than written as a fixed number. Each second of
// a window gives the same code, so a test may pass the window's start or a time inside it.
std::uint32_t code(std::string_view psk, std::uint16_t port, std::uint64_t period, std::uint64_t t) {
    return SequenceMac::create(psk, port, period).sequence_at(t);
}

// A configuration file, the loop over a fake firewall, and a scripted clock,
// sleep and signal flags that record the order of events.
class LoopFixture : public ::testing::Test {
protected:
    void TearDown() override { std::filesystem::remove(path_); }

    // The configuration is applied before the loop exists, because the loop takes over the
    // generators that apply_config was given. The calls this made are cleared, so a test sees only
    // what the loop does itself.
    void start(const std::string& yaml, LoopKeeping keeping = {}) {
        write(yaml);
        auto config = config::load_config(path_);
        ASSERT_TRUE(config) << config.error().display();
        KeyGenerators generators;
        ASSERT_TRUE(apply_config(firewall, generators, *config, nullptr));
        firewall.calls.clear();
        loop.emplace(firewall, path_, std::move(*config), std::move(generators), environment(), std::move(keeping));
    }

    void write(const std::string& yaml) { std::ofstream(path_) << yaml; }

    // The members are filled by position, so this order has to follow LoopEnvironment's
    // declaration. The lambdas read the fixture's members when the loop calls them, which lets a
    // test change a flag or script a step after start().
    LoopEnvironment environment() {
        return {
            [this] {
                events.push_back("clock");
                // at() throws once the scripted times are used up, so a clock reading more than
                // the test planned ends it instead of going on with a made-up time.
                return times.at(next_time++);
            },
            [this](const config::Config&, SpentCodeListener&) {
                events.push_back("sleep");
                // Actions are keyed by the number of the sleep, counted from 1: after_sleep[1]
                // runs at the end of the first sleep, before the loop looks at the signal flags
                // again.
                if (auto action = after_sleep.find(++sleeps); action != after_sleep.end()) action->second();
            },
            [this] { return exit_flag; },
            [this] { return reload_flag; },
            [this] {
                events.push_back("reload cleared");
                reload_flag = false;
            },
            [this] { return ruleset_changed; },
            [this] { return forwarding; },
            [this](SpentCodeListener&) {
                if (pending_spent) pending_spent();
            },
        };
    }

    // ctest runs each test as its own process, in parallel: one file per process.
    std::string path_ = fmt::format("{}/loop_config_{}.yaml", ::testing::TempDir(), ::getpid());
    FakeFirewall firewall;
    std::optional<MainLoop> loop;
    std::vector<std::uint64_t> times;
    std::size_t next_time = 0;
    int sleeps = 0;
    std::map<int, std::function<void()>> after_sleep;
    bool exit_flag = false;
    bool reload_flag = false;
    // Reading this does not reset it: it stays true from pass to pass until the test clears it.
    bool ruleset_changed = false;
    std::optional<install::Forwarding> forwarding;
    std::function<void()> pending_spent;
    std::vector<std::string> events;
};

// A code's life is period plus tolerance minus the seconds gone in the window: at 25 that is 30 +
// 10 - 25 = 15, at the next window's start the full 40. Both keys go into one call. The pass at
// second 29 is still in the handled window and issues nothing.
TEST_F(LoopFixture, NewWindowIssuesEachKeysCodeInKeyOrderOnce) {
    auto log = LogCapture::core();
    start("ports: {22: {psk: [alpha, beta]}}\n");
    const std::uint64_t t = window_start + 25;  // start-up late in the window: 15 s left of P + T − m
    loop->pass(t);
    EXPECT_THAT(firewall.calls, ElementsAre(fmt::format("allow_all 22:{}+15 22:{}+15", code("alpha", 22, 30, t),
                                                        code("beta", 22, 30, t))));
    EXPECT_THAT(log.lines(),
                ElementsAre(fmt::format("debug Allowing sequence {} for port 22", code("alpha", 22, 30, t)),
                            fmt::format("debug Allowing sequence {} for port 22", code("beta", 22, 30, t))));
    firewall.calls.clear();
    loop->pass(t + 4);
    EXPECT_THAT(firewall.calls, IsEmpty());

    const std::uint64_t next = window_start + 30;
    loop->pass(next);
    EXPECT_THAT(firewall.calls, ElementsAre(fmt::format("allow_all 22:{}+40 22:{}+40", code("alpha", 22, 30, next),
                                                        code("beta", 22, 30, next))));
    // The mark is the handled window's start less the tolerance of 10.
    EXPECT_EQ(loop->marks().at(22), next - 10);
}

TEST_F(LoopFixture, PerCodeLineIsNotBuiltAtInfoLevel) {
    auto log = LogCapture::core(spdlog::level::info);
    start("ports: {22: {psk: alpha}}\n");
    loop->pass(window_start);
    // The code was issued, so the empty log is due to the level and not to an idle pass.
    EXPECT_EQ(firewall.calls.size(), 1U);
    EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(LoopFixture, FailedAddIsReportedOnStderrAndTheWindowCountsAsHandled) {
    start("ports: {22: {psk: [alpha, beta]}, 443: {psk: gamma}}\n");
    const auto alpha = code("alpha", 22, 30, window_start);
    // The text to refuse is only the beginning of the call, up to alpha's code. All three codes
    // travel in one call, so beta's and gamma's are recorded with it although it is refused.
    firewall.failing = {fmt::format("allow_all 22:{}+", alpha)};
    ::testing::internal::CaptureStderr();
    loop->pass(window_start);
    const std::string stderr_text = ::testing::internal::GetCapturedStderr();
    // The failing code itself is masked: it may yet be loaded by a later pass or repair.
    EXPECT_EQ(stderr_text, fmt::format("Port 22, window from 2023-11-14 22:13:00 UTC: nftables error: refused: "
                                       "allow_all 22:{}+40\n",
                                       std::string(std::to_string(alpha).size(), '*')))
        << "beta and gamma are not reported";
    EXPECT_THAT(firewall.calls,
                ElementsAre(fmt::format("allow_all 22:{}+40 22:{}+40 443:{}+40", alpha,
                                        code("beta", 22, 30, window_start), code("gamma", 443, 30, window_start))));
    firewall.calls.clear();
    loop->pass(window_start + 1);
    EXPECT_THAT(firewall.calls, IsEmpty()) << "not retried within the window";
}

TEST_F(LoopFixture, PortWithoutKeysIsMarkedAndIssuesNothing) {
    start("ports: {22: {psk: []}}\n");
    loop->pass(window_start);
    // The pass still makes its call, with an empty list, and the mark moves, so the window counts
    // as handled.
    EXPECT_THAT(firewall.calls, ElementsAre("allow_all"));
    EXPECT_EQ(loop->marks().at(22), window_start - 10);
}

TEST_F(LoopFixture, ExitIsSeenBeforeAPendingReload) {
    auto log = LogCapture::core(spdlog::level::info);
    start("ports: {22: {psk: alpha}}\n");
    times = {window_start};
    // Both flags go up in the same sleep. No "reload cleared" appears in the events, so exit is
    // looked at first and the reload is not begun.
    after_sleep[1] = [this] { exit_flag = reload_flag = true; };
    EXPECT_EQ(loop->run(), 0);
    EXPECT_THAT(events, ElementsAre("clock", "sleep"));
    EXPECT_THAT(log.lines(),
                ElementsAre("info Received exit signal", "info Table inet wicketry removed, port 22 left open",
                            "info Cleanup done, exiting"));
    EXPECT_EQ(firewall.calls.back(), "delete_all");
}

TEST_F(LoopFixture, ReloadOfAnUnchangedFileKeepsEverythingAndPassesAtOnce) {
    auto log = LogCapture::core(spdlog::level::info);
    start("ports: {22: {psk: alpha}}\n");
    times = {window_start, window_start + 1};
    after_sleep[1] = [this] { reload_flag = true; };
    after_sleep[2] = [this] { exit_flag = true; };
    EXPECT_EQ(loop->run(), 0);
    // After the reload the clock is read again without a sleep between. Both passes fall in one
    // window, and an unchanged file does not reopen it, so the code is not issued twice.
    EXPECT_THAT(events, ElementsAre("clock", "sleep", "reload cleared", "clock", "sleep"));
    EXPECT_EQ(firewall.calls.size(), 2U) << "one allow, then the clean-up";
    EXPECT_THAT(log.lines(),
                ElementsAre("info Received reload signal", "info No changes, not reapplying config",
                            "info Received exit signal", "info Table inet wicketry removed, port 22 left open",
                            "info Cleanup done, exiting"));
}

TEST_F(LoopFixture, ReloadOfAnUnparsableFileContinuesWithTheOldConfiguration) {
    auto log = LogCapture::core(spdlog::level::info);
    start("ports: {22: {psk: alpha}}\n");
    times = {window_start, window_start + 1};
    after_sleep[1] = [this] {
        write("ports: [unclosed\n");
        reload_flag = true;
    };
    after_sleep[2] = [this] { exit_flag = true; };
    EXPECT_EQ(loop->run(), 0);
    const auto lines = log.lines();
    // One line for the signal, two for the failed load, one for finding nothing to apply, one for
    // the outcome, and three for the exit.
    ASSERT_EQ(lines.size(), 8U);
    EXPECT_THAT(lines[1], ::testing::StartsWith("error Failed to reload config: Unable to parse config at '" + path_));
    EXPECT_EQ(lines[2], "error Continuing with old config.");
    EXPECT_EQ(lines[3], "info No changes, not reapplying config");
    // The last word on the reload says that it failed.
    EXPECT_EQ(lines[4], "warning Reload failed: '" + path_ +
                            "' could not be loaded; the configuration loaded before stays in force");
}

TEST_F(LoopFixture, ChangedToleranceIsAppliedAndTheNextPassReissuesWithNewTimeouts) {
    auto log = LogCapture::core(spdlog::level::info);
    start("ports: {22: {psk: alpha}}\n");
    times = {window_start + 5, window_start + 6};
    after_sleep[1] = [this] {
        write("ports: {22: {psk: alpha, tolerance: 20}}\n");
        reload_flag = true;
    };
    after_sleep[2] = [this] { exit_flag = true; };
    EXPECT_EQ(loop->run(), 0);
    const auto alpha = code("alpha", 22, 30, window_start);
    // The first pass is at second 5: 30 + 10 - 5 = 35. The new tolerance gives the set a timeout
    // of 30 + 2 * 20 = 70, and the pass at second 6 issues the same code again, now with 30 + 20 -
    // 6 = 44 s. Tolerance has no part in the code itself, only in its life.
    EXPECT_THAT(firewall.calls, ElementsAre(fmt::format("allow_all 22:{}+35", alpha),
                                            "set_up 22 verdict=drop size=30 timeout=70 knock_log=off",
                                            fmt::format("allow_all 22:{}+44", alpha), "delete_all"));
    EXPECT_THAT(log.lines()[1], "info Reloaded configuration");
    EXPECT_EQ(loop->config().ports.at(22).tolerance, 20U);
}

// The ports' lines and the forwarding warning come again for the configuration now in force.
TEST_F(LoopFixture, AppliedReloadWarnsOfPortsAForwardingHostLeavesUnguarded) {
    auto log = LogCapture::core(spdlog::level::info);
    start("ports: {22: {psk: alpha}}\n");
    // Set after start(): the loop asks for the forwarding state through the lambda when it takes
    // up the new configuration. The second flag is IPv6, as the warning shows.
    forwarding = install::Forwarding{false, true};
    times = {window_start, window_start + 1};
    after_sleep[1] = [this] {
        write("ports: {22: {psk: alpha}, 8443: {psk: beta, guard_forwarded: true}}\n");
        reload_flag = true;
    };
    after_sleep[2] = [this] { exit_flag = true; };
    EXPECT_EQ(loop->run(), 0);
    EXPECT_THAT(log.lines(),
                ElementsAre("info Received reload signal", "info Reloaded configuration",
                            "info Reload changed ports: added 8443",
                            "info Guarding port 22: 1 key, period 30s, tolerance 10s, verdict drop",
                            "info Guarding port 8443: 1 key, period 30s, tolerance 10s, verdict drop, forwarded "
                            "connections too",
                            "warning This host forwards packets (IPv6), but port 22 guards only connections to its own "
                            "sockets: connections it forwards or publishes to it (containers, VMs) are not guarded; "
                            "set guard_forwarded: true for it",
                            "info Received exit signal", "info Table inet wicketry removed, ports 22, 8443 left open",
                            "info Cleanup done, exiting"));
}

TEST_F(LoopFixture, FailedApplyUnderLeavePolicyClosesThePortsOfBothConfigurations) {
    auto log = LogCapture::core(spdlog::level::info);
    start("ports: {22: {psk: alpha}, 8080: {psk: delta}}\n");
    times = {window_start};
    after_sleep[1] = [this] {
        write("leave_policy: true\nports: {22: {psk: alpha}, 443: {psk: beta}}\n");
        // The first refusal stops the apply after 8080 was removed and 22 set up. The second hits
        // the first of the seals, which go through the ports of both configurations in order: 22,
        // 443, 8080. The calls after it show that the remaining ports are still sealed, and run()
        // ends with 1 without another clock reading.
        firewall.failing = {"set_up 443", "withdraw seal 22"};
        reload_flag = true;
    };
    EXPECT_EQ(loop->run(), 1);
    // Never delete_all: that would open the ports just closed. 8080 was removed
    // by the reload (its old policy), so it must be sealed, not merely closed.
    // A port that cannot be sealed does not keep the others open.
    EXPECT_THAT(
        firewall.calls,
        ElementsAre(fmt::format("allow_all 22:{}+40 8080:{}+40", code("alpha", 22, 30, window_start),
                                code("delta", 8080, 30, window_start)),
                    "withdraw remove 8080 verdict=drop", "set_up 22 verdict=drop size=22 timeout=50 knock_log=off",
                    "set_up 443 verdict=drop size=22 timeout=50 knock_log=off", "withdraw seal 22 verdict=drop",
                    "withdraw seal 443 verdict=drop", "withdraw seal 8080 verdict=drop"));
    EXPECT_THAT(
        log.lines(),
        ElementsAre("info Received reload signal",
                    "error Failed to apply config: nftables error: refused: set_up 443 verdict=drop size=22 "
                    "timeout=50 knock_log=off",
                    "error System may be in inconsistent state!", "error Fatal error, cleaning up and exiting.",
                    "error Unable to clean up nftables: Nftables { msg: \"refused: withdraw seal 22 verdict=drop\" }"));
}

TEST_F(LoopFixture, FailedCleanUpAtExitEndsWithStatus1) {
    auto log = LogCapture::core(spdlog::level::info);
    start("ports: {22: {psk: alpha}}\n");
    times = {window_start};
    after_sleep[1] = [this] {
        // Refused only from the first sleep on, so the clean-up is what meets it. The log then
        // stops at the error, without the lines about a removed table and a finished clean-up.
        firewall.failing = {"delete_all"};
        exit_flag = true;
    };
    EXPECT_EQ(loop->run(), 1);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0], "info Received exit signal");
    EXPECT_THAT(lines[1], ::testing::StartsWith("error Unable to clean up nftables: Nftables { msg: "));
}

TEST_F(LoopFixture, RulesetUnchangedByOthersIsNeverReadBack) {
    start("ports: {22: {psk: alpha}}\n");
    loop->pass(window_start);
    loop->pass(window_start + 1);
    EXPECT_EQ(firewall.calls.size(), 1U) << "one allow, no repair";
}

// A repair holds the valid sets to every code issued for a window still valid,
// the previous window's within its tolerance too, each with the life it has
// left; a recreated set has them back from the repair, so nothing is issued.
TEST_F(LoopFixture, ChangeByOthersIsRepairedBeforeCodesWithEveryCodeOfAWindowStillValid) {
    start("ports: {22: {psk: alpha}, 443: {psk: beta}}\n");
    loop->pass(window_start);
    loop->pass(window_start + 30);
    firewall.calls.clear();
    const auto a0 = code("alpha", 22, 30, window_start);
    const auto a1 = code("alpha", 22, 30, window_start + 30);
    const auto b0 = code("beta", 443, 30, window_start);
    const auto b1 = code("beta", 443, 30, window_start + 30);

    ruleset_changed = true;
    firewall.repair_report.ports = {{22, {"table"}, true}};
    loop->pass(window_start + 32);
    // At second 32 the first window's code has 40 - 32 = 8 s left and the second's 30 + 40 - 32 =
    // 38. No allow_all follows, since the second window was handled before the change.
    EXPECT_THAT(firewall.calls, ElementsAre(fmt::format("repair 22 443 issued 22:{}+8 issued 22:{}+38 issued 443:{}+8 "
                                                        "issued 443:{}+38",
                                                        a0, a1, b0, b1)));

    // Past the tolerance the previous window's codes are no longer issued.
    firewall.calls.clear();
    firewall.repair_report.ports = {{443, {"chain port_443"}, false}};
    // The first window's code would have 40 - 40 = 0 s left and is dropped. The flag is still up,
    // so this pass repairs again.
    loop->pass(window_start + 40);
    EXPECT_THAT(firewall.calls, ElementsAre(fmt::format("repair 22 443 issued 22:{}+30 issued 443:{}+30", a1, b1)));
}

TEST_F(LoopFixture, FailedRepairIsReportedOnceWithoutDetailsAndTriedAgainEachPass) {
    auto log = LogCapture::core(spdlog::level::info);
    start("ports: {22: {psk: alpha}}\n");
    loop->pass(window_start);
    firewall.calls.clear();
    ruleset_changed = true;
    firewall.failing = {"repair"};
    loop->pass(window_start + 1);
    ruleset_changed = false;  // the watch reports a change once
    // The watch is quiet again, so this second attempt comes from the loop's own memory that the
    // repair failed. Each attempt counts the code's life afresh, 39 then 38 s, and the error is
    // logged for the first one only.
    loop->pass(window_start + 2);
    const auto issued = code("alpha", 22, 30, window_start);
    EXPECT_THAT(firewall.calls, ElementsAre(fmt::format("repair 22 issued 22:{}+39", issued),
                                            fmt::format("repair 22 issued 22:{}+38", issued)));
    EXPECT_THAT(log.lines(), ElementsAre("error Unable to restore the firewall set-up; trying again every second"));

    firewall.failing.clear();
    firewall.calls.clear();
    // The first pass that succeeds ends the retries: the one at second 4 makes no call.
    loop->pass(window_start + 3);
    loop->pass(window_start + 4);
    EXPECT_THAT(firewall.calls, ElementsAre(fmt::format("repair 22 issued 22:{}+37", issued)))
        << "once repaired, no more read-backs";
}

TEST_F(LoopFixture, ReloadOfAnUnchangedFileRepairsWhatOthersChanged) {
    auto log = LogCapture::core(spdlog::level::info);
    start("ports: {22: {psk: alpha}}\n");
    times = {window_start, window_start + 1};
    after_sleep[1] = [this] {
        reload_flag = true;
        ruleset_changed = true;
    };
    after_sleep[2] = [this] { exit_flag = true; };
    EXPECT_EQ(loop->run(), 0);
    const auto issued = code("alpha", 22, 30, window_start);
    // The reload's repair gives the code 40 s, counted from the pass at second 0, since both
    // scripted times go to the passes and the reload reads no clock. The pass at second 1 then
    // gives 39.
    EXPECT_THAT(firewall.calls,
                ElementsAre(fmt::format("allow_all 22:{}+40", issued), fmt::format("repair 22 issued 22:{}+40", issued),
                            fmt::format("repair 22 issued 22:{}+39", issued), "delete_all"))
        << "the reload repairs at once; the fake watch still says changed at the next pass";
    EXPECT_THAT(log.lines(),
                ElementsAre("info Received reload signal", "info No changes, not reapplying config",
                            "info Received exit signal", "info Table inet wicketry removed, port 22 left open",
                            "info Cleanup done, exiting"));
}

// A clock set back behind the newest window issued gets no codes, is said once,
// and the port resumes with the window after it; the newest window is kept as
// it advances.
TEST_F(LoopFixture, AClockSetBackIssuesNothingUntilItPassesTheNewestWindow) {
    auto log = LogCapture::core(spdlog::level::info);
    // The process id keeps parallel test processes apart; a folder left by an earlier process with
    // the same id is removed first.
    const auto state = fmt::format("{}/loop_windows_{}", ::testing::TempDir(), ::getpid());
    std::filesystem::remove_all(state);
    start("ports: {22: {psk: alpha}}\n", {.issued_windows_dir = state});
    loop->pass(window_start + 5);
    EXPECT_EQ(load_issued_windows(state), (KeptWindows{{{22, window_start}}, window_start + 5}));
    firewall.calls.clear();

    // From the newest reading, second 5, to 6 - 3600 is a step back of 3599 s, the number in the
    // log. The last two times, seconds 0 and 29, lie in the newest window itself and are held as
    // well: only the next window's start at second 30 lets the port go.
    for (const auto t : {window_start + 6 - 3600, window_start + 7 - 3600, window_start, window_start + 29})
        loop->pass(t);
    EXPECT_THAT(firewall.calls, IsEmpty());
    const auto next = window_start + 30;
    loop->pass(next);
    EXPECT_THAT(firewall.calls, ElementsAre(fmt::format("allow_all 22:{}+40", code("alpha", 22, 30, next))));
    EXPECT_THAT(log.lines(), ElementsAre("error The clock went back 3599s: no knock codes are issued for port 22 "
                                         "until 2023-11-14 22:13:30 UTC, when it passes the newest window issued",
                                         "info The clock passed the newest window issued for port 22: knock codes "
                                         "are issued again"));
    EXPECT_EQ(load_issued_windows(state), (KeptWindows{{{22, next}}, next}));
    std::filesystem::remove_all(state);
}

// Codes the packet path spent: learned with their set's timeout (P + 2T = 50),
// on disk as soon as they are learned once the first pass opened the journal,
// waiting events drained before a repair, handed to the repair and to the
// set-up of a reload.
TEST_F(LoopFixture, LearnedCodesAreJournaledAtOnceDrainedBeforeARepairAndPutBack) {
    const auto state = fmt::format("{}/loop_learned_{}", ::testing::TempDir(), ::getpid());
    std::filesystem::remove_all(state);
    start("ports: {22: {psk: alpha}}\n", {.spent_codes_dir = state});
    int drains = 0;
    // Stands for an event waiting to be read: each drain learns code 8 anew, at the next scripted
    // time.
    pending_spent = [&] {
        ++drains;
        loop->learn_spent(22, 8);
    };
    // Passes take their time as an argument, so the scripted clock serves the learnings alone. The
    // one for port 443 uses up no entry: after second 0 for code 7, code 8 is learned at second 1
    // in the repair and at second 4 in the reload.
    times = {window_start, window_start + 1, window_start + 4};  // the clock of each learning
    loop->learn_spent(22, 7);
    loop->learn_spent(443, 9);  // no such port: nothing to refuse it in
    EXPECT_FALSE(std::filesystem::exists(spent_codes_path(state)));
    loop->pass(window_start);
    EXPECT_EQ(load_spent_codes(state, window_start), (std::vector<SavedCode>{{22, 7, window_start + 50}}))
        << "the first pass writes what was learned before it";
    // The inode is kept for comparison: a file replaced by a new one would have another.
    struct stat written {};
    ASSERT_EQ(::stat(spent_codes_path(state).c_str(), &written), 0);

    firewall.calls.clear();
    ruleset_changed = true;
    loop->pass(window_start + 2);
    EXPECT_EQ(drains, 1);
    // Code 7 expires at second 50 and code 8, learned at 1, at 51; at second 2 that leaves 48 and
    // 49. Code 8 can be in this call only because the drain comes before the repair.
    EXPECT_THAT(firewall.calls, ElementsAre(fmt::format("repair 22 known 22:7+48 known 22:8+49 issued 22:{}+38",
                                                        code("alpha", 22, 30, window_start))));
    EXPECT_EQ(load_spent_codes(state, window_start),
              (std::vector<SavedCode>{{22, 7, window_start + 50}, {22, 8, window_start + 51}}))
        << "the code drained at the repair is on disk already";

    // Without a change there is no repair and so no drain, which leaves the scripted time of
    // second 4 for the reload.
    ruleset_changed = false;
    loop->pass(window_start + 3);
    loop->pass(window_start + 4);
    struct stat appended {};
    ASSERT_EQ(::stat(spent_codes_path(state).c_str(), &appended), 0);
    EXPECT_EQ(appended.st_ino, written.st_ino) << "appended to, never rewritten while it is small";

    firewall.calls.clear();
    write("ports: {22: {psk: alpha, tolerance: 20}}\n");
    reload_flag = true;
    ASSERT_FALSE(loop->reload());
    // The lives count from second 4: 50 - 4 = 46 for code 7, and 50 for code 8, which the drain
    // has just learned again. That learning still used the old timeout of 50, although the new set
    // gets 70.
    EXPECT_THAT(firewall.calls,
                ElementsAre("set_up 22 verdict=drop size=30 timeout=70 knock_log=off known 22:7+46 known 22:8+50"));
    EXPECT_EQ(drains, 2);
    // Code 8 was learned twice but comes back once, with the later expiry, 4 + 50 = 54.
    EXPECT_EQ(load_spent_codes(state, window_start),
              (std::vector<SavedCode>{{22, 7, window_start + 50}, {22, 8, window_start + 54}}));
    std::filesystem::remove_all(state);
}

// A code learned again and again (its set replaced by reloads, say) grows the
// journal, never the ledger: once the lines outnumber the codes by far, a
// pass rewrites the file with one line per code.
TEST_F(LoopFixture, AJournalOfManyMoreLinesThanCodesIsCompacted) {
    const auto state = fmt::format("{}/loop_compact_{}", ::testing::TempDir(), ::getpid());
    std::filesystem::remove_all(state);
    start("ports: {22: {psk: alpha}}\n", {.spent_codes_dir = state});
    constexpr std::size_t learnings = 1100;
    for (std::size_t i = 0; i <= learnings; ++i) times.push_back(window_start + i);
    loop->pass(window_start);
    for (std::size_t i = 0; i < learnings; ++i) {
        loop->learn_spent(22, 7);
        // Called after each learning, this gives the file a line for each, 1100 below the heading,
        // though they all concern a single code.
        loop->journal_learned();
    }
    const auto lines = [&] {
        std::ifstream file(spent_codes_path(state));
        return std::count(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>(), '\n');
    };
    EXPECT_EQ(lines(), 1 + static_cast<long>(learnings));
    loop->pass(window_start + 1);
    EXPECT_EQ(lines(), 2);
    // The last learning was at second 1099, so the line kept is the one with the newest expiry,
    // 1099 + 50 = 1149.
    EXPECT_EQ(load_spent_codes(state, window_start),
              (std::vector<SavedCode>{{22, 7, window_start + learnings - 1 + 50}}));
    std::filesystem::remove_all(state);
}

// Events the kernel dropped may have been spent codes: the next pass reads
// the spent sets once and knows, and keeps, what they hold.
TEST_F(LoopFixture, LostEventsAreMadeUpForByReadingTheSpentSetsOnce) {
    const auto state = fmt::format("{}/loop_relearn_{}", ::testing::TempDir(), ::getpid());
    std::filesystem::remove_all(state);
    start("ports: {22: {psk: alpha}, 443: {psk: beta}}\n", {.spent_codes_dir = state});
    // Port, then code and seconds left in the set. The first pass is at second 0, so 30 and 12
    // become the expiry times window_start + 30 and window_start + 12.
    firewall.spent = {{22, {{7, 30}}}, {443, {{9, 12}}}};
    loop->relearn_spent();
    loop->pass(window_start);
    loop->pass(window_start + 1);
    // Two passes but one read: the request is used up once it has been met.
    EXPECT_THAT(firewall.calls, Contains("spent_codes 22 443").Times(1));
    EXPECT_EQ(load_spent_codes(state, window_start),
              (std::vector<SavedCode>{{22, 7, window_start + 30}, {443, 9, window_start + 12}}));
    std::filesystem::remove_all(state);
}

// calls is what is expected after the first pass's allow_all; leave_policy goes as text into both
// the YAML and the test's name.
struct ExitCase {
    const char* leave_policy;
    std::vector<std::string> calls;
};
void PrintTo(const ExitCase& c, std::ostream* out) { *out << "leave_policy: " << c.leave_policy; }
// WithParamInterface adds the parameter alone. TestWithParam would bring in a second
// ::testing::Test beside the one LoopFixture already has.
class LoopExit : public LoopFixture, public ::testing::WithParamInterface<ExitCase> {};

// Under leave_policy the closing withdrawal hands the codes over from its own read-back.
TEST_P(LoopExit, KeepsTheSpentCodesBeforeTheSetsGo) {
    const auto state = fmt::format("{}/loop_state_{}", ::testing::TempDir(), ::getpid());
    std::filesystem::remove_all(state);
    start(fmt::format("leave_policy: {}\nports: {{22: {{psk: alpha}}, 443: {{psk: beta}}}}\n", GetParam().leave_policy),
          {.spent_codes_dir = state});
    // Code 7 has 30 s left in its set and code 8 only 1; the set of port 443 is empty. The exit
    // reads the clock at second 5, which makes the saved expiry times 35 and 6. Counted from the
    // first pass they would be 5 s too early.
    firewall.spent = {{22, {{7, 30}, {8, 1}}}, {443, {}}};
    times = {window_start, window_start + 5};
    after_sleep[1] = [this] { exit_flag = true; };
    EXPECT_EQ(loop->run(), 0);
    EXPECT_EQ(firewall.calls.front(), fmt::format("allow_all 22:{}+40 443:{}+40", code("alpha", 22, 30, window_start),
                                                  code("beta", 443, 30, window_start)));
    EXPECT_THAT(std::vector(firewall.calls.begin() + 1, firewall.calls.end()), ElementsAreArray(GetParam().calls));
    EXPECT_EQ(load_spent_codes(state, window_start + 5),
              (std::vector<SavedCode>{{22, 7, window_start + 35}, {22, 8, window_start + 6}}));
    std::filesystem::remove_all(state);
}

// The spent sets have to be read before delete_all removes them, hence that order; the withdrawals
// under leave_policy need no read call of their own.
INSTANTIATE_TEST_SUITE_P(
    LeavePolicy, LoopExit,
    ::testing::Values(ExitCase{"false", {"spent_codes 22 443", "delete_all"}},
                      ExitCase{"true", {"withdraw close 22 verdict=drop", "withdraw close 443 verdict=drop"}}),
    [](const ::testing::TestParamInfo<ExitCase>& info) {
        return std::string("leave_policy_") + info.param.leave_policy;
    });

}  // namespace
}  // namespace wicketry
