// Stand-in until the microphone screen's rows are built: none.
#include "cli/tui/screens/mic.hpp"

namespace parlox::cli::tui {

std::vector<tuikit::Line> mic_rows(const MicScreen* /*meter*/, std::size_t /*width*/, const DrawContext& /*context*/) {
    return {};
}

}  // namespace parlox::cli::tui
