/*
 * Turns what the user typed into an index into the given speakers, trying ids first and names
 * second. A name shared by several speakers is an error, not a guess, and each error text tells
 * the user what to give instead.
 */
#include "recording/naming/speaker_reference.hpp"

#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "recording/name_rules.hpp"
#include "util/quoted.hpp"
#include "util/utf8.hpp"

namespace parlox::recording {

std::string speaker_display(const Speaker& speaker) { return speaker.id + " (" + speaker.name + ")"; }

std::expected<std::size_t, std::string> resolve_speaker_reference(std::span<const Speaker> speakers,
                                                                 std::string_view reference) {
    const std::string_view wanted = utf8::trim(reference);
    if (wanted.empty()) return std::unexpected("which speaker? Give its id (S2), \"Speaker N\" or its name");
    for (std::size_t i = 0; i < speakers.size(); ++i) {
        // Ids win over names, so a speaker who happens to be called "S2" cannot hide the voice S2;
        // "s2" finds it as well.
        if (utf8::equals_ascii_nocase(speakers[i].id, wanted)) return i;
    }
    const std::string normalized = normalize_speaker_name(wanted);
    std::vector<std::size_t> named;
    for (std::size_t i = 0; i < speakers.size(); ++i) {
        // The whole name must be equal once normalised; a first name alone does not find "Anna
        // Berg". "Speaker 2" works because placeholders are stored as names.
        if (normalize_speaker_name(speakers[i].name) == normalized) named.push_back(i);
    }
    if (named.size() == 1) return named.front();
    if (named.empty()) {
        std::vector<std::string> all;
        for (const Speaker& s : speakers) all.push_back(speaker_display(s));
        return std::unexpected(fmt::format("no speaker {}; the speakers are {}", quoted_form(wanted),
                                           all.empty() ? std::string("none") : fmt::format("{}", fmt::join(all, ", "))));
    }
    std::vector<std::string_view> ids;
    for (std::size_t i : named) ids.push_back(speakers[i].id);
    return std::unexpected(fmt::format("{} speakers are called {} ({}): give its id", named.size(), quoted_form(wanted),
                                       fmt::join(ids, ", ")));
}

}  // namespace parlox::recording
