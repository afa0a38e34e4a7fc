// Sending many ports' commands as few transactions as possible, splitting a failed one until the failing command is
// known.
#include "nftables/batch.hpp"

#include <algorithm>

namespace wicketry::nft {
namespace {

class Runner {
public:
    Runner(Context& context, const BatchPolicy& policy, BatchOutcome& outcome)
        : context_(context), policy_(policy), outcome_(outcome) {}

    // Runs `ports` as one transaction, splitting it on failure.
    void run(std::span<const PortCommands> ports) {
        if (halted_ || ports.empty()) return;
        // A half that failed is run again from its first phase: every command
        // of the first phase gives the same result when repeated.
        if (transact(ports, &PortCommands::first) && transact(ports, &PortCommands::second)) {
            outcome_.ports_done += ports.size();
            return;
        }
        if (ports.size() > 1) {
            const auto half = ports.size() / 2;
            run(ports.first(half));
            run(ports.subspan(half));
            return;
        }
        run_one_by_one(ports.front());
    }

    bool halted() const { return halted_; }

private:
    using Phase = std::vector<std::string> PortCommands::*;

    bool transact(std::span<const PortCommands> ports, Phase phase) {
        const auto text = join(ports, phase);
        return text.empty() || context_.run_command(text).has_value();
    }

    void run_one_by_one(const PortCommands& port) {
        bool failed = false;
        std::size_t offset = 0;
        for (const Phase phase : {&PortCommands::first, &PortCommands::second}) {
            const auto& commands = port.*phase;
            if (!(failed && policy_.within_port == AfterFailure::stop) && !transact(std::span(&port, 1), phase))
                for (std::size_t i = 0; i < commands.size(); ++i) {
                    if (auto done = context_.run_command(commands[i]); !done) {
                        outcome_.failures.push_back({port.port, offset + i, std::move(done.error())});
                        failed = true;
                        if (policy_.within_port == AfterFailure::stop) break;
                    }
                }
            offset += commands.size();
        }
        ++outcome_.ports_done;
        if (failed && policy_.across_ports == AfterFailure::stop) halted_ = true;
    }

    std::string join(std::span<const PortCommands> ports, Phase phase) const {
        std::string text;
        std::vector<const std::string*> seen;
        for (const auto& port : ports)
            for (const auto& command : port.*phase) {
                if (std::ranges::find(policy_.idempotent, command) != policy_.idempotent.end()) {
                    if (std::ranges::find_if(seen, [&](const std::string* s) { return *s == command; }) != seen.end())
                        continue;
                    seen.push_back(&command);
                }
                if (!text.empty()) text += '\n';
                text += command;
            }
        return text;
    }

    Context& context_;
    const BatchPolicy& policy_;
    BatchOutcome& outcome_;
    bool halted_ = false;
};

}  // namespace

BatchOutcome run_port_batches(Context& context, std::span<const PortCommands> ports, const BatchPolicy& policy,
                              const StopRequest& stop) {
    BatchOutcome outcome;
    Runner runner(context, policy, outcome);
    std::size_t chunk = std::max<std::size_t>(policy.first_chunk, 1);
    std::size_t next = 0;
    while (next < ports.size() && !runner.halted()) {
        if (stop && stop()) {
            outcome.interrupted = true;
            break;
        }
        const auto count = std::min(chunk, ports.size() - next);
        const auto started = std::chrono::steady_clock::now();
        runner.run(ports.subspan(next, count));
        next += count;
        // Size the next transaction from this one's time per port: the kernel
        // looks sets up by name, so a port costs more the larger the table.
        // Not below the least size: most of a small transaction is the
        // library reading the table back, which more, smaller ones repeat.
        const auto took = std::max<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started,
                                                             std::chrono::microseconds(1));
        const auto fitting = static_cast<std::size_t>(static_cast<double>(count) * policy.transaction_target / took);
        chunk = std::clamp(fitting, std::max<std::size_t>(policy.least_chunk, 1),
                           std::max<std::size_t>({policy.least_chunk, 1, 2 * count}));
    }
    return outcome;
}

}  // namespace wicketry::nft
