#pragma once
// The outermost frame of each of our programs.

#include <exception>
#include <iostream>

namespace wicketry {

// Runs `start` and returns its exit status. Every module returns its errors as
// values; an exception that escapes anyway is a bug (or memory exhaustion) and
// ends the program with status 1 and one line on standard error, without a
// clean-up.
template <class Start>
int run_entry(Start&& start) {
    try {
        return start();
    } catch (const std::exception& error) {
        std::cerr << "Internal error: " << error.what() << std::endl;
    } catch (...) {
        std::cerr << "Internal error" << std::endl;
    }
    return 1;
}

}  // namespace wicketry
