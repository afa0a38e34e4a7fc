#pragma once
// nftables' ruleset generation: a number the kernel increments with every
// committed change to any table of the network namespace, by anyone. Reading
// it is one netlink round trip, whatever the size of the ruleset.

#include <cstdint>
#include <memory>

#include "base/error.hpp"

struct mnl_socket;

namespace wicketry::nft {

class GenerationReader final {
public:
    // Opens a netfilter netlink socket in the current network namespace.
    static Result<std::unique_ptr<GenerationReader>> open();

    Result<std::uint32_t> read();

private:
    struct Close {
        void operator()(mnl_socket* socket) const noexcept;
    };
    GenerationReader(std::unique_ptr<mnl_socket, Close> socket, unsigned int port_id);

    std::unique_ptr<mnl_socket, Close> socket_;
    unsigned int port_id_;
    std::uint32_t sequence_ = 0;
};

}  // namespace wicketry::nft
