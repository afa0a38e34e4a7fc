#include "nftables/firewall.hpp"

#include <algorithm>

#include "nftables/commands.hpp"
#include "nftables/readback.hpp"

namespace wicketry::nft {
namespace {

// Runs a command whose output does not matter.
Result<void> run(Context& context, const std::string& cmd) {
    auto output = run_command(context, cmd);
    if (!output) return fail(std::move(output.error()));
    return {};
}

}  // namespace

Result<void> ensure_input_jump(Context& context, std::uint16_t port) {
    if (auto done = run(context, commands::add_input_chain()); !done) return done;
    auto rules = list_input_rules(context);
    if (!rules) return fail(std::move(rules.error()));
    if (std::ranges::any_of(*rules, [port](const JumpRule& rule) { return rule.port == port; })) return {};
    return run(context, commands::add_jump_rule(port));
}

Firewall::Firewall(ContextFactory contexts) : contexts_(std::move(contexts)) {}

Result<void> Firewall::set_up_port(std::uint16_t port, std::uint64_t timeout, bool reject, std::uint64_t size) {
    auto made = contexts_();
    if (!made) return fail(std::move(made.error()));
    Context& context = **made;
    const std::uint64_t gc_interval = 2 * timeout;
    const auto valid = commands::valid_set_name(port);
    const auto invalidated = commands::invalidated_set_name(port);

    if (auto done = run(context, commands::add_table()); !done) return done;
    if (auto done = run(context, commands::add_port_chain(port)); !done) return done;

    // First pass: keep the sets when they already have the wanted declaration,
    // so a set-up that finds nothing to change never closes the port. The
    // wanted size is `size` here as well; checking for any other size would
    // create undersized sets and replace correct ones on every set-up.
    const auto ready_valid = examine_set(context, false, valid, size, timeout, gc_interval);
    if (!ready_valid) return fail(ready_valid.error());
    const auto ready_used = examine_set(context, false, invalidated, size, timeout, gc_interval);
    if (!ready_used) return fail(ready_used.error());

    if (!*ready_valid || !*ready_used) {
        // No rule may refer to a set while it is replaced; the port refuses
        // everything until the body is written again.
        if (auto done = run(context, commands::closing_buffer(port, reject)); !done) return done;
    }
    if (!*ready_valid) {
        if (auto done = examine_set(context, true, valid, size, timeout, gc_interval); !done) return fail(done.error());
    }
    if (!*ready_used) {
        if (auto done = examine_set(context, true, invalidated, size, timeout, gc_interval); !done)
            return fail(done.error());
    }

    // Codes of an earlier run are stale; the main loop loads the current ones.
    if (auto done = run(context, commands::flush_set(valid)); !done) return done;
    if (auto done = run(context, commands::flush_set(invalidated)); !done) return done;
    if (auto done = run(context, commands::body_buffer(port, reject, knock_log_)); !done) return done;
    return ensure_input_jump(context, port);
}

Result<void> Firewall::allow(std::uint32_t seq, std::uint16_t port, std::uint64_t timeout) {
    if (timeout == 0) return {};
    auto made = contexts_();
    if (!made) return fail(std::move(made.error()));
    return run(**made, commands::add_element(port, seq, timeout));
}

Result<void> Firewall::remove_port(std::uint16_t port, bool lock, bool reject) {
    auto made = contexts_();
    if (!made) return fail(std::move(made.error()));
    Context& context = **made;

    if (lock) {
        if (auto done = run(context, commands::closing_buffer(port, reject)); !done) return done;
    } else {
        // Jump rules first: a chain that is still jumped to cannot be deleted.
        auto rules = list_input_rules(context);
        if (!rules) return fail(std::move(rules.error()));
        for (const auto& rule : *rules) {
            if (rule.port != port) continue;
            if (auto done = run(context, commands::delete_rule(rule.handle)); !done) return done;
        }
        if (auto done = run(context, commands::delete_port_chain(port)); !done) return done;
    }
    // The chain no longer mentions the sets, so they can go.
    if (auto done = run(context, commands::delete_set(commands::valid_set_name(port))); !done) return done;
    return run(context, commands::delete_set(commands::invalidated_set_name(port)));
}

Result<void> Firewall::delete_all() {
    auto made = contexts_();
    if (!made) return fail(std::move(made.error()));
    return run(**made, commands::delete_table());
}

}  // namespace wicketry::nft
