/*
 * Recognises monitor sources by name suffix, unless the listing flag is set.
 */
#include "cli/audio_sources.hpp"

namespace parlox::cli {

bool is_monitor_source(std::string_view device_name, bool listing_flag) {
    return !listing_flag && device_name.ends_with(".monitor");
}

}  // namespace parlox::cli
