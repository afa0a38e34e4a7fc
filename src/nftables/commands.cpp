#include "nftables/commands.hpp"

#include <fmt/format.h>

namespace wicketry::nft::commands {
namespace {

const char* word(Verdict verdict) { return rejects(verdict) ? "reject" : "drop"; }

}  // namespace

std::string valid_set_name(std::uint16_t port) { return fmt::format("valid_seq_{}", port); }
std::string invalidated_set_name(std::uint16_t port) { return fmt::format("invalidated_seq_{}", port); }

std::string add_table() { return "add table inet wicketry"; }

std::string add_input_chain() {
    return "add chain inet wicketry input { type filter hook input priority filter + 20; policy accept; }";
}

std::string add_port_chain(std::uint16_t port) { return fmt::format("add chain inet wicketry port_{}", port); }

std::string add_jump_rule(std::uint16_t port) {
    return fmt::format("add rule inet wicketry input tcp dport {0} jump port_{0}", port);
}

// The leading space is deliberate: the creation text is kept byte for byte.
std::string create_set(std::string_view name, std::uint64_t size, std::uint64_t timeout, std::uint64_t gc_interval) {
    return fmt::format(" add set inet wicketry {} {{ typeof tcp sequence; size {}; timeout {}s; gc-interval {}s; }}",
                       name, size, timeout, gc_interval);
}

std::string replace_set(std::string_view name, std::uint64_t size, std::uint64_t timeout, std::uint64_t gc_interval) {
    return fmt::format(
        "delete set inet wicketry {0}; add set inet wicketry {0} {{ typeof tcp sequence; size {1}; timeout {2}s; "
        "gc-interval {3}s; }}",
        name, size, timeout, gc_interval);
}

std::string flush_set(std::string_view name) { return fmt::format("flush set inet wicketry {}", name); }

std::string body_buffer(std::uint16_t port, Verdict verdict) {
    return fmt::format(
        "\n"
        "        flush chain inet wicketry port_{0};\n"
        "        add rule inet wicketry port_{0} ct state established accept;\n"
        "        add rule inet wicketry port_{0} tcp sequence @invalidated_seq_{0} {1};\n"
        "        add rule inet wicketry port_{0} tcp sequence @valid_seq_{0} add @invalidated_seq_{0} "
        "{{ tcp sequence }} accept;\n"
        "        add rule inet wicketry port_{0} {1};\n"
        "    ",
        port, word(verdict));
}

std::string body_buffer(std::uint16_t port, Verdict verdict, KnockLog log) {
    if (log == KnockLog::off) return body_buffer(port, verdict);
    return fmt::format(
        "\n"
        "        flush chain inet wicketry port_{0};\n"
        "        add rule inet wicketry port_{0} ct state established accept;\n"
        "        add rule inet wicketry port_{0} tcp sequence @invalidated_seq_{0} counter log prefix \"{3}\" "
        "group {2} {1};\n"
        "        add rule inet wicketry port_{0} tcp sequence @valid_seq_{0} add @invalidated_seq_{0} "
        "{{ tcp sequence }} counter log prefix \"{4}\" group {2} accept;\n"
        "        add rule inet wicketry port_{0} ct state new counter limit rate {6} log prefix \"{5}\" group {2};\n"
        "        add rule inet wicketry port_{0} {1};\n"
        "    ",
        port, word(verdict), knock_log_group, knock_log_prefix(KnockOutcome::replayed, port),
        knock_log_prefix(KnockOutcome::admitted, port), knock_log_prefix(KnockOutcome::refused, port),
        refused_log_rate);
}

std::string closing_buffer(std::uint16_t port, Verdict verdict) {
    return fmt::format(
        "\n"
        "            flush chain inet wicketry port_{0};\n"
        "            add rule inet wicketry port_{0} {1};\n"
        "        ",
        port, word(verdict));
}

std::string add_element(std::uint16_t port, std::uint32_t seq, std::uint64_t timeout) {
    return fmt::format("add element inet wicketry valid_seq_{} {{ {} timeout {}s }}", port, seq, timeout);
}

std::string delete_rule(std::uint64_t handle) {
    return fmt::format("delete rule inet wicketry input handle {}", handle);
}
std::string delete_port_chain(std::uint16_t port) { return fmt::format("delete chain inet wicketry port_{}", port); }
std::string delete_set(std::string_view name) { return fmt::format("delete set inet wicketry {}", name); }
std::string delete_table() { return "delete table inet wicketry"; }

std::string add_spent_elements(std::uint16_t port, std::span<const std::pair<std::uint32_t, std::uint64_t>> codes) {
    std::string text = fmt::format("add element inet wicketry invalidated_seq_{} {{ ", port);
    bool first = true;
    for (const auto& [seq, timeout] : codes) {
        if (!first) text += ", ";
        first = false;
        text += fmt::format("{} timeout {}s", seq, timeout);
    }
    text += " }";
    return text;
}

std::string list_table() { return "list table inet wicketry"; }

}  // namespace wicketry::nft::commands
