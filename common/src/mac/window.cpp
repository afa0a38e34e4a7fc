#include <wicketry/window.hpp>

#include <wicketry/fatal.hpp>

namespace wicketry::detail {

void zero_period() {
    fatal("Internal error: time window with a period of 0 seconds");
}

}  // namespace wicketry::detail
