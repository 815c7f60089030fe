/*
 * Checks a command's options and carries them into a recording's record. Options pass through one
 * function that trims, normalises or refuses them; two others then write them into a new record,
 * with the settings filling the gaps, or over an existing record, where an unset option leaves the
 * stored value alone. These two check nothing themselves, so the options should have been through
 * the check first. The deadline of a network wait is worked out from the record alone.
 */
#include "recording/recording_options.hpp"

#include <chrono>

#include <fmt/format.h>

#include "config/validate_recording.hpp"
#include "recording/name_rules.hpp"
#include "util/utf8.hpp"

namespace parlox::recording {

namespace {

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

template <typename T>
std::optional<T> first_of(const std::optional<T>& a, const std::optional<T>& b) {
    return a ? a : b;
}

}  // namespace

std::expected<std::string, std::string> validate_others_label(std::string_view text) {
    const std::string_view label = utf8::trim(text);
    if (label.empty()) return std::unexpected("the others label is empty: name the system track, e.g. 'Video'");
    std::size_t length = 0;
    // utf8::next moves `pos` past one character, so `length` counts characters rather than bytes.
    // The text is already trimmed, so a line feed found here lies inside the label.
    for (std::size_t pos = 0; pos < label.size(); ++length) {
        if (is_control(utf8::next(label, pos))) return std::unexpected("the others label must be a single line of text");
    }
    if (length > kMaxOthersLabelChars) {
        return std::unexpected(fmt::format("the others label is {} characters long: use at most {}", length,
                                           kMaxOthersLabelChars));
    }
    return std::string(label);
}

// Works on its own copy and returns at the first refusal, so a caller gets either the fully
// checked options or a message, never a half-changed set.
std::expected<ipc::RecordingOptions, std::string> apply_recording_options(ipc::RecordingOptions o) {
    for (auto* language : {&o.language, &o.mic_language, &o.system_language}) {
        // An unset language stays unset, which lets the later fallbacks tell it from one that was
        // given.
        if (!*language) continue;
        auto code = config::parse_language_code(**language);
        if (!code) return std::unexpected(std::move(code.error()));
        *language = std::move(*code);
    }
    if (o.others) {
        auto label = validate_others_label(*o.others);
        if (!label) return std::unexpected(std::move(label.error()));
        o.others = std::move(*label);
    }
    if (o.num_speakers && *o.num_speakers > kMaxSpeakers) {
        return std::unexpected(
            fmt::format("num_speakers is {}: use 0 (let the sidecar decide) to {}", *o.num_speakers, kMaxSpeakers));
    }
    if (o.participants) {
        auto checked = validate_participants(*o.participants);
        if (!checked) return std::unexpected(std::move(checked.error()));
        o.participants = std::move(*checked);
    }
    if (o.speaker) {
        const std::string_view speaker = utf8::trim(*o.speaker);
        if (speaker.empty()) return std::unexpected("which speaker? Give its id (S2), \"Speaker N\" or its name");
        o.speaker = std::string(speaker);
    }
    if (o.name) {
        const std::string_view name = utf8::trim(*o.name);
        if (name.empty()) {
            // A blank name is stored as an empty string instead of being reset, because set but
            // empty asks for clearing while unset asks for nothing.
            o.name = std::string();
        } else {
            auto checked = validate_speaker_name(name);
            if (!checked) return std::unexpected(std::move(checked.error()));
            o.name = std::move(*checked);
        }
    }
    return o;
}

RecordingMeta new_recording_meta(std::string id, std::optional<std::string> title, Time started_at,
                                 const ipc::RecordingOptions& options, const config::Config& config) {
    RecordingMeta meta = started_recording_meta(std::move(id), std::move(title), started_at);
    const config::RecordingConfig settings = config::recording_config(config);
    const std::string& fallback = config.general.language;
    // The track's own language wins over the one given for both tracks: `language` "de" with
    // `mic_language` "en" gives "en" for the microphone and "de" for the system track.
    meta.mic_language = first_of(options.mic_language, options.language)
                            .value_or(config::recording_track_language(settings, config::RecordingTrack::Mic, fallback));
    meta.system_language =
        first_of(options.system_language, options.language)
            .value_or(config::recording_track_language(settings, config::RecordingTrack::System, fallback));
    meta.others_label = options.others.value_or(std::string(kDefaultOthersLabel));
    meta.shared_mic = options.shared_mic.value_or(settings.shared_mic);
    meta.num_speakers = options.num_speakers.value_or(settings.num_speakers);
    meta.participants = options.participants.value_or(std::vector<std::string>{});
    return meta;
}

void apply_retry_options(RecordingMeta& meta, const ipc::RecordingOptions& options) {
    if (auto mic = first_of(options.mic_language, options.language)) meta.mic_language = std::move(*mic);
    if (auto system = first_of(options.system_language, options.language)) meta.system_language = std::move(*system);
    if (options.shared_mic) meta.shared_mic = options.shared_mic;
    if (options.num_speakers) meta.num_speakers = options.num_speakers;
    // A given but empty list also counts as given and replaces the stored participants with none.
    if (options.participants) meta.participants = *options.participants;
}

std::optional<Time> network_wait_deadline(const RecordingMeta& meta) {
    if (!meta.network_wait) return std::nullopt;
    // The cast brings the sum to the system clock's own duration, the precision handed to
    // Time::local.
    const auto deadline = meta.network_wait->since.time + std::chrono::hours(24);
    return Time::local(std::chrono::time_point_cast<std::chrono::system_clock::duration>(deadline));
}

}  // namespace parlox::recording
