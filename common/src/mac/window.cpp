#include <wicketry/window.hpp>

#include <cstdio>
#include <cstdlib>

namespace wicketry::detail {

void zero_period() {
    std::fputs("Internal error: time window with a period of 0 seconds\n", stderr);
    std::abort();
}

}  // namespace wicketry::detail
