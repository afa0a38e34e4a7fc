#include <variant>

#include "main/command_line.hpp"

int main(int argc, char** argv) {
    auto parsed = wicketry::parse_command_line(argc, argv);
    if (const int* status = std::get_if<int>(&parsed)) return *status;
    return 1;
}
