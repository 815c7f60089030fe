#pragma once

#include <string_view>

namespace parlox::cli {

// A monitor of an output device (its name ends in ".monitor"), unless the
// listing flagged the entry.
bool is_monitor_source(std::string_view device_name, bool listing_flag);

}  // namespace parlox::cli
