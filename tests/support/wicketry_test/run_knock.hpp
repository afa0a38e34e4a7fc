#pragma once
// Drives wicketry-knock in-process, as the shell would, and keeps what it printed.

#include <sstream>
#include <string>
#include <vector>

#include "knock/commands.hpp"
#include "wicketry_test/temp_dir.hpp"

namespace wicketry::test_support {

struct Run {
    int status;
    std::string out;
    std::string err;
};

inline Run run_knock(std::vector<std::string> args) {
    args.insert(args.begin(), "wicketry-knock");
    std::vector<const char*> argv;
    for (const auto& arg : args) argv.push_back(arg.c_str());
    std::ostringstream out;
    std::ostringstream err;
    const int status = wicketry::knock::run_knock(argv, out, err);
    return {status, out.str(), err.str()};
}

}  // namespace wicketry::test_support
