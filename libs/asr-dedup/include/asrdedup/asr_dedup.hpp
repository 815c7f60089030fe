// Removes the words that a window of audio transcribed with overlap repeats
// from the end of the window before it, allowing for small differences in
// spelling, case and punctuation.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace asrdedup {

// One stream of windows: created empty, changed by every call, made one call
// after the other by the task that owns it.
struct OverlapContext {
    std::string context;                  // the text of the previous window
    std::size_t max_context_bytes = 500;  // kept between calls; may end up to 3 bytes longer, never cutting a character
};

// `text` without its repeated beginning; `state.context` becomes `text` as
// given. A result that drops words is rebuilt with single spaces; one that
// drops nothing is `text` exactly. Never fails.
std::string dedupe_overlap(OverlapContext& state, std::string_view text);

// Jaro-Winkler similarity over Unicode scalar values (stray bytes count as
// characters of their own): the Winkler bonus only above a Jaro similarity of
// 0.7, for a common prefix of at most 4, with the factor 0.1.
double jaro_winkler(std::string_view a, std::string_view b);

}  // namespace asrdedup
