#pragma once
// The listener to the codes the packet path spends, as the nflog group tells them.

#include <cstdint>

#include <wicketry/mac.hpp>

namespace wicketry {

// What the knock log watch tells of the codes the packet path spends; the
// main loop listens. Handed to each call that may read events, so that the
// watch and the loop need not know each other when they are made.
class SpentCodeListener {
public:
    // A code the packet path spent on `port`.
    virtual void learn_spent(std::uint16_t port, KnockCode code) = 0;
    // The kernel dropped events, or nobody read them: some spent codes went unseen.
    virtual void relearn_spent() = 0;
    // After each batch of events read together: what learn_spent was told of
    // is kept on disk then, with one sync for the batch.
    virtual void journal_learned() = 0;

protected:
    ~SpentCodeListener() = default;
};

}  // namespace wicketry
