#pragma once
// Noticing changes to the ruleset that this process did not make, at the cost
// of one generation read per check. Every command of the watched contexts is
// bracketed by two reads: a successful write may move the generation by one
// (one command buffer is one transaction), a read or a failed command by none;
// any further movement is somebody else's.

#include <cstdint>
#include <functional>
#include <optional>

#include "base/error.hpp"
#include "nftables/context.hpp"
#include "nftables/element_batch.hpp"

namespace wicketry::nft {

class ChangeWatch {
public:
    using ReadGeneration = std::function<Result<std::uint32_t>()>;

    explicit ChangeWatch(ReadGeneration read_generation);

    // Contexts from `inner` whose commands are bracketed. The watch must
    // outlive every context the factory makes.
    ContextFactory watched(ContextFactory inner);
    // The same for element batches written below libnftables (one
    // transaction each).
    ElementWriter watched_elements(ElementWriter inner);

    // True when somebody else may have changed the ruleset since this process
    // last looked (an unreadable generation counts as a change). A true answer
    // starts the watch afresh from now: the caller is expected to read the
    // ruleset back and repair it, and changes during that show up next time.
    bool changed_by_others();

    // Records one command bracketed by generation reads `before` and `after`.
    void record(const Result<std::uint32_t>& before, const Result<std::uint32_t>& after, bool may_commit);
    Result<std::uint32_t> read() { return read_generation_(); }

private:
    ReadGeneration read_generation_;
    std::optional<std::uint32_t> expected_;  // the generation after this process's last command
    bool foreign_ = false;
};

}  // namespace wicketry::nft
