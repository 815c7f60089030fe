/*
 * Checks and compares people's names, each rule building on the one before. A comma-separated text
 * is split by parse_participants and passed to validate_participants, which sends each piece
 * through validate_speaker_name and then looks for commas and repeats. Checks stop at the first
 * refusal, whose message quotes the name concerned. Accepted names keep their spelling; the
 * lower-cased form serves comparison alone.
 */
#include "recording/name_rules.hpp"

#include <fmt/format.h>

#include "util/quoted.hpp"
#include "util/utf8.hpp"

namespace parlox::recording {

namespace {

// The ASCII controls, DEL and the range 0x80 to 0x9F; line breaks and tabs are among them.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

bool has_control(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        if (is_control(utf8::next(text, pos))) return true;
    }
    return false;
}

}  // namespace

std::string normalize_speaker_name(std::string_view name) { return utf8::to_lower(utf8::collapse_white_space(name)); }

// "Maren  Joss" and " maren joss" are equal, as both become "maren joss".
bool speaker_names_equal(std::string_view a, std::string_view b) {
    return normalize_speaker_name(a) == normalize_speaker_name(b);
}

std::expected<std::string, std::string> validate_speaker_name(std::string_view name) {
    const std::string trimmed(utf8::trim(name));
    if (trimmed.empty()) return std::unexpected("a name is empty");
    // The quoted form shows a line break as \n, so the refusal stays one line.
    if (has_control(trimmed)) return std::unexpected("the name " + quoted_form(trimmed) + " must be a single line of text");
    // Counted in characters, not bytes, and after trimming, so accented letters cost no more than
    // plain ones: 64 pass, 65 do not.
    const std::size_t length = utf8::char_count(trimmed);
    if (length > kMaxNameChars) {
        return std::unexpected(fmt::format("the name {} is {} characters long: use at most {}", quoted_form(trimmed),
                                           length, kMaxNameChars));
    }
    return trimmed;
}

std::expected<std::vector<std::string>, std::string> validate_participants(const std::vector<std::string>& names) {
    if (names.size() > kMaxParticipants) {
        return std::unexpected(fmt::format("{} participants: name at most {}", names.size(), kMaxParticipants));
    }
    std::vector<std::string> out;
    out.reserve(names.size());
    for (const std::string& raw : names) {
        auto name = validate_speaker_name(raw);
        if (!name) {
            return std::unexpected("participants: " + name.error() + "; separate names with commas, e.g. \"Maren, Joss\"");
        }
        // Reached when the caller passes a ready-made list; pieces from parse_participants were
        // already split at their commas.
        if (name->find(',') != std::string::npos) {
            return std::unexpected("participants: " + quoted_form(*name) + " holds a comma, which separates names");
        }
        // Compares with the names accepted so far, which the limit above keeps to a handful, so a
        // plain scan is enough.
        for (const std::string& earlier : out) {
            if (speaker_names_equal(earlier, *name)) {
                return std::unexpected("participants: " + quoted_form(*name) + " is listed twice");
            }
        }
        out.push_back(std::move(*name));
    }
    return out;
}

std::expected<std::vector<std::string>, std::string> parse_participants(std::string_view text) {
    // Without this return, blank text would become one empty piece and be refused as an empty
    // name.
    if (utf8::trim(text).empty()) return std::vector<std::string>{};
    std::vector<std::string> pieces;
    for (std::size_t start = 0;;) {
        const std::size_t comma = text.find(',', start);
        // "Maren, Joss" gives "Maren" and " Joss", and the blank goes when the name is validated.
        // With no comma left, npos as the length takes the rest.
        pieces.emplace_back(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return validate_participants(pieces);
}

}  // namespace parlox::recording
