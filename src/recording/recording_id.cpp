/*
 * Turns a title into a slug, puts the start's date and minute before it, and adds a number for
 * further tries. Working byte by byte, it yields plain ASCII whatever the title holds, and a title
 * without ASCII letters or digits leaves just the date and time.
 */
#include "recording/recording_id.hpp"

#include <fmt/format.h>

namespace parlox::recording {

namespace {
constexpr std::size_t kSlugMax = 40;

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
}  // namespace

std::string title_slug(std::string_view title) {
    std::string slug;
    for (std::size_t i = 0; i < title.size(); ++i) {
        const char c = title[i];
        if (is_ascii_alnum(c)) {
            slug += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
            continue;
        }
        // A character of several bytes counts once; since a "-" never follows
        // another, its continuation bytes would add nothing anyway.
        if (!slug.empty() && slug.back() != '-') slug += '-';
    }
    // The cut comes before the strip because cutting can itself leave a "-" at the end; being
    // ASCII, the slug has no character to split.
    if (slug.size() > kSlugMax) slug.resize(kSlugMax);
    while (!slug.empty() && slug.back() == '-') slug.pop_back();
    return slug;
}

std::string recording_base_id(const Time& started, std::string_view title) {
    const WallClock w = wall_clock(started);
    std::string id = fmt::format("{:04}-{:02}-{:02}_{:02}{:02}", w.year, w.month, w.day, w.hour, w.minute);
    const std::string slug = title_slug(title);
    if (!slug.empty()) id += "_" + slug;
    return id;
}

std::string numbered_recording_id(std::string_view base, unsigned n) {
    if (n <= 1) return std::string(base);
    return fmt::format("{}-{}", base, n);
}

}  // namespace parlox::recording
