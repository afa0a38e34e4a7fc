// The checker's findings about risky settings, and its notes, one line each.
#include "check/warnings.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <wicketry/window.hpp>

#include "install/forwarding_advice.hpp"
#include "install/port_plans.hpp"

namespace wicketry::check {
namespace {

// The keys examples/config.yaml ships with, which everyone can read.
constexpr std::array<std::string_view, 3> placeholder_keys{
    "change-me-ssh-key",
    "change-me-https-key-current",
    "change-me-https-key-previous",
};

// The closing advice shared by both key warnings.
constexpr std::string_view make_a_key = "make one with `wicketry-knock genkey`";

// Keeps the order of the list, so an index into the result is also the one `key_name` numbers
// from.
std::vector<std::string> keys_of(const config::PskPortConfig& psk) {
    if (const auto* single = std::get_if<config::PskPortConfig::Single>(&psk.value)) return {single->psk};
    return std::get<config::PskPortConfig::List>(psk.value).psks;
}

// "the key" for a single key, "key 2" in a list.
std::string key_name(const config::PskPortConfig& psk, std::size_t index) {
    if (std::holds_alternative<config::PskPortConfig::Single>(psk.value)) return "the key";
    return fmt::format("key {}", index + 1);
}

// `section` is the label that opens each line, "port N" or "global". A key draws one warning at
// most, with the placeholder test first, and an empty key draws none here. The texts name a key by
// its position and never show it.
void check_keys(const std::string& section, const config::PskPortConfig& psk, std::vector<std::string>& out) {
    const auto keys = keys_of(psk);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (std::find(placeholder_keys.begin(), placeholder_keys.end(), keys[i]) != placeholder_keys.end())
            out.push_back(fmt::format("{}: {} is a placeholder from the example configuration, known to everyone; {}",
                                      section, key_name(psk, i), make_a_key));
        else if (!keys[i].empty() && keys[i].size() < min_key_bytes)
            out.push_back(fmt::format("{}: {} is {} bytes long; keys shorter than {} bytes can be guessed, {}", section,
                                      key_name(psk, i), keys[i].size(), min_key_bytes, make_a_key));
    }
}

// A code lives until T seconds after its window ends (code_lifetime), so the
// codes of the current window and of the ⌈T/P⌉ windows before it are valid
// together.
std::uint64_t windows_valid_at_once(std::uint64_t period, std::uint64_t tolerance) {
    const std::uint64_t p = std::max<std::uint64_t>(period, 1);  // validation refuses 0
    // Rounds T/P up through the remainder, then adds the current window. With a period of 30, a
    // tolerance of 45 gives 1 + 1 + 1 = 3 windows, 60 gives 2 + 0 + 1 = 3, and 0 gives 1.
    return tolerance / p + (tolerance % p != 0 ? 1 : 0) + 1;
}

// Every key has its own code in each window, so two keys over three windows make six codes. A port
// without keys has none and passes.
void check_codes_valid_at_once(const config::PortSettings& port, std::vector<std::string>& out) {
    const std::uint64_t keys = port.keys.size();
    const std::uint64_t windows = windows_valid_at_once(port.period, port.tolerance);
    const std::uint64_t codes = keys * windows;
    if (codes <= max_codes_valid_at_once) return;
    out.push_back(fmt::format(
        "port {}: tolerance {}s with period {}s keeps {} codes valid at once ({} windows of {} {} each), each one a "
        "way in for a guesser and an element the kernel must hold; shorten tolerance or lengthen period so that {} "
        "or fewer are",
        port.port, port.tolerance, port.period, codes, windows, keys, keys == 1 ? "key" : "keys",
        max_codes_valid_at_once));
}

// "line 4", or "line 1 column 25" where another place shares the line.
std::string place_text(const config::RepeatedPort::Place& place, bool with_column) {
    if (with_column) return fmt::format("line {} column {}", place.line, place.column);
    return fmt::format("line {}", place.line);
}

// Needs at least two places, because one is taken off `shown` and the rest is still read;
// `repeated_port_warnings` drops shorter lists.
std::string repeated_port_warning(const config::RepeatedPort& repeated) {
    const auto& places = repeated.places;
    std::set<std::size_t> lines;
    for (const auto& place : places) lines.insert(place.line);
    const bool shared_line = lines.size() < places.size();
    std::vector<std::string> shown;
    for (const auto& place : places) shown.push_back(place_text(place, shared_line));
    // Copied before `pop_back` destroys it. The last place is the one the message says wins.
    const std::string last = shown.back();
    shown.pop_back();
    if (shown.size() == 1)
        return fmt::format("ports: port {} is listed twice ({} and {}); the section at {} replaces the one at {}",
                           repeated.port, shown.front(), last, last, shown.front());
    return fmt::format("ports: port {} is listed {} times ({} and {}); the section at {} replaces the earlier ones",
                       repeated.port, places.size(), fmt::join(shown, ", "), last, last);
}

}  // namespace

