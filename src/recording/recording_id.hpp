#pragma once

// Recording ids: the folder name of a recording, made once from the local
// start time and the title given at the start, and never changed.

#include <string>
#include <string_view>

#include "recording/record.hpp"

namespace parlox::recording {

// The title as a slug: ASCII letters in lower case and ASCII digits as they
// are; any other character adds one "-", but never at the start or after
// another "-"; then cut to 40 characters and stripped of "-" at the end.
// "Über Café" gives "ber-caf".
std::string title_slug(std::string_view title);

// The start time in its own offset as "%Y-%m-%d_%H%M", then "_" and the
// title's slug when that is not empty: "2025-03-07_1405_weekly-sync-q3-plans".
std::string recording_base_id(const Time& started, std::string_view title);

// The n-th name tried for a new folder: the base for n = 1, else the base,
// "-" and n ("2025-03-07_1405-2").
std::string numbered_recording_id(std::string_view base, unsigned n);

}  // namespace parlox::recording
