#include "knock/error.hpp"

#include <cstring>

namespace wicketry::knock {

std::string os_error_text(int errnum) {
    char buffer[256];
    // GNU strerror_r may return a static string instead of filling the buffer.
    return ::strerror_r(errnum, buffer, sizeof buffer);
}

}  // namespace wicketry::knock
