// The used windows' entries, their text form and the choice of the next window to knock with.
#include "knock/used_windows.hpp"

#include <string.h>  // explicit_bzero

#include <algorithm>
#include <array>
#include <charconv>
#include <sstream>

#include <nettle/sha3.h>

namespace wicketry::knock {

namespace {

// The leading '#' makes parse_used_windows() skip this line, and the newline keeps it apart from
// the first entry.
constexpr std::string_view header =
    "# wicketry-knock: windows whose knock codes were sent (address port period key-fingerprint window)\n";
// Part of the hashed input: changing it changes every fingerprint, and entries already on file
// would no longer match their keys.
constexpr std::string_view fingerprint_label = "wicketry-knock used-window record\n";

bool is_fingerprint(std::string_view text) {
    return text.size() == 16 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

template <class T>
bool number(std::string_view text, T& value) {
    // The whole word must be a number that fits T: for a port, "22x" stops early and "70000" is
    // out of range, so both are refused.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && error == std::errc{} && end == text.data() + text.size();
}

std::optional<UsedWindow> parse_line(std::string_view line) {
    std::vector<std::string_view> words;
    while (!line.empty()) {
        // Each single space separates, so two in a row produce an empty word, which makes the line
        // invalid.
        const auto space = line.find(' ');
        words.push_back(line.substr(0, space));
        line = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
    }
    UsedWindow entry;
    // The count comes first because the later tests index into words. A period of 0 is refused
    // since forget_stale_windows() divides by it.
    if (words.size() != 5 || words[0].empty() || !number(words[1], entry.use.port) || entry.use.port == 0 ||
        !number(words[2], entry.use.period) || entry.use.period == 0 || !is_fingerprint(words[3]) ||
        !number(words[4], entry.window))
        return std::nullopt;
    entry.address = std::string{words[0]};
    entry.use.key_id = std::string{words[3]};
    return entry;
}

bool sent_to(std::span<const UsedWindow> entries, const KeyUse& use, const std::string& address, std::uint64_t window) {
    return std::ranges::any_of(entries, [&](const UsedWindow& entry) {
        return entry.window == window && entry.address == address && entry.use == use;
    });
}

}  // namespace

std::string key_fingerprint(std::string_view key) {
    std::string input{fingerprint_label};
    input += key;
    std::array<std::uint8_t, SHA3_256_DIGEST_SIZE> digest{};
    sha3_256_ctx ctx;
    sha3_256_init(&ctx);
    sha3_256_update(&ctx, input.size(), reinterpret_cast<const std::uint8_t*>(input.data()));
    sha3_256_digest(&ctx, digest.size(), digest.data());
    // The context's buffer still holds the end of the key.
    ::explicit_bzero(&ctx, sizeof ctx);
    ::explicit_bzero(input.data(), input.size());
    constexpr const char* hex = "0123456789abcdef";
    std::string text;
    // The first 8 digest bytes give the 16 digits that is_fingerprint() expects, high half first:
    // 0x3f becomes "3f".
    for (std::size_t i = 0; i < 8; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0xf];
    }
    return text;
}

std::string render_used_windows(std::span<const UsedWindow> entries) {
    std::ostringstream text;
    text << header;
    for (const auto& entry : entries)
        text << entry.address << ' ' << entry.use.port << ' ' << entry.use.period << ' ' << entry.use.key_id << ' '
             << entry.window << '\n';
    return text.str();
}

std::expected<std::vector<UsedWindow>, std::string> parse_used_windows(std::string_view text) {
    std::vector<UsedWindow> entries;
    std::size_t number_of_line = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        // An unfinished line is refused even if it would parse: window 1234 cut to 12 would pass
        // as a different window.
        if (end == std::string_view::npos) return std::unexpected("the last line is cut short");
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        // Comment lines count too, so the number in the error is the line's place in the text. One
        // bad line rejects all entries.
        ++number_of_line;
        if (line.starts_with('#')) continue;
        auto entry = parse_line(line);
        if (!entry) return std::unexpected("line " + std::to_string(number_of_line) + " is not a used window");
        entries.push_back(std::move(*entry));
    }
    return entries;
}

void forget_stale_windows(std::vector<UsedWindow>& entries, std::uint64_t knock_time) {
    std::erase_if(entries, [&](const UsedWindow& entry) {
        // Each entry is measured in its own period. With knock_time 3000 and period 30, current is
        // 100: windows 99 to 164 stay, 98 and 165 go.
        const std::uint64_t current = knock_time / entry.use.period;
        return entry.window + 1 < current || entry.window > current + max_windows_ahead;
    });
}

std::optional<WindowTaken> take_window(std::vector<UsedWindow>& entries, const WindowWanted& wanted) {
    // Only the first window can be reused, and only for this same address. No entry is added,
    // since one exists; otherwise the search below runs as usual.
    if (wanted.reuse && sent_to(entries, wanted.use, wanted.address, wanted.first))
        return WindowTaken{wanted.first, false};
    for (std::uint64_t window = wanted.first; window <= wanted.last; ++window) {
        // The address to knock is tested separately, so the result holds even if host_addresses
        // does not list it. If first is 100 and 100 went to another address of the host, 101 is
        // tried next.
        const bool used = std::ranges::any_of(wanted.host_addresses,
                                              [&](const std::string& address) {
                                                  return sent_to(entries, wanted.use, address, window);
                                              }) ||
                          sent_to(entries, wanted.use, wanted.address, window);
        if (!used) {
            // One entry under the knocked address is enough, because later searches look through
            // all of the host's addresses.
            entries.push_back(UsedWindow{wanted.address, wanted.use, window});
            return WindowTaken{window, true};
        }
        // `last` may be UINT64_MAX, where the increment would wrap to 0 and the loop condition
        // would never become false.
        if (window == UINT64_MAX) break;
    }
    return std::nullopt;
}

}  // namespace wicketry::knock
