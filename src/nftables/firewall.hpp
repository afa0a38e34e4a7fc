#pragma once
// The firewall operations the daemon core uses. Bulk operations read the table
// once, decide per object from one comparison of it (comparison.hpp), and send
// their commands as few transactions as the state allows (batch.hpp). Each
// operation takes a fresh context from the factory and drops it before
// returning.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "nftables/batch.hpp"
#include "nftables/context.hpp"
#include "nftables/element_batch.hpp"
#include "nftables/knock_log.hpp"
#include "nftables/plan.hpp"

namespace wicketry::nft {

// One knock code to admit into a port's valid set for `timeout` seconds.
struct Code {
    std::uint16_t port = 0;
    KnockCode seq = 0;
    std::uint64_t timeout = 0;
    bool operator==(const Code&) const = default;
};

struct CodeFailure {
    Code code;
    DaemonError error;
};

struct PassOutcome {
    std::vector<CodeFailure> failures;
    std::size_t codes_done = 0;  // codes[0, codes_done) were handled; the rest wait for a later pass
};

// A spent code and the seconds it must still be refused.
struct SpentCode {
    KnockCode seq = 0;
    std::uint64_t remaining = 0;
    bool operator==(const SpentCode&) const = default;
};

struct PortSpentCodes {
    std::uint16_t port = 0;
    std::vector<SpentCode> codes;
    bool operator==(const PortSpentCodes&) const = default;
};

// The codes the daemon issued for a port's windows that are still valid,
// each with the seconds it still lives: the shape of spent codes.
using PortValidCodes = PortSpentCodes;

struct PortRepair {
    std::uint16_t port = 0;
    std::vector<std::string> restored;  // short words, as compare_ports gives them
    bool valid_set_recreated = false;   // its codes must be issued again
    bool operator==(const PortRepair&) const = default;
};

// How many elements a repair took out of one port's sets, as nobody issued
// or spent them.
struct ForeignElements {
    std::uint16_t port = 0;
    std::size_t count = 0;
    bool operator==(const ForeignElements&) const = default;
};

// Only the ports that needed repair, in plan order.
struct RepairReport {
    std::vector<PortRepair> ports;
    std::vector<ForeignElements> foreign;
};

struct SetUpOutcome {
    std::size_t ports_done = 0;        // plans[0, ports_done) are set up
    std::optional<DaemonError> error;  // why plans[ports_done] failed
    bool interrupted = false;          // stopped at a stop request before plans[ports_done]
    // The ports whose chain, sets or jump the table held before set-up although
    // no plan names them (left by an earlier run that could not clean up), in
    // order: from the listing set-up reads anyway, as reading the table again
    // costs one netlink request per set.
    std::vector<std::uint16_t> beyond;
    bool ok() const { return !error && !interrupted; }
};

struct PortError {
    std::uint16_t port = 0;
    DaemonError error;
};

// The ports a withdrawal could not withdraw, and their unexpired spent codes
// as listed before anything was withdrawn (or why the table could not be read).
struct Withdrawn {
    std::vector<PortError> errors;
    Result<std::vector<PortSpentCodes>> spent = std::vector<PortSpentCodes>();
};

class Firewall {
public:
    // Real libnftables contexts, and window codes written as netlink batches.
    Firewall();
    // Only through `contexts`, unless a writer of elements is given.
    explicit Firewall(ContextFactory contexts, ElementWriter elements = {});
    virtual ~Firewall() = default;

    Firewall(const Firewall&) = delete;
    Firewall& operator=(const Firewall&) = delete;

    // Creates or repairs every planned port: table, chain, sets, rules, jump.
    // Sets with the wanted declaration are kept (the valid one emptied, the
    // spent one untouched); others are replaced while the port's chain is
    // closed, carrying still-unexpired spent codes over. Stops at the first
    // failing port with that command's error, like a per-port set-up would;
    // ports before it are set up. Between transactions `stop` may end it early.
    // `known`: codes the daemon knows to be spent; each goes into its port's
    // spent set when the set lacks it, in the port's transaction, and a new
    // spent set has room for every code carried into it besides its plan's size.
    virtual SetUpOutcome set_up(std::span<const PortPlan> plans, std::span<const PortSpentCodes> known = {},
                                const StopRequest& stop = {});

    // Admits every code, all ports in one transaction when possible (a netlink
    // batch when a writer of elements is set, else one libnftables buffer); a
    // code of timeout 0 is skipped. When that fails, libnftables finds and
    // reports exactly the codes that fail, each with its own error.
    virtual PassOutcome allow_all(std::span<const Code> codes, const StopRequest& stop = {});

    // Withdraws the ports as `how` says (plan.hpp: closed, removed or sealed;
    // their sets deleted in every case). A table, chain or set that is already
    // gone is a WARN line, not an error. Every port is tried; the failures come
    // back per port, with the ports' spent codes from the same listing: at 5000
    // ports a read-back costs seconds, and an exit needs both.
    virtual Withdrawn withdraw(std::span<const PortPlan> ports, Withdrawal how);

    // Restores what of each planned port is missing or differs, exactly as
    // set-up would, without emptying an intact valid set and keeping spent
    // codes the kernel still has and putting back those of `known` it lost.
    // With `issued`, the sets' contents are judged too: a valid set then holds
    // exactly the issued codes (missing ones put back, with their own life),
    // and an element of any set whose code is neither issued nor known spent,
    // or that would outlive it, is removed (one WARN line per repair names
    // each such port and how many). Changes nothing when all is as installed.
    virtual Result<RepairReport> repair(std::span<const PortPlan> plans, std::span<const PortSpentCodes> known = {},
                                        std::optional<std::span<const PortValidCodes>> issued = std::nullopt);

    // The unexpired spent codes of each listed port that has a spent-code set.
    virtual Result<std::vector<PortSpentCodes>> spent_codes(std::span<const std::uint16_t> ports);
    // Adds spent codes with their remaining lifetime (one transaction).
    virtual Result<void> add_spent_codes(std::span<const PortSpentCodes> codes);

    // The counter of the port chain's rule that logs `outcome`; none when the
    // chain holds no such rule (knock log off, port closed).
    virtual Result<std::optional<std::uint64_t>> knock_log_counter(std::uint16_t port, KnockOutcome outcome);

    // Deletes table inet wicketry with everything in it; a table already gone
    // is a WARN line and success.
    virtual Result<void> delete_all();

private:
    ContextFactory contexts_;
    ElementWriter elements_;
};

}  // namespace wicketry::nft
