#pragma once
// Listings captured from a real nft (fixtures/capture.sh), plus small edits of
// them for rows nft itself never prints.

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace wicketry::test_support {

inline std::string fixture(std::string_view name) {
    const std::string path = std::string(WICKETRY_NFT_FIXTURES_DIR) + "/" + std::string(name);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("missing fixture " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// `text` with its first `from` replaced by `to`; throws when `from` is absent
// so a re-captured fixture cannot silently defeat a test.
inline std::string edited(std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error("fixture lacks " + std::string(from));
    return text.replace(at, from.size(), to);
}

inline std::string with_crlf(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

}  // namespace wicketry::test_support
