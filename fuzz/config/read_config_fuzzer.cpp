// libFuzzer target: arbitrary bytes as a configuration file. Reading must end
// in a Config or an error; a Config must survive validation, resolution,
// copying and comparison.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/read.hpp"
#include "config/validate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace wicketry::config;
    const auto result = read_config(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!result) {
        (void)result.error().display();
        return 0;
    }
    const Config& config = *result;
    if (const auto checked = validate(config); !checked) (void)checked.error().display();
    (void)resolve_ports(config);
    const Config copy = config;
    if (!(copy == config)) __builtin_trap();
    return 0;
}
