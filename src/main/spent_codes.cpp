#include "main/spent_codes.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include "base/log.hpp"
#include "config/validate.hpp"
#include "install/plan.hpp"
#include "main/spent_codes_file.hpp"

namespace wicketry {
namespace {

// No configuration refuses a spent code longer than its set's timeout,
// P + 2T at most: a saved expiry further off is damage, not a code, and nft
// would refuse the whole restore for it.
constexpr std::uint64_t longest_spent_lifetime = config::max_period + 2 * config::max_tolerance;

bool plausible(const SavedCode& code, std::uint64_t now) {
    return code.expires > now && code.expires - now <= longest_spent_lifetime;
}

}  // namespace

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
    // Read, merged and replaced under the folder's lock: a stop elsewhere
    // never loses what this one writes.
    const auto held = lock_spent_codes(state_dir);
    if (!held) {
        log::core().warn("Unable to keep the spent knock codes: {}", held.error().display());
        return;
    }
    // What the file holds stays too: codes that could not be restored, or
    // ports whose sets were never made again, are still spent.
    std::map<std::pair<std::uint16_t, KnockCode>, std::uint64_t> expiry;
    if (auto kept = load_spent_codes(state_dir, now))
        for (const auto& code : *kept)
            if (plausible(code, now)) expiry[{code.port, code.code}] = code.expires;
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
        if (config.ports.contains(code.port) && plausible(code, now))
            by_port[code.port].push_back({code.code, code.expires - now});
    if (by_port.empty()) return;
    std::vector<nft::PortSpentCodes> codes;
    std::size_t count = 0;
    for (auto& [port, list] : by_port) {
        // What the port's spent set can hold, for as long as it refuses a code:
        // the longest-lived go back when they do not all fit.
        const auto sets = install::port_plan(config::resolve_port(config, port)).sets;
        for (auto& code : list) code.remaining = std::min(code.remaining, sets.timeout);
        std::ranges::stable_sort(list, std::ranges::greater{}, &nft::SpentCode::remaining);
        if (list.size() > sets.size) {
            log::core().warn(
                "Port {}: {} kept spent knock codes do not fit its spent-code set of {}; the {} "
                "longest-lived are restored",
                port, list.size(), sets.size, sets.size);
            list.resize(sets.size);
        }
        count += list.size();
        codes.push_back({port, std::move(list)});
    }
    if (firewall.add_spent_codes(codes)) {
        log::core().debug("Restored {} kept spent knock codes", count);
        return;
    }
    // One port's failure must not cost the others their spent codes.
    for (const auto& port : codes)
        if (auto added = firewall.add_spent_codes(std::span(&port, 1)); !added) {
            // The library's text may quote the command, and so the codes: debug only.
            log::core().warn("Unable to restore the kept spent knock codes of port {}; it starts without them",
                             port.port);
            log::core().debug("Restoring the spent knock codes of port {} failed: {}", port.port,
                              added.error().display());
        }
}

}  // namespace wicketry
