// docs/config-reference.md, written out of the settings schema: every key on
// every page, its type, its default and what it does. The committed file is
// compared with this text by a test, so the two cannot drift apart.
#pragma once

#include <string>

namespace parlox::cli::tui {

std::string config_reference_markdown();

}  // namespace parlox::cli::tui
