// A private XDG tree for the profile tests: config.toml, the profiles folder
// and the active-profile file under a temporary folder, and an environment
// that is a map, never the process's.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "config/load.hpp"
#include "support/env_map.hpp"
#include "support/temp_dir.hpp"
#include "util/env.hpp"

namespace parlox::config::testing {

class ProfileTree {
public:
    ProfileTree() {
        vars = {{"XDG_CONFIG_HOME", (dir / "config").string()},
                {"XDG_STATE_HOME", (dir / "state").string()},
                {"HOME", (dir / "home").string()}};
        paths = profile_paths(env);
        std::filesystem::create_directories(paths.profiles);
        std::filesystem::create_directories(paths.state.parent_path());
    }

    void write_config(const std::string& text) const { parlox::testing::write_file(paths.config, text); }
    void write_profile(const std::string& name, const std::string& text) const {
        parlox::testing::write_file(paths.profiles / (name + ".toml"), text);
    }
    void write_active(const std::string& text) const { parlox::testing::write_file(paths.state, text); }

    parlox::testing::TempDir dir;
    parlox::testing::EnvMap vars;
    EnvLookup env = parlox::testing::env_view(vars);
    ProfilePaths paths;
};

}  // namespace parlox::config::testing
