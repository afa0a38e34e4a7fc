#pragma once
// Writing a whole buffer to a file descriptor.

#include <string_view>

namespace wicketry::sys {

// Writes all of `data`, retrying short writes and writes a signal
// interrupts. False when a write fails; errno then tells why.
bool write_all(int fd, std::string_view data);

}  // namespace wicketry::sys
