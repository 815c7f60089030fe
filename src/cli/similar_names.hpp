#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace parlox::cli {

// Edits (insert, delete, replace, swap of two neighbours) that turn `a` into
// `b`, counted in bytes: the names compared are ASCII.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The candidates nearest to a mistyped `word`, at most `limit` edits away, in
// their given order; empty when none is that near. Several only when they
// are equally near.
std::vector<std::string> nearest_names(std::string_view word, const std::vector<std::string>& candidates,
                                       std::size_t limit = 2);

// "tip: a similar <what> exists: 'x'" or "tip: some similar <what>s exist:
// 'x', 'y'" for the nearest names; empty for none.
std::string similar_names_tip(std::string_view what, const std::vector<std::string>& names);

}  // namespace parlox::cli
