#pragma once
// One port's plan as the daemon makes it, and its set-up through the bulk
// operation, for tests that follow a single port.

#include <cstdint>
#include <span>
#include <utility>

#include "nftables/firewall.hpp"
#include "nftables/plan.hpp"

namespace wicketry::test_support {

// The sets' gc-interval is twice their timeout, as the daemon declares them.
inline nft::PortPlan port_plan(std::uint16_t port, nft::Verdict verdict, std::uint64_t size, std::uint64_t timeout,
                               nft::KnockLog log = nft::KnockLog::off) {
    return {port, verdict, {size, timeout, 2 * timeout}, log};
}

// Sets up `plan` alone; the error is the one that stopped it.
inline Result<void> set_up_one(nft::Firewall& firewall, const nft::PortPlan& plan) {
    auto outcome = firewall.set_up(std::span(&plan, 1));
    if (outcome.error) return fail(std::move(*outcome.error));
    return {};
}

}  // namespace wicketry::test_support
