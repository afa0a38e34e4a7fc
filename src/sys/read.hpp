#pragma once
// Reading a file descriptor into memory of the caller's.

#include <cstddef>
#include <expected>
#include <span>

namespace wicketry::sys {

// Reads until `buffer` is full or the end of the input, retrying reads that a
// signal interrupts. The number of bytes read, or the errno value of the
// failed read. A full buffer leaves the rest of the input unread, so a buffer
// one byte larger than allowed tells an oversized input without reading it all.
std::expected<std::size_t, int> read_up_to(int fd, std::span<char> buffer);

}  // namespace wicketry::sys
