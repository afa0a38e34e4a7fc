#pragma once
// Spent knock codes across a stop and a start: saved from the kernel's sets
// before the sets go, read back at start so that set-up puts them into the
// spent sets before the first code is issued. Failures are warnings: the
// daemon runs on without them.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "main/spent_codes_file.hpp"
#include "nftables/firewall.hpp"

namespace wicketry {

// Saves the unexpired spent codes of `ports` to the state folder.
void save_spent_codes(nft::Firewall& firewall, std::span<const std::uint16_t> ports, const std::string& state_dir,
                      std::uint64_t now);
// Saves spent codes already read from the kernel (as of `now`); a failed read is a WARN.
void save_spent_codes(const Result<std::vector<nft::PortSpentCodes>>& spent, const std::string& state_dir,
                      std::uint64_t now);

// The kept codes that have not expired by `now` and could still be refused by
// some configuration; a file that cannot be read is a WARN and no codes.
std::vector<SavedCode> kept_spent_codes(const std::string& state_dir, std::uint64_t now);

}  // namespace wicketry
