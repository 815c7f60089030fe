#pragma once

#include <string>
#include <vector>

namespace parlox::testing {

// The lines of the README's quick start that start parloxd without a
// service manager, as written: the log's folder made, then parloxd started
// into its log.
std::vector<std::string> readme_daemon_start_lines();

}  // namespace parlox::testing
