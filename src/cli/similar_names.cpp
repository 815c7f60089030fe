/*
 * Suggests known names for a mistyped one. nearest_names measures the word against the candidates
 * with edit_distance and keeps the closest, and similar_names_tip words them for the user. Nothing
 * is kept between calls.
 */
#include "cli/similar_names.hpp"

#include <algorithm>
#include <limits>

namespace parlox::cli {

std::size_t edit_distance(std::string_view a, std::string_view b) {
    // Three rows of the table: a swap looks two rows back.
    std::vector<std::size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
    // Row 0: reaching j bytes from nothing takes j inserts, so an empty a gives b.size().
    for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t replace = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, replace});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                // before is row i - 2, filled from the second round on; "stauts" to "status" costs
                // 1.
                current[j] = std::min(current[j], before[j - 2] + 1);
            }
        }
        std::swap(before, previous);
        std::swap(previous, current);
    }
    return previous[b.size()];
}

std::vector<std::string> nearest_names(std::string_view word, const std::vector<std::string>& candidates,
                                       std::size_t limit) {
    std::size_t best = std::numeric_limits<std::size_t>::max();
    std::vector<std::string> nearest;
    for (const std::string& name : candidates) {
        if (name == word) continue;
        const std::size_t d = edit_distance(word, name);
        // For "stat", "start" (1) is kept, "status" (2) skipped and "stats" (1) added.
        if (d > limit || d > best) continue;
        if (d < best) nearest.clear();
        best = d;
        // A candidate listed twice is suggested once.
        if (std::find(nearest.begin(), nearest.end(), name) == nearest.end()) nearest.push_back(name);
    }
    return nearest;
}

std::string similar_names_tip(std::string_view what, const std::vector<std::string>& names) {
    if (names.empty()) return {};
    std::string quoted;
    for (const std::string& name : names) quoted += (quoted.empty() ? "'" : ", '") + name + "'";
    if (names.size() == 1) return "tip: a similar " + std::string(what) + " exists: " + quoted;
    return "tip: some similar " + std::string(what) + "s exist: " + quoted;
}

}  // namespace parlox::cli
