#pragma once
// Running many ports' commands as few nftables transactions as possible while
// keeping today's failure reports: a transaction is all-or-nothing, so when
// one fails it is split (halves, down to one port, then that port's commands
// one by one) until exactly the failing command is known.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "nftables/context.hpp"

namespace wicketry::nft {

// Asked between transactions; true makes a bulk operation stop there.
using StopRequest = std::function<bool()>;

// A port's commands, each exactly as it would be run alone. `first` of every
// port in a transaction runs before `second` of any, as a transaction of its
// own: nft declares a set "dynamic" when the rule that fills it comes in the
// set's own creating transaction, which the ruleset has never had.
struct PortCommands {
    std::uint16_t port = 0;
    std::vector<std::string> first;
    std::vector<std::string> second;
};

struct CommandFailure {
    std::uint16_t port = 0;
    std::size_t command = 0;  // index into first, then second, of that port
    DaemonError error;
};

enum class AfterFailure { stop, go_on };

struct BatchPolicy {
    AfterFailure within_port = AfterFailure::stop;   // the port's later commands
    AfterFailure across_ports = AfterFailure::stop;  // the later ports
    // Commands that change nothing when repeated ("add table …"): run once per transaction.
    std::vector<std::string> idempotent;
    // Each transaction is sized to take about this long, so that a stop request is seen soon.
    std::chrono::milliseconds transaction_target{250};
    std::size_t first_chunk = 256;  // ports in the first transaction
    std::size_t least_chunk = 64;   // the fewest ports in any transaction
};

struct BatchOutcome {
    std::vector<CommandFailure> failures;
    std::size_t ports_done = 0;  // ports handled, in order, before a stop
    bool interrupted = false;    // stopped at a stop request
};

BatchOutcome run_port_batches(Context& context, std::span<const PortCommands> ports, const BatchPolicy& policy,
                              const StopRequest& stop);

}  // namespace wicketry::nft
