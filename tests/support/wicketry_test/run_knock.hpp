#pragma once
// Drives wicketry-knock in-process, as the shell would, and keeps what it printed.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "knock/commands.hpp"

namespace wicketry::testing {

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

// A private folder for key files, removed with the fixture.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "knock-test-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() { std::filesystem::remove_all(path_); }

    std::string write(const std::string& name, const std::string& content, mode_t mode = 0600) const {
        const auto file = path_ / name;
        std::ofstream(file, std::ios::binary) << content;
        ::chmod(file.c_str(), mode);
        return file.string();
    }

private:
    std::filesystem::path path_;
};

}  // namespace wicketry::testing
