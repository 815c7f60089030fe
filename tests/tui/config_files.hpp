// A temporary configuration folder for the document, writer and profile
// tests: config.toml, vocabulary.txt, profiles/ and the active-profile file.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cli/tui/document.hpp"
#include "support/env_map.hpp"
#include "support/temp_dir.hpp"

namespace parlox::cli::tui::testing {

// Gives a test its own folder of configuration files. A test writes text into it, calls load to
// parse it the way the program does, and reads the files back to see what a save changed. The
// paths are built from dir, so dir has to stay declared before them.
class ConfigFolder : public ::testing::Test {
protected:
    parlox::testing::TempDir dir;
    ConfigPaths paths{dir / "config.toml", dir / "vocabulary.txt",
                      config::ProfilePaths{dir / "config.toml", dir / "profiles", dir / "state" / "active-profile"}};
    // Validation sees no API key variables.
    EnvLookup env = parlox::testing::env_of({});

    void write_config(const std::string& text) const { parlox::testing::write_file(paths.config, text); }
    std::string config_text() const { return parlox::testing::read_file(paths.config); }
    void write_profile(const std::string& name, const std::string& text) const {
        // The profile goes inside profiles/, so that folder is made first; create_directories
        // accepts one that exists already.
        std::filesystem::create_directories(paths.profiles.profiles);
        parlox::testing::write_file(paths.profiles.profiles / (name + ".toml"), text);
    }
    std::string profile_text(const std::string& name) const {
        return parlox::testing::read_file(paths.profiles.profiles / (name + ".toml"));
    }

    LoadedConfig load() const {
        auto loaded = load_config_document(paths);
        // ASSERT cannot be used in a function that returns a value, so a failed load is recorded
        // and the test goes on with an empty LoadedConfig.
        EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().message);
        return loaded ? std::move(*loaded) : LoadedConfig{};
    }

    static unsigned mode_of(const std::filesystem::path& path) {
        struct stat st {};
        // A path that cannot be read gives 0; otherwise the mask drops the file type and keeps the
        // permission bits.
        if (::stat(path.c_str(), &st) != 0) return 0;
        return st.st_mode & 07777;
    }
};

}  // namespace parlox::cli::tui::testing
