// Loading from the file system: the three error kinds and the shipped example.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "config/load.hpp"

namespace wicketry::config {
namespace {

namespace fs = std::filesystem;

// gtest builds a new fixture object for each test, so each one gets a directory of its own: SetUp
// creates it, the test body fills it, and TearDown removes it with everything inside.
class LoadFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six trailing X in place, so the pattern has to be a mutable
        // string, and dir_ can take its value only after the call has succeeded.
        std::string pattern = (fs::temp_directory_path() / "wicketry-config-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& content) {
        const auto path = dir_ / name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before a test loads it. Binary mode keeps the byte count exact, as the size
        // limit tests need.
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }

    fs::path dir_;
};

TEST_F(LoadFile, ReadsAndValidates) {
    const auto path = write("ok.yaml", "ports:\n  22:\n    psk: key\n");
    const auto config = load_config(path);
    // gtest evaluates the streamed text only when the assertion fails, so error() is not called on
    // a result that holds a Config.
    ASSERT_TRUE(config.has_value()) << config.error().display();
    EXPECT_EQ(resolve_port(*config, 22).keys, std::vector<std::string>{"key"});
}

TEST_F(LoadFile, MissingFileIsConfigIOWithTheOsError) {
    const auto path = (dir_ / "absent.yaml").string();
    const auto result = load_config(path);
    ASSERT_FALSE(result.has_value());
    // The pointer is null when the error is of another kind, so it is checked before its fields
    // are read.
    const auto* io = result.error().as<DaemonError::ConfigIO>();
    ASSERT_NE(io, nullptr) << result.error().display();
    EXPECT_EQ(io->path, path);
    EXPECT_EQ(io->source.code, ENOENT);
    EXPECT_EQ(result.error().display(),
              "Unable to access config at '" + path + "': No such file or directory (os error 2)");
}

TEST_F(LoadFile, DirectoryOpensButFailsToReadAsConfigParse) {
    // Opening a directory for reading succeeds on Linux and only the read fails, with EISDIR (21);
    // hence a parse error and not the ConfigIO of an absent file.
    const auto result = load_config(dir_.string());
    ASSERT_FALSE(result.has_value());
    ASSERT_TRUE(result.error().is<DaemonError::ConfigParse>()) << result.error().display();
    EXPECT_EQ(result.error().display(),
              "Unable to parse config at '" + dir_.string() + "': Is a directory (os error 21)");
}

TEST_F(LoadFile, SpecialFilesAreRefusedWithoutBlocking) {
    // A FIFO without a writer would block a plain open() for ever.
    const auto fifo = (dir_ / "config.fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::pair<std::string, const char*> cases[] = {{fifo, "a FIFO"}, {"/dev/null", "a character device"}};
    for (const auto& [path, kind] : cases) {
        const auto result = load_config(path);
        ASSERT_FALSE(result.has_value()) << path;
        EXPECT_EQ(result.error().display(), "Unable to parse config at '" + path + "': not a regular file but " + kind +
                                                "; the configuration must be a regular file");
    }
}

TEST_F(LoadFile, ParseErrorNamesPathAndPosition) {
    const auto path = write("bad.yaml", "ports:\n  22:\n    psk: 1234\n");
    const auto result = load_config(path);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(),
              "Unable to parse config at '" + path +
                  "': ports.22.psk: data did not match any variant of untagged enum PskPortConfig at line 3 column 10");
}

TEST_F(LoadFile, ValidationErrorIsConfigValidation) {
    // The document is well-formed, but port 22 has no key of its own and there is no global
    // section to supply one.
    const auto path = write("invalid.yaml", "ports: {22: {}}\n");
    const auto result = load_config(path);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is<DaemonError::ConfigValidation>()) << result.error().display();
}

// The checker names repeated ports beside the daemon's own refusal of the kept section.
TEST_F(LoadFile, RepeatedPortsAreReportedAlsoWhenValidationFails) {
    // `022` is decimal 22, so the second section replaces the first, and the kept one has a period
    // of 0.
    const auto path = write("repeated.yaml", "ports:\n  22: {psk: a}\n  022: {psk: b, period: 0}\n");
    std::vector<RepeatedPort> repeated;
    const auto result = load_config(path, nullptr, &repeated);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is<DaemonError::ConfigValidation>()) << result.error().display();
    // The list is filled although the load fails: port 22, with the line and column of each of its
    // two entries.
    EXPECT_EQ(repeated, (std::vector<RepeatedPort>{{22, {{2, 3}, {3, 3}}}}));
}

TEST_F(LoadFile, OversizedFileIsRefusedUnparsed) {
    std::string content = "ports: {}\n";
    // The excess sits in a comment, so the YAML itself is valid and size alone can cause the
    // refusal: 10 + 2 + max_file_size + 1 bytes, 13 over the limit.
    content += "# " + std::string(max_file_size, 'x') + "\n";
    const auto result = load_config(write("huge.yaml", content));
    ASSERT_FALSE(result.has_value());
    ASSERT_TRUE(result.error().is<DaemonError::ConfigParse>());
    EXPECT_NE(result.error().display().find("the file is larger than 16777216 bytes"), std::string::npos);
}

TEST_F(LoadFile, FileJustUnderTheLimitLoads) {
    std::string content = "ports: {22: {psk: a}}\n#";
    // Content holds 23 bytes here; max_file_size - 24 fillers and a line break bring it to exactly
    // the limit, which is still accepted.
    content += std::string(max_file_size - content.size() - 1, 'x') + "\n";
    ASSERT_EQ(content.size(), max_file_size);
    const auto result = load_config(write("big.yaml", content));
    EXPECT_TRUE(result.has_value()) << result.error().display();
}

TEST(LoadExample, ShippedExampleLoadsAndResolves) {
    const auto config = load_config(WICKETRY_EXAMPLE_CONFIG);
    ASSERT_TRUE(config.has_value()) << config.error().display();
    EXPECT_EQ(config->ports.size(), 2u);

    const auto ssh = resolve_port(*config, 2222);
    EXPECT_EQ(ssh.keys.size(), 1u);
    EXPECT_EQ(ssh.period, 30u);
    EXPECT_EQ(ssh.tolerance, 5u);
    EXPECT_FALSE(ssh.reject);

    const auto https = resolve_port(*config, 8443);
    EXPECT_EQ(https.keys.size(), 2u);
    EXPECT_EQ(https.period, 60u);
    EXPECT_EQ(https.tolerance, 5u);
    EXPECT_TRUE(https.reject);

    EXPECT_FALSE(leave_policy(*config));
    // leave_policy() gives false for an unset field too; this comparison passes only if the
    // example writes false out.
    EXPECT_EQ(config->leave_policy, false);
}

}  // namespace
}  // namespace wicketry::config
