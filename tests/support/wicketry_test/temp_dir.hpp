/*
 * Makes a uniquely named folder under the system's temporary directory, writes files into it, and
 * deletes the whole tree on destruction.
 */
#pragma once
// A private temporary folder, removed with its owner.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace wicketry::test_support {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "wicketry-test-XXXXXX").string();
        // mkdtemp fills in the X's in place, so the pattern is the real path only once it has
        // succeeded.
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempDir() {
        if (!path_.empty()) std::filesystem::remove_all(path_);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Empty when the folder could not be made.
    const std::filesystem::path& path() const { return path_; }

    std::string write(const std::string& name, const std::string& content, mode_t mode = 0600) const {
        const auto file = path_ / name;
        // The unnamed stream closes here, before the mode is set.
        std::ofstream(file, std::ios::binary) << content;
        ::chmod(file.c_str(), mode);
        return file.string();
    }

private:
    std::filesystem::path path_;
};

}  // namespace wicketry::test_support
