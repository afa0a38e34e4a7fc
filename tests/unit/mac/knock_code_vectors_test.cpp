// The knock codes of the shared reference table, made apart from this code:
// the contract every client is built against.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <wicketry/mac.hpp>

namespace {

struct Vector {
    std::vector<std::uint8_t> psk;
    std::uint16_t port;
    std::uint64_t period;
    std::uint64_t t;
    std::uint64_t window;
    std::vector<std::uint8_t> key_block;
    std::uint32_t code;
    std::string note;
};

std::vector<std::uint8_t> from_hex(const std::string& hex) {
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd-length hex: " + hex);
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    // getline keeps empty fields, such as the empty psk.
    while (std::getline(in, field, '\t')) fields.push_back(field);
    return fields;
}

std::vector<Vector> load_vectors() {
    const std::string path = std::string(WICKETRY_TEST_VECTORS_DIR) + "/knock-codes.tsv";
    std::ifstream file(path);
    if (!file) throw std::runtime_error("cannot open " + path);
    std::vector<Vector> vectors;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line.starts_with('#')) continue;
        const auto f = split_tabs(line);
        if (f.size() != 8) throw std::runtime_error("expected 8 fields: " + line);
        vectors.push_back({from_hex(f[0]), static_cast<std::uint16_t>(std::stoul(f[1])), std::stoull(f[2]),
                           std::stoull(f[3]), std::stoull(f[4]), from_hex(f[5]),
                           static_cast<std::uint32_t>(std::stoull(f[6])), f[7]});
    }
    return vectors;
}

TEST(KnockCodeVectors, EveryRowIsReproduced) {
    std::vector<Vector> vectors;
    ASSERT_NO_THROW(vectors = load_vectors());
    ASSERT_FALSE(vectors.empty());

    for (const auto& v : vectors) {
        SCOPED_TRACE(v.note + " (port " + std::to_string(v.port) + ", P " + std::to_string(v.period) + ", t " +
                     std::to_string(v.t) + ")");
        EXPECT_EQ(wicketry::window_index(v.t, v.period), v.window);
        EXPECT_EQ(wicketry::key_block(v.psk, v.port), v.key_block);
        EXPECT_EQ(wicketry::SequenceMac::create(v.psk, v.port, v.period).sequence_at(v.t), v.code);

        // A configured key reaches the library as text; its bytes must go in unchanged.
        const std::string text(v.psk.begin(), v.psk.end());
        EXPECT_EQ(wicketry::SequenceMac::create(std::string_view(text), v.port, v.period).sequence_at(v.t), v.code);
    }
}

}  // namespace
