// The C library's message for an errno value, through the thread-safe GNU strerror_r.
#include "sys/error_text.hpp"

#include <cstring>

namespace wicketry::sys {

std::string error_text(int code) {
    char buffer[256];
    // GNU strerror_r: returns the message, which may or may not live in `buffer`.
    return ::strerror_r(code, buffer, sizeof buffer);
}

}  // namespace wicketry::sys
