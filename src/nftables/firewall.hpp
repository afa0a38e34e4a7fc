#pragma once
// The four firewall operations the daemon core uses. Each one takes a fresh
// context from the factory and drops it before returning.

#include <cstdint>

#include "base/error.hpp"
#include "nftables/context.hpp"
#include "nftables/knock_log.hpp"

namespace wicketry::nft {

// Adds the port's jump rule to chain `input` unless one for the port is there.
Result<void> ensure_input_jump(Context& context, std::uint16_t port);

class Firewall {
public:
    explicit Firewall(ContextFactory contexts = real_contexts());
    virtual ~Firewall() = default;

    Firewall(const Firewall&) = delete;
    Firewall& operator=(const Firewall&) = delete;

    // Creates or repairs the table, the port's chain, sets (size `size`,
    // default timeout `timeout`, gc-interval 2 × `timeout`) and rules, and
    // empties both sets.
    virtual Result<void> set_up_port(std::uint16_t port, std::uint64_t timeout, bool reject, std::uint64_t size);
    // Admits one knock code for `timeout` seconds; a timeout of 0 does nothing.
    virtual Result<void> allow(std::uint32_t seq, std::uint16_t port, std::uint64_t timeout);
    // `lock` leaves the port closed (verdict only, jump kept); otherwise the
    // port's jump rules and chain go. The sets go either way.
    virtual Result<void> remove_port(std::uint16_t port, bool lock, bool reject);
    // Deletes table inet wicketry with everything in it.
    virtual Result<void> delete_all();

    // The port body that set_up_port writes from now on (off until told).
    void set_knock_log(KnockLog log) { knock_log_ = log; }
    KnockLog knock_log() const { return knock_log_; }

private:
    ContextFactory contexts_;
    KnockLog knock_log_ = KnockLog::off;
};

}  // namespace wicketry::nft
