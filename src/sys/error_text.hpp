#pragma once
// The C library's text for an errno value.

#include <string>

namespace wicketry::sys {

// "No such file or directory" for ENOENT and so on; safe from any thread.
std::string error_text(int code);

}  // namespace wicketry::sys
