#pragma once
// Every nft command text the daemon sends, built in one place. Names live in
// table `inet wicketry`: chains `input` and `port_{port}`, sets
// `valid_seq_{port}` and `invalidated_seq_{port}`.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "nftables/knock_log.hpp"

namespace wicketry::nft::commands {

std::string valid_set_name(std::uint16_t port);
std::string invalidated_set_name(std::uint16_t port);

std::string add_table();
std::string add_input_chain();
std::string add_port_chain(std::uint16_t port);
std::string add_jump_rule(std::uint16_t port);

std::string create_set(std::string_view name, std::uint64_t size, std::uint64_t timeout, std::uint64_t gc_interval);
// Delete and re-add in one buffer, so the set is never half-declared.
std::string replace_set(std::string_view name, std::uint64_t size, std::uint64_t timeout, std::uint64_t gc_interval);
std::string flush_set(std::string_view name);

// Flush of the port chain plus its four rules, sent as one buffer.
std::string body_buffer(std::uint16_t port, Verdict verdict);
// The same rules, with `KnockLog::on` also counting and logging admitted
// knocks, refused replays and (rate-limited) refused new connections to the
// knock log group. `KnockLog::off` gives exactly the buffer above.
std::string body_buffer(std::uint16_t port, Verdict verdict, KnockLog log);
// Flush of the port chain plus the bare verdict: the port refuses everything.
std::string closing_buffer(std::uint16_t port, Verdict verdict);

std::string add_element(std::uint16_t port, std::uint32_t seq, std::uint64_t timeout);
std::string delete_rule(std::uint64_t handle);
std::string delete_port_chain(std::uint16_t port);
std::string delete_set(std::string_view name);
std::string delete_table();

// Spent codes with the seconds each must still be refused, as one command.
std::string add_spent_elements(std::uint16_t port, std::span<const std::pair<std::uint32_t, std::uint64_t>> codes);

std::string list_table();

}  // namespace wicketry::nft::commands
