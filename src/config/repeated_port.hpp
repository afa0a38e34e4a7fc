#pragma once
// A port listed more than once under `ports` (`22:` and `022:` are the same
// port). The reader keeps the last section, as a later entry of a mapping
// overrides an earlier one, but says where each was, because the earlier
// sections then silently mean nothing.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace wicketry::config {

struct RepeatedPort {
    struct Place {
        std::size_t line;  // 1-based, of the port number
        std::size_t column;
        bool operator==(const Place&) const = default;
    };

    std::uint16_t port;
    std::vector<Place> places;  // in the order of the file; the last one's section is used

    bool operator==(const RepeatedPort&) const = default;
};

}  // namespace wicketry::config
