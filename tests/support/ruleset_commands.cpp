// Prints the command buffers that set-up sends to a namespace without the
// daemon's table, one nft transaction each, separated by NUL bytes, so that
// the listing fixtures are captured from exactly what the daemon installs:
//   ruleset_commands 22:drop 443:reject:log 8443:drop:fwd | while IFS= read -r -d '' b; do nft -f - <<<"$b"; done
// `:log` turns the knock log on, `:fwd` guards the port on prerouting, `:reuse`
// admits a code again from its knocking address. Each
// port's sets are declared with size 16, timeout 50s, gc-interval 100s.

#include <charconv>
#include <cstdio>
#include <string_view>
#include <vector>

#include "nftables/firewall.hpp"
#include "wicketry_test/model_nft.hpp"

namespace {

std::optional<wicketry::nft::PortPlan> parse_plan(std::string_view arg) {
    using namespace wicketry::nft;
    PortPlan plan{0, Verdict::drop, {16, 50, 100}, KnockLog::off};
    const auto colon = arg.find(':');
    const auto [end, error] = std::from_chars(arg.data(), arg.data() + std::min(colon, arg.size()), plan.port);
    if (error != std::errc{} || colon == std::string_view::npos) return std::nullopt;
    auto rest = arg.substr(colon + 1);
    if (rest.ends_with(":reuse")) {
        plan.reuse = Reuse::from_source;
        rest.remove_suffix(6);
    }
    if (rest.ends_with(":fwd")) {
        plan.hook = Hook::prerouting;
        rest.remove_suffix(4);
    }
    if (rest.ends_with(":log")) {
        plan.knock_log = KnockLog::on;
        rest.remove_suffix(4);
    }
    if (rest == "reject")
        plan.verdict = Verdict::reject;
    else if (rest != "drop")
        return std::nullopt;
    return plan;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<wicketry::nft::PortPlan> plans;
    for (int i = 1; i < argc; ++i) {
        const auto plan = parse_plan(argv[i]);
        if (!plan) {
            std::fprintf(stderr, "usage: %s PORT:drop|reject[:log][:fwd][:reuse]...\n", argv[0]);
            return 2;
        }
        plans.push_back(*plan);
    }
    wicketry::test_support::ModelNft nft;
    wicketry::nft::Firewall firewall(nft.factory());
    if (!firewall.set_up(plans).ok()) {
        std::fprintf(stderr, "set-up failed against the model\n");
        return 1;
    }
    for (const auto& buffer : nft.buffers) {
        std::fwrite(buffer.data(), 1, buffer.size(), stdout);
        std::fputc('\0', stdout);
    }
    return 0;
}
