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

    // The bulk operations record one call per port or code, in the words of
    // the single-port forms, and stop or go on as the real ones do.
    nft::SetUpOutcome set_up(std::span<const nft::PortPlan> plans, const nft::StopRequest& stop) override {
        nft::SetUpOutcome outcome;
        for (const auto& plan : plans) {
            if (stop && stop()) {
                outcome.interrupted = true;
                return outcome;
            }
            auto done = record(fmt::format("set_up_port {} timeout={} reject={} size={}{}", plan.port,
                                           plan.sets.timeout, nft::rejects(plan.verdict), plan.sets.size,
                                           plan.knock_log == nft::KnockLog::on ? " knock_log" : ""));
            if (!done) {
                outcome.error = done.error();
                return outcome;
            }
            ++outcome.ports_done;
        }
        return outcome;
    }
    nft::PassOutcome allow_all(std::span<const nft::Code> codes, const nft::StopRequest&) override {
        nft::PassOutcome outcome;
        for (const auto& code : codes)
            if (auto done = allow(code.seq, code.port, code.timeout); !done)
                outcome.failures.push_back({code, done.error()});
        outcome.codes_done = codes.size();
        return outcome;
    }
    // Spent codes come from `spent`, as from the listing the real one reads.
    nft::Withdrawn withdraw(std::span<const nft::PortPlan> plans, nft::Withdrawal how) override {
        nft::Withdrawn withdrawn{{}, spent};
        for (const auto& plan : plans) {
            const bool reject = nft::rejects(plan.verdict);
            auto done = how == nft::Withdrawal::seal ? record(fmt::format("seal_port {} reject={}", plan.port, reject))
                                                     : record(fmt::format("remove_port {} lock={} reject={}", plan.port,
                                                                          how == nft::Withdrawal::close, reject));
            if (!done) withdrawn.errors.push_back({plan.port, done.error()});
        }
        return withdrawn;
    }

    // Repair answers with `repair_report`; spent codes come from `spent`, and
    // added ones are recorded with their remaining lifetime.
    Result<nft::RepairReport> repair(std::span<const nft::PortPlan> plans) override {
        std::string call = "repair";
        for (const auto& plan : plans) call += fmt::format(" {}", plan.port);
        if (auto done = record(call); !done) return fail(done.error());
        return repair_report;
    }
    Result<std::vector<nft::PortSpentCodes>> spent_codes(std::span<const std::uint16_t> ports) override {
        std::string call = "spent_codes";
        for (const auto port : ports) call += fmt::format(" {}", port);
        if (auto done = record(call); !done) return fail(done.error());
        return spent;
    }
    Result<void> add_spent_codes(std::span<const nft::PortSpentCodes> codes) override {
        std::string call = "add_spent_codes";
        for (const auto& port : codes)
            for (const auto& code : port.codes) call += fmt::format(" {}:{}+{}", port.port, code.seq, code.remaining);
        return record(call);
    }

    nft::RepairReport repair_report;
    std::vector<nft::PortSpentCodes> spent;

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
