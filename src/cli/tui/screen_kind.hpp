// The kinds of screen the interface stacks. The order is fixed: several
// tables are indexed by it.
#pragma once

#include <cstdint>
#include <string_view>

namespace parlox::cli::tui {

enum class Screen : std::uint8_t {
    Home = 0,
    Config = 1,
    Setup = 2,
    Mic = 3,
    Recordings = 4,
    Profiles = 5,
    ProfileConfig = 6,
    History = 7,
};

std::string_view screen_name(Screen screen);

}  // namespace parlox::cli::tui
