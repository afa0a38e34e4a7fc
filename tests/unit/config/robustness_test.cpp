// Hostile or broken input ends in an error (or a Config) quickly: no stack
// exhaustion from deep nesting, no blow-up from aliases, no crash on noise.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "config/document.hpp"
#include "config/load.hpp"
#include "config/read.hpp"

namespace wicketry::config {
namespace {

// Generous: sanitizer builds on a busy machine are slow; a hang or an
// exponential blow-up is far slower still.
constexpr auto time_limit = std::chrono::seconds(60);

// The parse of `bytes`, failing the test if it takes unreasonably long.
Result<Config> timed_parse(const std::string& bytes) {
    const auto start = std::chrono::steady_clock::now();
    auto result = parse_config(bytes, "hostile.yaml");
    EXPECT_LT(std::chrono::steady_clock::now() - start, time_limit);
    return result;
}

void expect_parse_error(const Result<Config>& result, const std::string& fragment) {
    ASSERT_FALSE(result.has_value());
    ASSERT_TRUE(result.error().is<DaemonError::ConfigParse>()) << result.error().display();
    EXPECT_NE(result.error().display().find(fragment), std::string::npos) << result.error().display();
}

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

const std::string too_deep = "nesting deeper than 64 levels is not supported";

TEST(Robustness, DeepFlowNesting) {
    expect_parse_error(timed_parse(repeat("[", 200000)), too_deep);
    expect_parse_error(timed_parse("ports: {}\nx: " + repeat("{a: ", 100000)), too_deep);
    expect_parse_error(timed_parse(repeat("[", 100000) + repeat("]", 100000)), too_deep);
}

TEST(Robustness, DeepBlockNesting) {
    std::string mappings;
    for (std::size_t i = 0; i < 3000; ++i) mappings += std::string(i, ' ') + "a:\n";
    expect_parse_error(timed_parse(mappings), too_deep);
    expect_parse_error(timed_parse("ports: {}\nx:\n" + repeat("- ", 100000) + "end\n"), too_deep);
    expect_parse_error(timed_parse(repeat("? ", 100000) + "x\n"), too_deep);
}

TEST(Robustness, NestingWithinTheLimitIsFine) {
    const std::size_t depth = yaml::max_depth - 1;  // below the root mapping
    const auto result = timed_parse("ports: {}\nx: " + repeat("[", depth) + repeat("]", depth) + "\n");
    EXPECT_TRUE(result.has_value()) << result.error().display();
}

TEST(Robustness, MultiMegabyteConfiguration) {
    std::string document = "ports:\n";
    for (unsigned port = 1; port <= 65535; ++port)
        document += "  " + std::to_string(port) + ": {psk: \"key-" + std::to_string(port) + "\", period: 60}\n";
    ASSERT_GT(document.size(), 2u << 20);
    const auto result = timed_parse(document);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->ports.size(), 65535u);
    EXPECT_EQ(resolve_port(*result, 65535).keys, std::vector<std::string>{"key-65535"});
}

TEST(Robustness, TooManyNodes) {
    expect_parse_error(timed_parse("ports: {}\nx: [" + repeat("1,", yaml::max_nodes) + "]\n"),
                       "the document holds more than 1048576 nodes");
}

// Billion laughs: nine levels of ten aliases each would be 10^9 strings.
std::string laughs() {
    std::string out = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
    // Appended piece by piece: g++ 12 at -O3 warns (-Wrestrict) about "…" + std::string here.
    for (int level = 1; level <= 9; ++level) {
        const std::string name = std::to_string(level), previous = std::to_string(level - 1);
        out.append("l").append(name).append(": &l").append(name).append(" [");
        for (int i = 0; i < 10; ++i) out.append(i ? ", *l" : "*l").append(previous);
        out += "]\n";
    }
    return out;
}

TEST(Robustness, AliasBombUnderIgnoredKeyIsNeverExpanded) {
    const auto result = timed_parse(laughs() + "ports: {22: {psk: a}}\n");
    EXPECT_TRUE(result.has_value()) << result.error().display();
}

TEST(Robustness, AliasBombAsKeyListFailsAtTheFirstElement) {
    expect_parse_error(timed_parse(laughs() + "ports: {22: {psk: *l9}}\n"), "untagged enum PskPortConfig");
}

TEST(Robustness, AliasBombThroughPortSectionsHitsTheLimit) {
    // One megabyte of keys, shared by a thousand ports: a gigabyte if copied.
    std::string document = "keys: &k [";
    for (int i = 0; i < 256; ++i) document += (i ? ", " : "") + std::string(4096, 'k');
    document += "]\nports:\n";
    for (int port = 0; port < 1000; ++port) document += "  " + std::to_string(port) + ": {psk: *k}\n";
    expect_parse_error(timed_parse(document), "the document grows too large through aliases");
}

TEST(Robustness, AliasesToEnclosingNodes) {
    expect_parse_error(timed_parse("&c [*c, ~, ~]"), "ports: invalid type: sequence, expected a map");
    expect_parse_error(timed_parse("ports: &p {22: {psk: *p}}"), "untagged enum PskPortConfig");
    // The section refers to the `ports` mapping itself; its keys are ignored.
    const auto result = timed_parse("ports: &p {22: *p}\nglobal: {psk: a}");
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->ports.size(), 1u);
}

TEST(Robustness, RandomBytesAreRefused) {
    std::mt19937 random(20240601);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<std::size_t> length(16, 4096);
    for (int i = 0; i < 300; ++i) {
        std::string noise(length(random), '\0');
        for (auto& c : noise) c = static_cast<char>(byte(random));
        expect_parse_error(timed_parse(noise), "");
    }
}

// Documents made of YAML's own punctuation: whatever comes out must be either
// a reading error or a configuration that passed validation.
TEST(Robustness, RandomYamlTokensEndInAnOutcome) {
    static constexpr std::string_view tokens[] = {"[",      "]",  "{",  "}",   ":",     ": ",     ", ",          "- ",
                                                  "\n",     "  ", "? ", "&a ", "*a",    "!!str ", "!x ",         "'",
                                                  "\"",     "|",  ">",  "#",   "---\n", "...\n",  "ports",       "psk",
                                                  "period", "22", "-1", "~",   "true",  "x",      "%YAML 1.2\n", "\\"};
    std::mt19937 random(7);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(tokens) - 1);
    for (int i = 0; i < 2000; ++i) {
        std::string document = i % 2 ? "ports: " : "";
        for (int t = 0; t < 40; ++t) document += tokens[pick(random)];
        const auto result = timed_parse(document);
        if (!result.has_value()) {
            EXPECT_TRUE(result.error().is<DaemonError::ConfigParse>() ||
                        result.error().is<DaemonError::ConfigValidation>())
                << result.error().display();
        }
    }
}

}  // namespace
}  // namespace wicketry::config
