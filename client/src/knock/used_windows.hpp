#pragma once
// Which windows' codes this user has already sent, per server address, port,
// period and key. A code opens one connection, so a connect must not send a
// code it knows is spent. Only window numbers are kept: never a key, never a
// code; a key is stood for by a fingerprint that yields neither.
//
// This file is the pure part: the entries, their text form, and the choice of
// a window. window_record.hpp keeps them in a locked file.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wicketry::knock {

// What a code belongs to, apart from the server address.
struct KeyUse {
    std::uint16_t port = 0;
    std::uint64_t period = 0;
    std::string key_id;  // key_fingerprint()

    bool operator==(const KeyUse&) const = default;
};

struct UsedWindow {
    std::string address;  // numeric, as address_text() writes it
    KeyUse use;
    std::uint64_t window = 0;

    bool operator==(const UsedWindow&) const = default;
};

// 16 hex digits of SHA3-256 over a label and the key: tells keys apart
// without being a code of any port or window.
std::string key_fingerprint(std::string_view key);

// Text form: a comment line, then "ADDRESS PORT PERIOD KEY_ID WINDOW" per
// line. The error names the first bad line.
std::string render_used_windows(std::span<const UsedWindow> entries);
std::expected<std::vector<UsedWindow>, std::string> parse_used_windows(std::string_view text);

// No client reserves windows further ahead than this; entries beyond it were
// written before the clock was set back, and would block those windows for good.
inline constexpr std::uint64_t max_windows_ahead = 64;

// Drops the entries whose window ended more than one period before
// `knock_time` (now - lag), which no connect can want any more, and those
// more than max_windows_ahead windows ahead of it.
void forget_stale_windows(std::vector<UsedWindow>& entries, std::uint64_t knock_time);

struct WindowWanted {
    KeyUse use;
    std::span<const std::string> host_addresses;  // every address the host resolved to
    std::string address;                          // the one about to be knocked
    std::uint64_t first = 0;                      // the window of now - lag
    std::uint64_t last = UINT64_MAX;              // the latest window worth taking
    // The server admits the code again from the knocking address: a window
    // already sent to this very address may be sent again.
    bool reuse = false;
};

struct WindowTaken {
    std::uint64_t window = 0;
    bool added = false;  // false: reused, the entry was there before
};

// The first window in [first, last] whose code went to no address of the
// host (the server behind them may share its spent codes), or with reuse the
// first window if it went to this address. Adds the entry. Empty when every
// window in the range is used.
std::optional<WindowTaken> take_window(std::vector<UsedWindow>& entries, const WindowWanted& wanted);

}  // namespace wicketry::knock
