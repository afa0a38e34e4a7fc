/*
 * Checks the daemon's log from the text of a timestamp to the bytes written. The formatter tests
 * build a log_msg and format it straight into a buffer, with and without the journal's priority
 * prefix. The output test drives a real sink over two pipes, one for the log and one for the
 * reports of failed writes, and fills and drains the first to switch between failure and success.
 */
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>

#include "main/logging.hpp"

namespace wicketry {
namespace {

using namespace std::chrono;

// The wall clock is handed to the formatter as a tm, so the expected text does not depend on the
// host's time zone. Months count from 0, so 4 is May.
std::tm may_first_noon_07() {
    std::tm local{};
    local.tm_year = 2024 - 1900;
    local.tm_mon = 4;
    local.tm_mday = 1;
    local.tm_hour = 12;
    local.tm_min = 0;
    local.tm_sec = 7;
    return local;
}

// 1714557607 is 10:00:07 UTC, which fits the tm only at +02:00. The cases at +00:00 and -05:30
// show 12:00:07 all the same: date and time come from the tm, and the instant supplies the
// fraction. Zeros stay within a group of three digits: 120ms gives .120 and 100us gives .000100.
TEST(TimestampTest, FractionUsesTheFewestOfZeroThreeSixOrNineDigits) {
    struct Case {
        nanoseconds fraction;
        seconds offset;
        const char* expected;
    };
    const Case cases[] = {
        {0ns, 2h, "2024-05-01T12:00:07+02:00"},
        {120ms, 2h, "2024-05-01T12:00:07.120+02:00"},
        {123456us, 2h, "2024-05-01T12:00:07.123456+02:00"},
        {123456789ns, 2h, "2024-05-01T12:00:07.123456789+02:00"},
        {1ns, 0s, "2024-05-01T12:00:07.000000001+00:00"},
        {100us, -(5h + 30min), "2024-05-01T12:00:07.000100-05:30"},
    };
    for (const auto& c : cases) {
        const system_clock::time_point when{duration_cast<system_clock::duration>(seconds(1714557607) + c.fraction)};
        EXPECT_EQ(format_timestamp(when, c.offset, may_first_noon_07()), c.expected);
    }
}

TEST(LineFormatterTest, WholeLineLayout) {
    spdlog::details::log_msg msg("wicketry_nftables::nftables", spdlog::level::warn, "first\nsecond");
    spdlog::memory_buf_t out;
    LineFormatter{}.format(msg, out);
    const std::string line(out.data(), out.size());
    const std::regex layout(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d{2}:\d{2} )"
                            R"(WARN wicketry_nftables::nftables - first\nsecond\n$)");
    EXPECT_TRUE(std::regex_match(line, layout)) << line;
}

TEST(LineFormatterTest, LevelNames) {
    const std::pair<spdlog::level::level_enum, const char*> levels[] = {{spdlog::level::err, " ERROR "},
                                                                        {spdlog::level::warn, " WARN "},
                                                                        {spdlog::level::info, " INFO "},
                                                                        {spdlog::level::debug, " DEBUG "},
                                                                        {spdlog::level::trace, " TRACE "}};
    for (const auto& [level, name] : levels) {
        spdlog::details::log_msg msg("wicketry_nftables", level, "m");
        spdlog::memory_buf_t out;
        LineFormatter{}.format(msg, out);
        EXPECT_NE(std::string(out.data(), out.size()).find(name), std::string::npos) << name;
    }
}

TEST(LineFormatterTest, JournalPrefixIsTheSyslogPriorityOnEveryLine) {
    const std::pair<spdlog::level::level_enum, const char*> levels[] = {
        {spdlog::level::critical, "<3>"}, {spdlog::level::err, "<3>"},   {spdlog::level::warn, "<4>"},
        {spdlog::level::info, "<6>"},     {spdlog::level::debug, "<7>"}, {spdlog::level::trace, "<7>"}};
    for (const auto& [level, prefix] : levels) {
        spdlog::details::log_msg msg("wicketry_nftables", level, "first\nsecond");
        spdlog::memory_buf_t plain, prefixed;
        LineFormatter{}.format(msg, plain);
        LineFormatter{true}.format(msg, prefixed);
        std::string expected(plain.data(), plain.size());
        // The first newline is the one inside the message, so the second part gets its own prefix
        // there; nothing follows the newline that ends the record.
        expected.insert(expected.find('\n') + 1, prefix);
        expected.insert(0, prefix);
        EXPECT_EQ(std::string(prefixed.data(), prefixed.size()), expected);
    }
}

// Both numbers have to be complete: 66306:1234567x fails on what follows the inode, and an empty
// part does not count as 0, which is why two cases ask for device 0.
TEST(JournalStreamTest, MatchesOnlyTheSameDeviceAndInode) {
    EXPECT_TRUE(is_journal_stream("66306:1234567", 66306, 1234567));
    EXPECT_FALSE(is_journal_stream(nullptr, 66306, 1234567));
    EXPECT_FALSE(is_journal_stream("66306:1234568", 66306, 1234567));
    EXPECT_FALSE(is_journal_stream("66305:1234567", 66306, 1234567));
    EXPECT_FALSE(is_journal_stream("66306", 66306, 1234567));
    EXPECT_FALSE(is_journal_stream("66306:1234567x", 66306, 1234567));
    EXPECT_FALSE(is_journal_stream(":1234567", 0, 1234567));
    EXPECT_FALSE(is_journal_stream("", 0, 0));
}

// A pipe whose write end does not block, so that "full" is a failed write.
struct Pipe {
    int ends[2] = {-1, -1};
    Pipe() {
        if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    }
    ~Pipe() {
        ::close(ends[0]);
        ::close(ends[1]);
    }
    // A non-blocking write of at most PIPE_BUF bytes, 4096 on Linux, goes into a pipe whole or
    // fails, so the blocks may stop with some room left. Single bytes use that up; otherwise a
    // short log line could still fit.
    void fill() const {
        const std::string block(4096, 'x');
        while (::write(ends[1], block.data(), block.size()) > 0) {}
        while (::write(ends[1], "x", 1) > 0) {}
    }
    // The read end is non-blocking too, so reading an emptied pipe fails and ends the loop instead
    // of waiting for a writer.
    std::string drain() const {
        std::string all;
        char buffer[65536];
        ::ssize_t got = 0;
        while ((got = ::read(ends[0], buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<std::size_t>(got));
        return all;
    }
};

TEST(LogOutputTest, FailedWritesAreReportedOncePerRun) {
    Pipe output, errors;
    auto sink = make_log_output(output.ends[1], errors.ends[1]);
    const auto log = [&](const char* text) {
        sink->log(spdlog::details::log_msg("wicketry_nftables", spdlog::level::info, text));
    };

    log("first");
    EXPECT_NE(output.drain().find("INFO wicketry_nftables - first\n"), std::string::npos);
    EXPECT_EQ(errors.drain(), "");

    // With the pipe full each of the three lines fails, but only the first failure is written to
    // errors. Draining lets "back" through, which ends the run, so the next failure gives the same
    // message once more.
    output.fill();
    log("lost one");
    log("lost two");
    log("lost three");
    const auto first_run = errors.drain();
    EXPECT_EQ(
        first_run,
        "Unable to write to the log: Resource temporarily unavailable (os error 11); lines are lost until writing "
        "works again\n");

    (void)output.drain();
    log("back");
    EXPECT_NE(output.drain().find(" - back\n"), std::string::npos);
    output.fill();
    log("lost again");
    EXPECT_EQ(errors.drain(), first_run) << "a new run of failures is reported again";
}

}  // namespace
}  // namespace wicketry
