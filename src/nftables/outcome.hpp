#pragma once
// The library-free halves of running a command: preparing the C string and
// turning the library's return code and buffers into a result. Kept apart from
// the libnftables calls so every mapping can be exercised without a kernel.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace wicketry::nft {

// The command as an owned string whose c_str() is safe to hand to C, or
// NulError when a zero byte would cut it short.
Result<std::string> to_c_command(std::string_view cmd);

// Maps what nft_run_cmd_from_buffer left behind. `output` and `error` are the
// buffers as the library returned them, null when it gave none.
Result<std::string> interpret_outcome(int return_code, const char* output, const char* error, std::string_view cmd);

}  // namespace wicketry::nft
