// Ports listed more than once: the reader keeps the last section and names
// every place that listed the port. Each section's key is the line it starts
// on, so that the kept section shows which place won.
#include <gtest/gtest.h>

#include "config/read.hpp"
#include "wicketry_test/config_builders.hpp"

namespace wicketry::config {
namespace {

using Place = RepeatedPort::Place;

struct Case {
    const char* name;
    std::string document;
    std::vector<RepeatedPort> repeated;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RepeatedPorts : public ::testing::TestWithParam<Case> {};

TEST_P(RepeatedPorts, AreNamedWithEveryPlaceAndKeepTheLastSection) {
    const auto& c = GetParam();
    std::vector<RepeatedPort> repeated;
    const auto result = read_config(c.document, nullptr, &repeated);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(repeated, c.repeated);
    for (const auto& port : repeated) {
        ASSERT_TRUE(result->ports.contains(port.port));
        EXPECT_EQ(result->ports.at(port.port).psk, test_support::single(std::to_string(port.places.back().line)))
            << "port " << port.port;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Documents, RepeatedPorts,
    ::testing::Values(
        Case{"each_port_once", "ports:\n  22: {psk: '2'}\n  2222: {psk: '3'}\n  222: {psk: '4'}\n", {}},
        Case{"twice_with_another_between",
             "ports:\n  22:\n    psk: '2'\n  2222:\n    psk: x\n  22:\n    psk: '6'\n    period: 60\n",
             {{22, {{2, 3}, {6, 3}}}}},
        // A leading zero is no octal: 022 is port 22.
        Case{"leading_zeros",
             "ports:\n  022: {psk: '2'}\n  22: {psk: '3'}\n  0022: {psk: '4'}\n",
             {{22, {{2, 3}, {3, 3}, {4, 3}}}}},
        Case{"three_times",
             "ports:\n  443: {psk: '2'}\n  443: {psk: '3'}\n  443: {psk: '4'}\n",
             {{443, {{2, 3}, {3, 3}, {4, 3}}}}},
        // One line of flow style: the columns tell the places apart.
        Case{"flow_on_one_line", "ports: {22: {psk: '1'}, 22: {psk: '1'}}", {{22, {{1, 9}, {1, 25}}}}},
        // Reported in port order, whichever came first in the file.
        Case{"two_ports_in_port_order",
             "ports:\n  8443: {psk: '2'}\n  22: {psk: '3'}\n  8443: {psk: '4'}\n  22: {psk: '5'}\n",
             {{22, {{3, 3}, {5, 3}}}, {8443, {{2, 3}, {4, 3}}}}},
        Case{"bounds",
             "ports:\n  0: {psk: '2'}\n  65535: {psk: '3'}\n  00: {psk: '4'}\n  065535: {psk: '5'}\n",
             {{0, {{2, 3}, {4, 3}}}, {65535, {{3, 3}, {5, 3}}}}},
        Case{"positional_form", "- 22: {psk: '1'}\n  22: {psk: '2'}\n- ~\n- ~\n", {{22, {{1, 3}, {2, 3}}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A replaced section is still read: its errors are the file's errors.
TEST(RepeatedPorts, AReplacedSectionIsReadAllTheSame) {
    const auto result = read_config("ports:\n  22: {period: soon}\n  22: {psk: a}\n");
    ASSERT_FALSE(result);
    EXPECT_EQ(
        result.error().display(),
        "ports.22.period: invalid type: string \"soon\", expected an unsigned 64-bit integer at line 2 column 16");
}

}  // namespace
}  // namespace wicketry::config
