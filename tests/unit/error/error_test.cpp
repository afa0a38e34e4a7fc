/*
 * Pins the exact text of DaemonError's two forms, display() and debug(), and the results of three
 * UTF-8 helpers from text. The error cases form a table: render_cases() builds it,
 * two_problem_report() supplies the nested report for one row, and RenderTest runs once per row.
 * The wording of system errors is asked from OsError at run time, while error and signal numbers
 * are spelled out.
 */
#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/text.hpp"

namespace wicketry {
namespace {

using E = DaemonError;

// The name becomes the end of the test's name, so GoogleTest needs it unique and made of letters,
// digits and underscores.
struct RenderCase {
    const char* name;
    DaemonError error;
    std::string display;
    std::string debug;
};

// One problem sits at the top level and one under an element of ports, so a single row covers both
// depths. display() flattens them to two lines, headed __all__ and ports[1].period; debug() keeps
// the nesting.
ValidationReport two_problem_report() {
    ValidationReport report;
    report.add_field_error("__all__", FieldError{"Missing psk for ports", {{"ports", std::vector<std::uint16_t>{22}}}});
    ValidationReport port;
    // The types decide the digits: the doubles must show as 1.0 and 86400.0, the std::uint64_t as
    // plain 0. Both texts expect the parameters in this order.
    port.add_field_error("period", FieldError{"range", {{"min", 1.0}, {"max", 86400.0}, {"value", std::uint64_t{0}}}});
    report.add_position("ports", 1, port);
    return report;
}

// The NUL case passes length 7, since a std::string made from the bare literal would stop after
// flush. The path with \xff is split before b, which the hex escape would otherwise swallow as a
// digit. For that byte display() puts U+FFFD (EF BF BD), while debug() writes \xff.
std::vector<RenderCase> render_cases() {
    // This wording can differ between C libraries, so it is no literal here. The code 2 beside it
    // in the expected texts relies on the Linux value of ENOENT.
    const std::string enoent = OsError{ENOENT}.message();
    return {
        {"nftables_empty_msg", E::Nftables{""}, "nftables error: ", R"(Nftables { msg: "" })"},
        {"nftables_unspecified", E::Nftables{"Unspecified error"}, "nftables error: Unspecified error",
         R"(Nftables { msg: "Unspecified error" })"},
        {"nftables_escapes", E::Nftables{"Error: \"x\"\\\t\r\x01\n"}, "nftables error: Error: \"x\"\\\t\r\x01\n",
         R"(Nftables { msg: "Error: \"x\"\\\t\r\u{1}\n" })"},
        {"nul_error_multiline_cmd", E::NulError{NulByteError{5, std::string("flush\0x", 7)}, "\n  flush chain;\n"},
         "CString construction error for '\n  flush chain;\n'",
         R"(NulError { source: NulByteError { position: 5, bytes: "flush\0x" }, cmd: "\n  flush chain;\n" })"},
        {"utf8_error", E::Utf8Error{Utf8DecodeError{3, 1}, "list set inet wicketry x"},
         "UTF-8 error when parsing result of 'list set inet wicketry x'",
         R"(Utf8Error { source: Utf8DecodeError { valid_up_to: 3, error_len: 1 }, cmd: "list set inet wicketry x" })"},
        {"config_io", E::ConfigIO{"/etc/wicketry-nftables/config.yaml", OsError{ENOENT}},
         "Unable to access config at '/etc/wicketry-nftables/config.yaml': " + enoent + " (os error 2)",
         R"(ConfigIO { path: "/etc/wicketry-nftables/config.yaml", source: Os { code: 2, message: ")" + enoent +
             R"(" } })"},
        {"config_io_invalid_utf8_path",
         E::ConfigIO{"/tmp/a\xff"
                     "b",
                     OsError{ENOENT}},
         "Unable to access config at '/tmp/a\xEF\xBF\xBD"
         "b': " +
             enoent + " (os error 2)",
         R"(ConfigIO { path: "/tmp/a\xffb", source: Os { code: 2, message: ")" + enoent + R"(" } })"},
        {"config_parse", E::ConfigParse{"c.yaml", YamlError{"missing field `ports`", 1, 1}},
         "Unable to parse config at 'c.yaml': missing field `ports` at line 1 column 1",
         R"(ConfigParse { path: "c.yaml", source: YamlError { message: "missing field `ports`", )"
         R"(line: 1, column: 1 } })"},
        {"config_parse_no_position", E::ConfigParse{"c.yaml", YamlError{"EOF while parsing a value", {}, {}}},
         "Unable to parse config at 'c.yaml': EOF while parsing a value",
         R"(ConfigParse { path: "c.yaml", source: YamlError { message: "EOF while parsing a value", )"
         R"(line: none, column: none } })"},
        {"config_validation", E::ConfigValidation{"c.yaml", two_problem_report()},
         "Unable to validate config at 'c.yaml': __all__: Validation error: Missing psk for ports [{ports: [22]}]\n"
         "ports[1].period: Validation error: range [{min: 1.0, max: 86400.0, value: 0}]",
         R"(ConfigValidation { path: "c.yaml", source: ValidationReport { )"
         R"("__all__": [FieldError { code: "Missing psk for ports", params: {ports: [22]} }], )"
         R"("ports": [1: ValidationReport { )"
         R"("period": [FieldError { code: "range", params: {min: 1.0, max: 86400.0, value: 0} }] }] } })"},
        {"configure_logging", E::ConfigureLogging{LoggingConfigErrors{{"no output"}}},
         "Unable to configure logging: no output",
         R"(ConfigureLogging { source: LoggingConfigErrors { errors: ["no output"] } })"},
        {"init_logging", E::InitLogging{LoggerAlreadyInstalled{}},
         "Unable to init logging: a logger has already been installed",
         "InitLogging { source: LoggerAlreadyInstalled }"},
        {"register_sighup", E::RegisterSignal{SIGHUP, OsError{EINVAL}},
         "Unable to register signal 1: " + OsError{EINVAL}.message() + " (os error 22)",
         R"(RegisterSignal { signal: 1, source: Os { code: 22, message: ")" + OsError{EINVAL}.message() + R"(" } })"},
        {"caps", E::Caps{CapsError{"caps error: capset failure: Operation not permitted (os error 1)"}},
         "Unable to drop capabilities: caps error: capset failure: Operation not permitted (os error 1)",
         R"x(Caps { source: CapsError("caps error: capset failure: Operation not permitted (os error 1)") })x"},
    };
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RenderCase.
void PrintTo(const RenderCase& c, std::ostream* out) { *out << c.name; }

