// Reading whether this host forwards, from a copy of the two /proc/sys files
// laid out in a folder of the test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <fmt/format.h>

#include "install/forwarding.hpp"

namespace wicketry::install {
namespace {

struct Case {
    const char* name;
    std::optional<std::string> ipv4;  // the file's content; none: no file
    std::optional<std::string> ipv6;
    std::optional<Forwarding> expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ReadForwarding : public ::testing::TestWithParam<Case> {
protected:
    void TearDown() override { std::filesystem::remove_all(root_); }

    void put(const std::string& relative, const std::optional<std::string>& content) {
        if (!content) return;
        const auto path = std::filesystem::path(root_) / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << *content;
    }

    // ctest runs each test as its own process, in parallel: one folder per process.
    std::string root_ = fmt::format("{}/forwarding_{}", ::testing::TempDir(), ::getpid());
};

TEST_P(ReadForwarding, BothFamilies) {
    const auto& c = GetParam();
    put("net/ipv4/ip_forward", c.ipv4);
    put("net/ipv6/conf/all/forwarding", c.ipv6);
    EXPECT_EQ(read_forwarding(root_), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Files, ReadForwarding,
                         ::testing::Values(Case{"neither", "0\n", "0\n", Forwarding{false, false}},
                                           Case{"ipv4", "1\n", "0\n", Forwarding{true, false}},
                                           Case{"ipv6", "0\n", "1\n", Forwarding{false, true}},
                                           Case{"both", "1\n", "1\n", Forwarding{true, true}},
                                           Case{"without_a_newline", "1", "0", Forwarding{true, false}},
                                           // A kernel booted without IPv6 has no net/ipv6 at all.
                                           Case{"kernel_without_ipv6", "1\n", std::nullopt, Forwarding{true, false}},
                                           Case{"no_ipv4_file", std::nullopt, "1\n", std::nullopt},
                                           Case{"nothing_there", std::nullopt, std::nullopt, std::nullopt},
                                           Case{"empty_file", "", "0\n", std::nullopt},
                                           Case{"neither_0_nor_1", "2\n", "0\n", std::nullopt},
                                           Case{"ipv6_unreadable_text", "0\n", "on\n", std::nullopt},
                                           Case{"longer_text", "10\n", "0\n", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

// The default names the real files; every Linux with /proc has the IPv4 one.
TEST(ReadForwardingOfThisHost, ReadsProcSys) { EXPECT_TRUE(read_forwarding().has_value()); }

}  // namespace
}  // namespace wicketry::install
