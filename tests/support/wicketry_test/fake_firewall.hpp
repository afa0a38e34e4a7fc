#pragma once
// A firewall that records the bulk calls the daemon core makes and fails on demand.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "nftables/firewall.hpp"

namespace wicketry::test_support {

class FakeFirewall final : public nft::Firewall {
public:
    FakeFirewall()
        : nft::Firewall([]() -> Result<std::unique_ptr<nft::Context>> {
              return fail(DaemonError::Nftables{"the fake has no contexts"});
          }) {}

    // One entry per planned port, "set_up 22 verdict=drop size=22 timeout=50
    // knock_log=off"; stops at a stop request or the first failing port.
    // A port's known spent codes follow as " known seq+remaining ...".
    nft::SetUpOutcome set_up(std::span<const nft::PortPlan> plans, std::span<const nft::PortSpentCodes> known,
                             const nft::StopRequest& stop) override {
        nft::SetUpOutcome outcome;
        outcome.beyond = beyond;
        for (const auto& plan : plans) {
            if (stop && stop()) {
                outcome.interrupted = true;
                return outcome;
            }
            auto done =
                record(fmt::format("set_up {} verdict={} size={} timeout={} knock_log={}{}", plan.port,
                                   words(plan.verdict), plan.sets.size, plan.sets.timeout,
                                   plan.knock_log == nft::KnockLog::on ? "on" : "off", known_of(known, plan.port)));
            if (!done) {
                outcome.error = done.error();
                return outcome;
            }
            ++outcome.ports_done;
        }
        return outcome;
    }
    // One entry per call, "allow_all 22:seq+timeout 443:seq+timeout"; a code
    // fails when "allow_all port:seq+timeout" starts with a failing prefix.
    nft::PassOutcome allow_all(std::span<const nft::Code> codes, const nft::StopRequest&) override {
        nft::PassOutcome outcome;
        std::string call = "allow_all";
        for (const auto& code : codes) {
            const auto one = fmt::format("{}:{}+{}", code.port, code.seq, code.timeout);
            call += " " + one;
            if (auto refused = refusal("allow_all " + one)) outcome.failures.push_back({code, *refused});
        }
        calls.push_back(call);
        outcome.codes_done = codes.size();
        return outcome;
    }
    // One entry per port, "withdraw close 22 verdict=drop"; every port is
    // tried. Spent codes come from `spent`, as from the listing the real one reads.
    nft::Withdrawn withdraw(std::span<const nft::PortPlan> plans, nft::Withdrawal how) override {
        nft::Withdrawn withdrawn{{}, spent};
        for (const auto& plan : plans)
            if (auto done =
                    record(fmt::format("withdraw {} {} verdict={}", words(how), plan.port, words(plan.verdict)));
                !done)
                withdrawn.errors.push_back({plan.port, done.error()});
        return withdrawn;
    }

    // Repair answers with `repair_report`; spent codes come from `spent`, and
    // added ones are recorded with their remaining lifetime, as are the issued
    // ones (" issued 22:seq+remaining").
    Result<nft::RepairReport> repair(std::span<const nft::PortPlan> plans, std::span<const nft::PortSpentCodes> known,
                                     std::optional<std::span<const nft::PortValidCodes>> issued) override {
        std::string call = "repair";
        for (const auto& plan : plans) call += fmt::format(" {}", plan.port);
        for (const auto& plan : plans) call += known_of(known, plan.port);
        if (issued)
            for (const auto& port : *issued)
                for (const auto& code : port.codes)
                    call += fmt::format(" issued {}:{}+{}", port.port, code.seq, code.remaining);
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
    Result<void> delete_all() override { return record("delete_all"); }
    // What set_up reports as the ports the table holds that no plan names.
    std::vector<std::uint16_t> beyond;

    static std::string known_of(std::span<const nft::PortSpentCodes> known, std::uint16_t port) {
        std::string text;
        for (const auto& entry : known)
            if (entry.port == port)
                for (const auto& code : entry.codes)
                    text += fmt::format(" known {}:{}+{}", port, code.seq, code.remaining);
        return text;
    }

    nft::RepairReport repair_report;
    std::vector<nft::PortSpentCodes> spent;

    std::vector<std::string> calls;
    // Calls that start with one of these fail (and are still recorded).
    std::set<std::string> failing;

private:
    static const char* words(nft::Verdict verdict) { return verdict == nft::Verdict::reject ? "reject" : "drop"; }
    static const char* words(nft::Withdrawal how) {
        switch (how) {
            case nft::Withdrawal::close:
                return "close";
            case nft::Withdrawal::remove:
                return "remove";
            case nft::Withdrawal::seal:
                return "seal";
        }
        return "?";
    }

    std::optional<DaemonError> refusal(const std::string& call) const {
        for (const auto& prefix : failing)
            if (call.starts_with(prefix)) return DaemonError(DaemonError::Nftables{"refused: " + call});
        return std::nullopt;
    }
    Result<void> record(std::string call) {
        calls.push_back(call);
        if (auto refused = refusal(call)) return fail(std::move(*refused));
        return {};
    }
};

}  // namespace wicketry::test_support
