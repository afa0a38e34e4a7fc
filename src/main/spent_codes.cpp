#include "main/spent_codes.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include "base/log.hpp"
#include "main/spent_codes_file.hpp"

namespace wicketry {

void save_spent_codes(nft::Firewall& firewall, std::span<const std::uint16_t> ports, const std::string& state_dir,
                      std::uint64_t now) {
    save_spent_codes(firewall.spent_codes(ports), state_dir, now);
}

void save_spent_codes(const Result<std::vector<nft::PortSpentCodes>>& spent, const std::string& state_dir,
                      std::uint64_t now) {
    if (!spent) {
        log::core().warn("Unable to read the spent knock codes, so they are not kept: {}", spent.error().display());
        return;
    }
    // What the file holds stays too: codes that could not be restored, or
    // ports whose sets were never made again, are still spent.
    std::map<std::pair<std::uint16_t, KnockCode>, std::uint64_t> expiry;
    if (auto kept = load_spent_codes(state_dir, now))
        for (const auto& code : *kept) expiry[{code.port, code.code}] = code.expires;
    for (const auto& port : *spent)
        for (const auto& code : port.codes) {
            auto& expires = expiry[{port.port, code.seq}];
            expires = std::max(expires, now + code.remaining);
        }
    std::vector<SavedCode> saved;
    for (const auto& [key, expires] : expiry) saved.push_back({key.first, key.second, expires});
    if (auto written = wicketry::save_spent_codes(state_dir, saved); !written)
        log::core().warn("Unable to keep the spent knock codes: {}", written.error().display());
    else
        log::core().debug("Kept {} spent knock codes in '{}'", saved.size(), spent_codes_path(state_dir));
}

void restore_spent_codes(nft::Firewall& firewall, const config::Config& config, const std::string& state_dir,
                         std::uint64_t now) {
    auto loaded = load_spent_codes(state_dir, now);
    if (!loaded) {
        log::core().warn("Unable to read the kept spent knock codes, starting without them: {}",
                         loaded.error().display());
        return;
    }
    std::map<std::uint16_t, std::vector<nft::SpentCode>> by_port;
    for (const auto& code : *loaded)
        if (config.ports.contains(code.port)) by_port[code.port].push_back({code.code, code.expires - now});
    if (by_port.empty()) return;
    std::vector<nft::PortSpentCodes> codes;
    std::size_t count = 0;
    for (auto& [port, list] : by_port) {
        count += list.size();
        codes.push_back({port, std::move(list)});
    }
    if (auto added = firewall.add_spent_codes(codes); !added) {
        // The library's text may quote the command, and so the codes: debug only.
        log::core().warn("Unable to restore the kept spent knock codes; starting without them");
        log::core().debug("Restoring the spent knock codes failed: {}", added.error().display());
    } else {
        log::core().debug("Restored {} kept spent knock codes", count);
    }
}

}  // namespace wicketry
