// Spent codes across a restart: saved from the sets at exit, read back and checked at start.
#include "main/spent_codes.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include "base/log.hpp"
#include "config/validate.hpp"
#include "install/port_plans.hpp"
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

std::vector<SavedCode> kept_spent_codes(const std::string& state_dir, std::uint64_t now) {
    auto loaded = read_spent_codes(state_dir, now);
    if (!loaded) {
        log::core().warn("Unable to read the kept spent knock codes, starting without them: {}",
                         loaded.error().display());
        return {};
    }
    // One damaged line costs its own code only.
    if (!loaded->skipped.empty())
        log::core().warn("Skipped damaged lines of the kept spent knock codes, restoring the others: {}",
                         describe_skipped(loaded->skipped));
    std::erase_if(loaded->codes, [now](const SavedCode& code) { return !plausible(code, now); });
    return std::move(loaded->codes);
}

}  // namespace wicketry
