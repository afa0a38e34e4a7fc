// wicketry-knock: the client side of wicketry-nftables.

#include <csignal>
#include <exception>
#include <iostream>
#include <span>

#include "knock/commands.hpp"

int main(int argc, char** argv) {
    // A vanished reader must show up as a write error, not kill the relay silently.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return wicketry::knock::run_knock(std::span<const char* const>(argv, static_cast<std::size_t>(argc)),
                                          std::cout, std::cerr);
    } catch (const std::exception& error) {
        std::cerr << "wicketry-knock: internal error: " << error.what() << std::endl;
    } catch (...) {
        std::cerr << "wicketry-knock: internal error" << std::endl;
    }
    return 1;
}
