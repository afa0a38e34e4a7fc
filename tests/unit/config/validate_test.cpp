// Validation through parse_config: ranges, empty keys, key coverage, and the
// report's rendering with every violation of a file in one message.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "config/load.hpp"
#include "config/validate.hpp"

namespace wicketry::config {
namespace {

// Splits at newlines and sorts, so that two reports compare equal whatever the order of their
// lines. Repeated lines stay in the vector, so a violation reported twice where one is expected
// still fails. A final newline adds no empty line, because getline stops at the end of the text.
std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

struct Case {
    const char* name;
    std::string document;
    std::vector<std::string> lines;  // of the report; empty when the file passes
};

// Names the case instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Each Case becomes a test of its own, so one wrong report does not hide the others.
class Validation : public ::testing::TestWithParam<Case> {};

// Runs the whole path from document text to report. A case without lines must parse. Any other
// must fail with ConfigValidation and with exactly the listed lines, so an unexpected extra line
// fails as well as a missing one.
TEST_P(Validation, Report) {
    const auto result = parse_config(GetParam().document, "test.yaml");
    if (GetParam().lines.empty()) {
        // The streamed message is evaluated only when the expectation fails, so error() is not
        // asked of a result that holds a configuration.
        EXPECT_TRUE(result.has_value()) << result.error().display();
        return;
    }
    ASSERT_FALSE(result.has_value());
    // The pointer is null when the error is of another kind, for example a reading error; the
    // assertion below must stop the test before it is dereferenced.
    const auto* failure = result.error().as<DaemonError::ConfigValidation>();
    ASSERT_NE(failure, nullptr) << result.error().display();
    // The expected lines are joined and sent through the same split and sort as the report, so a
    // case may list them in any order. The order inside one line still counts.
    EXPECT_EQ(sorted_lines(failure->source.display()), sorted_lines([&] {
                  std::string joined;
                  for (const auto& line : GetParam().lines) joined += line + "\n";
                  return joined;
              }()));
}

// The text after the field path, shared by the period cases of the file and of a single section.
// Both bounds are allowed values: 1 and 86400 pass, 0 and 86401 do not.
const std::string period_0 = "Validation error: range [{min: 1.0, max: 86400.0, value: 0}]";
const std::string empty_psk = "Validation error: Empty PSK value [{}]";

// Field failures name a port by its place in the document counted from 0, so 8443 as the third
// port is ports[2], while the missing-key line under __all__ lists port numbers. A rejected number
// is repeated up to 15 digits and left out from 16 on: 999999999999999 appears as value,
// 1000000000000000 does not. Case names become test names, so they must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rules, Validation,
    ::testing::Values(
        Case{"empty_ports", "ports: {}", {}},
        Case{"period_bounds_pass", "ports: {1: {psk: a, period: 1}, 2: {psk: a, period: 86400}}", {}},
        Case{"period_zero", "ports: {22: {psk: a, period: 0}}", {"ports[0].period: " + period_0}},
        Case{"period_above",
             "ports: {22: {psk: a, period: 86401}}",
             {"ports[0].period: Validation error: range [{min: 1.0, max: 86400.0, value: 86401}]"}},
        Case{"tolerance_bounds_pass", "ports: {1: {psk: a, tolerance: 0}, 2: {psk: a, tolerance: 86400}}", {}},
        Case{"tolerance_above",
             "ports: {22: {psk: a, tolerance: 999999999999999}}",
             {"ports[0].tolerance: Validation error: range [{max: 86400.0, value: 999999999999999}]"}},
        // As long as a key: an all-digit key pasted unquoted is not repeated.
        Case{"tolerance_as_long_as_a_key",
             "ports: {22: {psk: a, tolerance: 1000000000000000}}",
             {"ports[0].tolerance: Validation error: range [{max: 86400.0}]"}},
        Case{"period_is_an_unquoted_key",
             "ports: {22: {psk: a, period: 18446744073709551615}}",
             {"ports[0].period: Validation error: range [{min: 1.0, max: 86400.0}]"}},
        Case{"global_period_checked_even_when_unused",
             "ports: {22: {psk: a, period: 30}}\nglobal: {period: 0}",
             {"global.period: " + period_0}},
        Case{"missing_psk",
             "ports: {22: {period: 30}, 80: {psk: a}, 443: {}}",
             {"__all__: Validation error: Missing psk for ports [{ports: [22, 443]}]"}},
        Case{"global_psk_covers", "ports: {22: {}, 443: {}}\nglobal: {psk: g}", {}},
        Case{"global_without_psk_does_not_cover",
             "ports: {22: {}}\nglobal: {period: 5}",
             {"__all__: Validation error: Missing psk for ports [{ports: [22]}]"}},
        Case{"empty_global_psk_reported_once",
             "ports: {22: {}}\nglobal: {psk: ''}",
             {"global.psk.psk string: " + empty_psk}},
        Case{"empty_port_psk", "ports: {22: {psk: \"\"}}", {"ports[0].psk.psk string: " + empty_psk}},
        Case{"empty_strings_in_list",
             "ports: {22: {psk: ['', a, '']}}",
             {"ports[0].psk.psk list: " + empty_psk + ", " + empty_psk}},
        Case{"empty_list_passes", "ports: {22: {psk: []}}", {}},
        Case{"spaces_are_not_empty", "ports: {22: {psk: '   '}}", {}},
        Case{"position_is_not_port_number",
             "ports: {22: {psk: a}, 443: {psk: a}, 8443: {psk: a, tolerance: 90000}}",
             {"ports[2].tolerance: Validation error: range [{max: 86400.0, value: 90000}]"}},
        // One port lacks a key, the second in order has period 0: both reported.
        Case{"spec_example",
             "ports: {22: {period: 30}, 443: {psk: a, period: 0}}",
             {"__all__: Validation error: Missing psk for ports [{ports: [22]}]", "ports[1].period: " + period_0}},
        // Nested failures of one section follow each other on one line.
        Case{"everything_at_once",
             "ports:\n  22: {psk: '', period: 0}\n  80: {}\n  443: {psk: [a, ''], tolerance: 86401}\n"
             "global: {period: 100000}\n",
             {"__all__: Validation error: Missing psk for ports [{ports: [80]}]",
              "ports[0].period: " + period_0 + "ports[0].psk.psk string: " + empty_psk +
                  "ports[2].tolerance: Validation error: range [{max: 86400.0, value: 86401}]ports[2].psk.psk list: " +
                  empty_psk,
              "global.period: Validation error: range [{min: 1.0, max: 86400.0, value: 100000}]"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ValidationMessage, NamesThePathAndTheWholeReport) {
    // One port breaks two rules, having no key and a period of 0, so the message has to carry a
    // line from each.
    const auto result = parse_config("ports: {22: {period: 0}}", "/etc/wicketry-nftables/config.yaml");
    ASSERT_FALSE(result.has_value());
    const std::string message = result.error().display();
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix check; npos, when nothing matches, differs from 0.
    EXPECT_EQ(message.rfind("Unable to validate config at '/etc/wicketry-nftables/config.yaml': ", 0), 0u) << message;
    EXPECT_NE(message.find("__all__: Validation error: Missing psk for ports [{ports: [22]}]"), std::string::npos);
    EXPECT_NE(message.find("ports[0].period: " + period_0), std::string::npos);
}

TEST(ValidationMessage, ReadingErrorsAreNotValidated) {
    // Both a reading problem and a validation problem: only the first is told.
    const auto result = parse_config("ports: {22: {period: 0, reject: maybe}}", "c.yaml");
    // The value of reject cannot be read as a boolean, so the error is ConfigParse although period
    // 0 is out of range as well. Its path holds the port number, ports.22, and not the position
    // used in validation reports.
    ASSERT_FALSE(result.has_value());
    ASSERT_TRUE(result.error().is<DaemonError::ConfigParse>()) << result.error().display();
    EXPECT_EQ(result.error().display().rfind("Unable to parse config at 'c.yaml': ports.22.reject: ", 0), 0u)
        << result.error().display();
}

// Validates one section without a document around it, so the paths start at the field and have no
// ports[0] before them. A default section passes. The comparison is on the unsorted text: period
// comes before psk on a line of its own, and the two empty strings of the list give two failures
// joined by a comma.
TEST(ValidateDirectly, SectionAndKeyReports) {
    PortConfig port;
    EXPECT_TRUE(validate(port).has_value());
    port.period = 0;
    port.psk = PskPortConfig{PskPortConfig::List{{"", ""}}};
    const auto report = validate(port);
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error().display(), "period: " + period_0 + "\npsk.psk list: " + empty_psk + ", " + empty_psk);
}

}  // namespace
}  // namespace wicketry::config
