// The key block of a port: its number, the separator, then the key's bytes.
#include <wicketry/mac.hpp>

namespace wicketry {

std::vector<std::uint8_t> key_block(std::span<const std::uint8_t> psk, std::uint16_t port) {
    std::vector<std::uint8_t> block;
    // Sized once: a reallocation would leave a copy of the psk behind unwiped.
    block.reserve(psk.size() + 3);
    block.push_back(static_cast<std::uint8_t>(port >> 8));
    block.push_back(static_cast<std::uint8_t>(port & 0xFFU));
    block.push_back(key_block_separator);
    block.insert(block.end(), psk.begin(), psk.end());
    return block;
}

}  // namespace wicketry
