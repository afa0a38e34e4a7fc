// The one part of the window arithmetic kept out of line: a period of zero ends the process.
#include <wicketry/window.hpp>

#include <wicketry/fatal.hpp>

namespace wicketry::detail {

void zero_period() {
    fatal("Internal error: time window with a period of 0 seconds");
}

}  // namespace wicketry::detail