std::vector<std::string> repeated_port_warnings(const std::vector<config::RepeatedPort>& repeated) {
    std::vector<std::string> out;
    for (const auto& port : repeated)
        if (port.places.size() > 1) out.push_back(repeated_port_warning(port));
    return out;
}

// Keys are checked section by section as written, so a weak global key is reported once, under
// "global", and not again for each port. The checks that follow need a port's final keys, period
// and tolerance, and so run on the resolved ports.
std::vector<std::string> config_warnings(const config::Config& config) {
    std::vector<std::string> out;
    for (const auto& [port, section] : config.ports)
        if (section.psk) check_keys(fmt::format("port {}", port), *section.psk, out);
    if (config.global && config.global->psk) check_keys("global", *config.global->psk, out);

    for (const auto& port : config::resolve_ports(config)) {
        if (port.keys.empty())
            out.push_back(fmt::format("port {}: no keys, so no knock opens it: the port stays closed", port.port));
        // A client that trails the clock goes on sending the previous window's code after a new
        // window starts, and that code lives only `tolerance` seconds more. With a lag of 5s and a
        // tolerance of 3s, knocks between the third and fifth second would fail. A tolerance equal
        // to the lag draws no warning.
        if (port.tolerance < default_client_lag)
            out.push_back(fmt::format(
                "port {}: tolerance {}s is below the {}s by which wicketry-knock trails the clock, so its knocks "
                "fail at the start of each window; set tolerance to {} or more",
                port.port, port.tolerance, default_client_lag, default_client_lag));
        check_codes_valid_at_once(port, out);
    }
    // Judged once for the whole configuration, after the lines of the single ports.
    if (config.ports.size() > measured_ports)
        out.push_back(fmt::format(
            "{} ports: set-up, reloads and window changes take longer per port as ports are added; with {} ports each "
            "took under a second when measured, with 5000 a set-up took about 6 s, a reload 20 s and a window "
            "change 0.6 s",
            config.ports.size(), measured_ports));
    return out;
}

std::vector<std::string> forwarding_warnings(const config::Config& config,
                                             const std::optional<install::Forwarding>& forwarding) {
    // Without a reading of the host's forwarding there is nothing to compare the port plans with,
    // so no warning is given.
    if (!forwarding) return {};
    if (auto warning = install::forwarding_warning(install::port_plans(config), *forwarding))
        return {std::move(*warning)};
    return {};
}

// Kept apart from `forwarding_warnings` because the checker prints these lines without counting
// them for --strict.
std::vector<std::string> forwarding_notes(const config::Config& config,
                                          const std::optional<install::Forwarding>& forwarding) {
    if (!forwarding) return {};
    if (auto note = install::forwarding_note(install::port_plans(config), *forwarding)) return {std::move(*note)};
    return {};
}

std::vector<std::string> mode_warnings(const std::string& path, mode_t mode) {
    // Only the read bits of group and others matter here: 0640 names the group, 0644 every user,
    // and 0600 passes. `st_mode` also carries the file type, which the mask 07777 removes before
    // printing, so 0100644 shows as 0644.
    if ((mode & (S_IRGRP | S_IROTH)) == 0) return {};
    return {
        fmt::format("{} can be read by {} (mode {:04o}), and a key opens its port to whoever reads it; "
                    "chmod 600 the file",
                    path, (mode & S_IROTH) != 0 ? "every user" : "its group", mode & 07777)};
}

std::vector<std::string> shared_key_notes(const config::Config& config) {
    std::map<std::string, std::vector<std::uint16_t>> ports_by_key;
    for (auto& port : config::resolve_ports(config)) {
        auto& keys = port.keys;
        // `unique` drops only neighbours that are equal, hence the sort. Without this step a port
        // listing one key twice would appear twice under it and be said to share the key with
        // itself.
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        // The key may be moved from, as this port's list is not read again.
        for (auto& key : keys) ports_by_key[std::move(key)].push_back(port.port);
    }
    std::vector<std::string> out;
    for (const auto& [key, ports] : ports_by_key)
        if (ports.size() > 1) out.push_back(fmt::format("ports {} share a key", fmt::join(ports, ", ")));
    // The map yields its lines in the order of the keys; sorting them by text makes the output
    // order depend on the port numbers alone. The order is that of text, so "ports 443" comes
    // before "ports 80". Two keys shared by the same ports give two equal lines.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace wicketry::check