class RenderTest : public ::testing::TestWithParam<RenderCase> {};

TEST_P(RenderTest, DisplayAndDebugForms) {
    const auto& c = GetParam();
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
}

// ValuesIn copies the rows, so the temporary vector may go. The suite registers as
// EveryKind/RenderTest, apart from the plain RenderTest below.
INSTANTIATE_TEST_SUITE_P(EveryKind, RenderTest, ::testing::ValuesIn(render_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RenderTest, LongReportsAreNeverTruncated) {
    const std::string msg(100'000, 'x');
    EXPECT_EQ(DaemonError(E::Nftables{msg}).display(), "nftables error: " + msg);
}

// An error holds the count of valid bytes before the fault and the fault's length. An error
// without a length means that the input ended inside a character.
struct Utf8Case {
    std::string bytes;
    std::optional<Utf8DecodeError> error;
    std::string lossy;
};

TEST(TextTest, Utf8CheckingAndLossyConversion) {
    // E2 82 at the end of the input could still be completed, so it has no length; followed by z
    // it is a fault of 2 bytes and gives one U+FFFD. In the last two rows the fault is 1 byte long
    // and the check starts again at the next byte, hence one U+FFFD per byte.
    const std::vector<Utf8Case> cases = {
        {"plain ascii", std::nullopt, "plain ascii"},
        {"p\xC3\xA4ss", std::nullopt, "p\xC3\xA4ss"},
        {"ab\xFF"
         "cd",
         Utf8DecodeError{2, 1},
         "ab\xEF\xBF\xBD"
         "cd"},
        {"ab\xE2\x82", Utf8DecodeError{2, std::nullopt}, "ab\xEF\xBF\xBD"},
        {"\xE2\x82z", Utf8DecodeError{0, 2}, "\xEF\xBF\xBDz"},
        {"\xC0\xAF", Utf8DecodeError{0, 1}, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
        {"\xED\xA0\x80", Utf8DecodeError{0, 1}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::check_utf8(c.bytes), c.error) << c.bytes;
        EXPECT_EQ(text::to_utf8_lossy(c.bytes), c.lossy) << c.bytes;
    }
}

TEST(TextTest, QuotedKeepsPrintableUnicodeAndEscapesControls) {
    // U+0085, stored as C2 85, is escaped by code point and not byte by byte. The expected text is
    // pieced together because a raw literal would not turn \xC3 into a byte.
    EXPECT_EQ(text::quoted("p\xC3\xA4ss \x7F\xC2\x85"), R"("p)"
                                                        "\xC3\xA4"
                                                        R"(ss \u{7f}\u{85}")");
}

}  // namespace
}  // namespace wicketry
