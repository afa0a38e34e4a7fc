#include "check/warnings.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <map>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <wicketry/window.hpp>

#include "install/forwarding_advice.hpp"
#include "install/plan.hpp"

namespace wicketry::check {
namespace {

// The keys examples/config.yaml ships with, which everyone can read.
constexpr std::array<std::string_view, 3> placeholder_keys{
    "change-me-ssh-key",
    "change-me-https-key-current",
    "change-me-https-key-previous",
};

constexpr std::string_view make_a_key = "make one with `wicketry-knock genkey`";

std::vector<std::string> keys_of(const config::PskPortConfig& psk) {
    if (const auto* single = std::get_if<config::PskPortConfig::Single>(&psk.value)) return {single->psk};
    return std::get<config::PskPortConfig::List>(psk.value).psks;
}

// "the key" for a single key, "key 2" in a list.
std::string key_name(const config::PskPortConfig& psk, std::size_t index) {
    if (std::holds_alternative<config::PskPortConfig::Single>(psk.value)) return "the key";
    return fmt::format("key {}", index + 1);
}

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

}  // namespace

std::vector<std::string> config_warnings(const config::Config& config) {
    std::vector<std::string> out;
    for (const auto& [port, section] : config.ports)
        if (section.psk) check_keys(fmt::format("port {}", port), *section.psk, out);
    if (config.global && config.global->psk) check_keys("global", *config.global->psk, out);

    for (const auto& port : config::resolve_ports(config)) {
        if (port.keys.empty())
            out.push_back(fmt::format("port {}: no keys, so no knock opens it: the port stays closed", port.port));
        if (port.tolerance < default_client_lag)
            out.push_back(fmt::format(
                "port {}: tolerance {}s is below the {}s by which wicketry-knock trails the clock, so its knocks "
                "fail at the start of each window; set tolerance to {} or more",
                port.port, port.tolerance, default_client_lag, default_client_lag));
    }
    return out;
}

std::vector<std::string> forwarding_warnings(const config::Config& config,
                                             const std::optional<install::Forwarding>& forwarding) {
    if (!forwarding) return {};
    if (auto warning = install::forwarding_warning(install::port_plans(config), *forwarding))
        return {std::move(*warning)};
    return {};
}

std::vector<std::string> forwarding_notes(const config::Config& config,
                                          const std::optional<install::Forwarding>& forwarding) {
    if (!forwarding) return {};
    if (auto note = install::forwarding_note(install::port_plans(config), *forwarding)) return {std::move(*note)};
    return {};
}

std::vector<std::string> mode_warnings(const std::string& path, mode_t mode) {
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
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        for (auto& key : keys) ports_by_key[std::move(key)].push_back(port.port);
    }
    std::vector<std::string> out;
    for (const auto& [key, ports] : ports_by_key)
        if (ports.size() > 1) out.push_back(fmt::format("ports {} share a key", fmt::join(ports, ", ")));
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace wicketry::check
