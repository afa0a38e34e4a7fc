// Generation reads around every command of the watched contexts, and the movement nobody here accounts for.
#include "nftables/change_watch.hpp"

#include <string>

namespace wicketry::nft {
namespace {

// Listing commands never commit; everything else the daemon sends may.
bool may_commit(std::string_view cmd) {
    // Leading blanks are skipped because some command buffers start with a space or a newline. A
    // blank text counts as one that may commit.
    const auto start = cmd.find_first_not_of(" \t\n");
    return start == std::string_view::npos || cmd.substr(start).rfind("list ", 0) != 0;
}

class WatchedContext final : public Context {
public:
    WatchedContext(std::unique_ptr<Context> inner, ChangeWatch& watch) : inner_(std::move(inner)), watch_(watch) {}

    Result<std::string> run_command(std::string_view cmd) override {
        const auto before = watch_.read();
        auto output = inner_->run_command(cmd);
        // A failed command commits nothing, its buffer being one transaction, so even a single
        // step around it counts as foreign.
        watch_.record(before, watch_.read(), output.has_value() && may_commit(cmd));
        return output;
    }
    void add_handle_output() override { inner_->add_handle_output(); }
    void add_numeric_time_output() override { inner_->add_numeric_time_output(); }

private:
    std::unique_ptr<Context> inner_;
    ChangeWatch& watch_;
};

}  // namespace

ChangeWatch::ChangeWatch(ReadGeneration read_generation) : read_generation_(std::move(read_generation)) {}

ContextFactory ChangeWatch::watched(ContextFactory inner) {
    return [this, inner = std::move(inner)]() -> Result<std::unique_ptr<Context>> {
        auto made = inner();
        if (!made) return fail(std::move(made.error()));
        return std::unique_ptr<Context>(new WatchedContext(std::move(*made), *this));
    };
}

ElementWriter ChangeWatch::watched_elements(ElementWriter inner) {
    // An empty writer is handed back empty: wrapped in a lambda it would test as present and throw
    // when called.
    if (!inner) return inner;
    return [this, inner = std::move(inner)](std::span<const SetElements> sets) -> Result<void> {
        const auto before = read();
        auto written = inner(sets);
        record(before, read(), written.has_value());
        return written;
    };
}

void ChangeWatch::record(const Result<std::uint32_t>& before, const Result<std::uint32_t>& after, bool may_commit) {
    // Without both reads the movement is unknown, so it counts as foreign, and the next good pair
    // sets the expectation anew.
    if (!before || !after) {
        foreign_ = true;
        expected_.reset();
        return;
    }
    // Catches movement between two commands; the check on `moved` catches movement during one.
    if (expected_ && *expected_ != *before) foreign_ = true;
    // Unsigned difference: the generation wraps around.
    const std::uint32_t moved = *after - *before;
    // For a write, 7 to 8 passes and 7 to 9 does not; 4294967295 to 0 is a move of 1.
    if (moved > (may_commit ? 1u : 0u)) foreign_ = true;
    expected_ = *after;
}

bool ChangeWatch::changed_by_others() {
    const auto now = read_generation_();
    // An empty expected_ differs from every number, so a check before any recorded command answers
    // true.
    const bool changed = foreign_ || !now || expected_ != *now;
    foreign_ = false;
    if (now)
        expected_ = *now;
    else
        expected_.reset();
    return changed;
}

}  // namespace wicketry::nft
