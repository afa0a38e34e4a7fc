#pragma once
// Every nft command text the daemon sends, rendered from the ruleset's
// description (ruleset.hpp); nothing here names an object or spells a rule
// of its own.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "nftables/plan.hpp"
#include "nftables/ruleset.hpp"

namespace wicketry::nft::commands {

std::string add_table();
std::string add_base_chain(const ruleset::BaseChain& chain);
std::string add_input_chain();
std::string add_port_chain(std::uint16_t port);
// The port's jump, into `chain` (input unless the port is guarded on prerouting).
std::string add_jump_rule(const ruleset::BaseChain& chain, std::uint16_t port);
// A base chain declared otherwise is made anew: emptied, deleted, added.
std::string flush_chain(std::string_view chain);
std::string delete_chain(std::string_view chain);

std::string create_set(std::string_view name, const SetParameters& sets);
// Delete and re-add in one buffer, so the set is never half-declared.
std::string replace_set(std::string_view name, const SetParameters& sets);
// The same for a set of another key (a reuse set's address and code).
std::string create_set(std::string_view name, std::string_view key, const SetParameters& sets);
std::string replace_set(std::string_view name, std::string_view key, const SetParameters& sets);
std::string flush_set(std::string_view name);

// Flush of the port chain plus its rules for the plan (knock log included),
// sent as one buffer.
std::string body_buffer(const PortPlan& plan);
// Flush of the port chain plus the bare verdict: the port refuses everything.
std::string closing_buffer(std::uint16_t port, Verdict verdict);

std::string add_element(std::uint16_t port, KnockCode seq, std::uint64_t timeout);
std::string delete_rule(std::string_view chain, std::uint64_t handle);
std::string delete_port_chain(std::uint16_t port);
std::string delete_set(std::string_view name);
std::string delete_table();

// Spent codes with the seconds each must still be refused, as one command.
std::string add_spent_elements(std::uint16_t port, std::span<const TimedCode> codes);

// Window codes with the seconds each still lives, as one command.
std::string add_valid_elements(std::uint16_t port, std::span<const TimedCode> codes);
// Codes out of a valid or spent set, as one command.
std::string delete_elements(std::string_view set, std::span<const KnockCode> codes);

// A reuse set's source address and code, and the seconds it must still be admitted.
struct TimedReuse {
    std::string source;
    KnockCode seq = 0;
    std::uint64_t timeout = 0;
};
std::string add_reuse_elements(std::string_view set, std::span<const TimedReuse> entries);
// Pairs of source address and code out of a reuse set, as one command.
std::string delete_reuse_elements(std::string_view set, std::span<const std::pair<std::string, KnockCode>> entries);

std::string list_tables();
std::string list_table();
std::string list_port_chain(std::uint16_t port);
// The row of `list_tables` that names the daemon's table.
std::string listed_table_row();

}  // namespace wicketry::nft::commands
