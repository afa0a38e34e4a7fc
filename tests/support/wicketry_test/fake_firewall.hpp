#pragma once
// A firewall that records what the daemon core asks of it and fails on demand.

#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "nftables/firewall.hpp"

namespace wicketry::testing {

class FakeFirewall final : public nft::Firewall {
public:
    FakeFirewall()
        : nft::Firewall([]() -> Result<std::unique_ptr<nft::Context>> {
              return fail(DaemonError::Nftables{"the fake has no contexts"});
          }) {}

    Result<void> set_up_port(std::uint16_t port, std::uint64_t timeout, bool reject, std::uint64_t size) override {
        return record(fmt::format("set_up_port {} timeout={} reject={} size={}", port, timeout, reject, size));
    }
    Result<void> allow(std::uint32_t seq, std::uint16_t port, std::uint64_t timeout) override {
        return record(fmt::format("allow {} port={} timeout={}", seq, port, timeout));
    }
    Result<void> remove_port(std::uint16_t port, bool lock, bool reject) override {
        return record(fmt::format("remove_port {} lock={} reject={}", port, lock, reject));
    }
    Result<void> delete_all() override { return record("delete_all"); }

    std::vector<std::string> calls;
    // Calls that start with one of these fail (and are still recorded).
    std::set<std::string> failing;

private:
    Result<void> record(std::string call) {
        calls.push_back(call);
        for (const auto& prefix : failing)
            if (call.starts_with(prefix)) return fail(DaemonError::Nftables{"refused: " + call});
        return {};
    }
};

}  // namespace wicketry::testing
