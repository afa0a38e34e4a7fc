#pragma once
// Readable GoogleTest failure messages for results and errors (found by ADL).

#include <ostream>

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace wicketry {

inline void PrintTo(const DaemonError& error, std::ostream* out) { *out << error.debug(); }

template <class T>
void PrintTo(const Result<T>& result, std::ostream* out) {
    if (!result) {
        *out << "error " << result.error().debug();
    } else if constexpr (std::is_void_v<T>) {
        *out << "success";
    } else {
        *out << ::testing::PrintToString(*result);
    }
}

}  // namespace wicketry
