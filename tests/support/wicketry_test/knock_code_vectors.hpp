#pragma once
// The shared table of reference knock codes (knock-codes.tsv), made apart from
// this code: one row per case, tab-separated, `#` starts a comment line.

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace wicketry::test_support {

struct KnockCodeVector {
    std::vector<std::uint8_t> psk;  // may be empty
    std::uint16_t port;
    std::uint64_t period;
    std::uint64_t t;
    std::uint64_t window;
    std::vector<std::uint8_t> key_block;
    std::uint32_t code;
    std::string note;

    std::string psk_text() const { return {psk.begin(), psk.end()}; }
};

namespace detail {

inline std::vector<std::uint8_t> from_hex(const std::string& hex) {
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd-length hex: " + hex);
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

}  // namespace detail

// Every row of the table; throws when it is missing or a row is malformed, so
// that a broken table fails the tests instead of thinning them.
inline std::vector<KnockCodeVector> knock_code_vectors() {
    const std::string path = std::string(WICKETRY_TEST_VECTORS_DIR) + "/knock-codes.tsv";
    std::ifstream file(path);
    if (!file) throw std::runtime_error("cannot open " + path);
    std::vector<KnockCodeVector> vectors;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line.starts_with('#')) continue;
        std::vector<std::string> f;
        std::istringstream row(line);
        // getline keeps empty fields, such as the empty psk.
        for (std::string field; std::getline(row, field, '\t');) f.push_back(field);
        if (f.size() != 8) throw std::runtime_error("expected 8 fields: " + line);
        vectors.push_back({detail::from_hex(f[0]), static_cast<std::uint16_t>(std::stoul(f[1])), std::stoull(f[2]),
                           std::stoull(f[3]), std::stoull(f[4]), detail::from_hex(f[5]),
                           static_cast<std::uint32_t>(std::stoull(f[6])), f[7]});
    }
    return vectors;
}

}  // namespace wicketry::test_support
