/*
 * Judges the settings for recordings, and works out a track's language and whether a back end
 * tells voices apart. check_recording drives the checks: it leaves at once when recording is not
 * in use, and otherwise runs its steps in a fixed order over one RecordingConfig. A step that
 * finds a fatal setting returns a config error and ends the run, while milder findings collect in
 * one list of warnings. That list reaches the pass only after the last step, so a refused config
 * yields its error alone. parse_language_code serves both the check and recording_track_language,
 * so the two agree on which codes are valid.
 */
#include "config/validate_recording.hpp"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "config/backend_names.hpp"
#include "config/validate_backend.hpp"
#include "config/validate_steps.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"

namespace parlox::config {
namespace {

// The range error in check_recording prints this number but spells out "36 hours" in its text, so
// the two must change together (2160 / 60 = 36).
constexpr std::uint32_t kMaxDurationMinutes = 2160;  // 36 hours, the most a WAV track holds
constexpr std::uint32_t kMaxSpeakers = 20;
// Text for messages only. What is accepted is decided by backend_name_kind and the realtime test
// in check_recording_backend, so adding a name here does not make it valid.
constexpr std::string_view kBatchBackends = "groq, openai, deepgram, asr-sidecar, local-whisper";
// The trailing space belongs to the prefix: speakers_not_separated_note cuts off exactly this many
// characters, so the rest starts at the reason itself.
constexpr std::string_view kNotSeparatedPrefix = "speakers were not separated: ";

// Plain range tests, so the locale plays no part and the bytes of a non-ASCII letter fail both
// this and the digit test. parse_language_code relies on that to refuse such text.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower(c);
    return out;
}

Status recording_config_error(std::string text) { return std::unexpected(Error::config(std::move(text))); }

// A URL that did not parse, fit for a message: credentials before "@" and the
// query may hold a key, so both show as "***".
std::string url_for_message(std::string_view url) {
    std::string out(url);
    const std::size_t scheme_end = out.find("://");
    const std::size_t authority = scheme_end == std::string::npos ? 0 : scheme_end + 3;
    const std::size_t authority_end = std::min(out.find_first_of("/?#", authority), out.size());
    // Searching backwards from the end of the authority finds its last "@", so a password that
    // itself holds an "@" is covered whole. The test for 0 keeps the subtraction from wrapping
    // round to the largest size, which would search the entire string.
    const std::size_t at = out.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
    if (at != std::string::npos && at >= authority && at < authority_end) {
        out.replace(authority, at - authority, "***");
    }
    // Looked up only now because the replacement above may have shifted every later position. A
    // fragment is kept, so "?a=1#top" becomes "?***#top", and a bare "?" with nothing after it
    // gets no stars.
    const std::size_t query = out.find('?');
    if (query != std::string::npos) {
        const std::size_t fragment = out.find('#', query);
        const std::size_t end = fragment == std::string::npos ? out.size() : fragment;
        if (end > query + 1) out.replace(query + 1, end - query - 1, "***");
    }
    return out;
}

// A hotkey that is not blank is enough to bring on the checks, even with no [recording] section.
bool recording_in_use(const Config& config) {
    if (config.recording) return true;
    return config.hotkeys && config.hotkeys->recording && !utf8::trim(*config.hotkeys->recording).empty();
}

Status check_languages(const RecordingConfig& recording) {
    // Each row holds the key, its value and the setting that takes over once the key is removed;
    // the last is used only in the message. The rows point into the caller's recording, so nothing
    // is copied.
    const std::tuple<const char*, const std::optional<std::string>*, const char*> keys[] = {
        {"language", &recording.language, "[general] language"},
        {"mic_language", &recording.mic_language, "[recording] language"},
        {"system_language", &recording.system_language, "[recording] language"},
    };
    for (const auto& [key, value, fallback] : keys) {
        // An unset key passes, but one that is set and blank is refused, since parse_language_code
        // finds no first part in it. recording_track_language is more lenient and skips blank
        // values.
        if (!*value || parse_language_code(**value)) continue;
        return recording_config_error(std::string("[recording] ") + key + " = \"" + **value +
                            "\" is not a language. Use an ISO 639 code like \"de\", optionally with a region "
                            "(\"en-US\"), or \"auto\"; or remove the key to use " +
                            fallback + ".");
    }
    return {};
}

// What a recording back end other than [general] backend still lacks, if anything.
std::optional<std::string_view> recording_backend_need(const validation::Pass& pass, const std::string& v) {
    const Config& config = pass.config;
    if (v == "asr" || v == "vibevoice" || v == "asr-sidecar") {
        if (!config.asr_sidecar || utf8::trim(config.asr_sidecar->url).empty()) return "[asr-sidecar] url";
    } else if (v == "groq") {
        if (!groq_key_present(config, pass.env)) return "[groq] api_key (or PARLOX_GROQ_API_KEY)";
    } else if (v == "openai") {
        if (!openai_key_present(config, pass.env)) return "[openai] api_key (or PARLOX_OPENAI_API_KEY)";
    } else if (v == "deepgram" || v == "deepgram-streaming") {
        if (!deepgram_key_present(config, pass.env)) return "[deepgram] api_key (or PARLOX_DEEPGRAM_API_KEY)";
    } else if (v == "local" || v == "local-whisper") {
        if (!path_has_metadata(whisper_model_path(config, pass.env))) {
            return "a whisper model file (run 'parlox setup' to download one)";
        }
    }
    return std::nullopt;
}

// How strict this is depends on where the name comes from. A realtime back end inherited from
// [general] only draws a warning, as it may suit dictation well, but the same name written under
// [recording] is an error.
Status check_recording_backend(const validation::Pass& pass, const RecordingConfig& recording,
                               std::vector<std::string>& warnings) {
    const std::string& b = pass.backend();
    if (!recording.backend) {
        if (b == "openai-realtime" || b == "openai-compatible-realtime") {
            warnings.push_back("The recording feature uses [general] backend = \"" + b +
                               "\", which cannot transcribe recordings (realtime backends only stream live audio). "
                               "Recordings still capture audio, but processing fails until you set [recording] "
                               "backend to a batch backend: " +
                               std::string(kBatchBackends) +
                               ". Failed recordings keep their audio, so `parlox recording retry` works after the "
                               "fix.");
        }
        return {};
    }
    const std::string v(utf8::trim(*recording.backend));
    const auto kind = backend_name_kind(v);
    // Has to come before the tests below, which read *kind; an unknown name leaves it empty.
    if (!kind) {
        return recording_config_error("[recording] backend = \"" + v + "\" is not a backend. Use one of: " +
                            std::string(kBatchBackends) + ", or remove the key to use [general] backend.");
    }
    if (*kind == BackendNameKind::NotImplemented) {
        return recording_config_error("[recording] backend = \"" + v + "\" is not implemented yet. Use one of: " +
                            std::string(kBatchBackends) + ".");
    }
    // This test must stay ahead of the comparison with the [general] back end. Otherwise a
    // realtime name written in both places would match, return early and be accepted.
    if (v == "openai-realtime" || v == "openai-compatible-realtime") {
        return recording_config_error("[recording] backend = \"" + v +
                            "\" cannot transcribe recordings: realtime backends only stream live audio, and a "
                            "recording is transcribed from its audio files after it ends. Use a batch backend: " +
                            std::string(kBatchBackends) +
                            " (deepgram-streaming also works and uses Deepgram's REST API for recordings).");
    }
    if (v == b) return {};
    // Only a warning, because audio is still captured without the key, address or model file.
    if (auto need = recording_backend_need(pass, v)) {
        warnings.push_back("[recording] backend = \"" + v + "\" needs " + std::string(*need) +
                           "; recordings will capture audio but fail to transcribe until it is set.");
    }
    return {};
}

// A diarization_url that is not blank is checked whatever the diarization mode, so a bad address
// is refused even while unused. A blank or absent one matters only in sidecar mode.
Status check_diarization_url(const RecordingConfig& recording) {
    const std::string_view url = recording.diarization_url ? utf8::trim(*recording.diarization_url) : "";
    if (!url.empty()) {
        const auto parsed = parse_url(url);
        if (!parsed) {
            // The text goes through url_for_message because it may hold credentials. The scheme
            // error further down needs no masking, as it quotes nothing but the scheme.
            return recording_config_error("[recording] diarization_url = \"" + url_for_message(url) +
                                "\" is not a URL: " + parsed.error().message());
        }
        if (parsed->scheme != "http" && parsed->scheme != "https") {
            return recording_config_error("[recording] diarization_url must use http:// or https://, got " + parsed->scheme +
                                "://");
        }
    } else if (recording.diarization == DiarizationMode::Sidecar) {
        return recording_config_error(
            "[recording] diarization = \"sidecar\" needs diarization_url: the address of the diarization sidecar, "
            "e.g. \"http://127.0.0.1:8770/diarize\".");
    }
    return {};
}

void check_speaker_separation(const Config& config, const RecordingConfig& recording,
                              std::vector<std::string>& warnings) {
    // The other modes do not ask the transcribing back end to tell voices apart, so its abilities
    // do not matter to them.
    if (recording.diarization != DiarizationMode::Backend) return;
    const auto name = recording_backend_name(config);
    if (!name || backend_separates_speakers(*name, config)) return;
    // The canonical name only picks the wording. For deepgram and deepgram-streaming,
    // backend_separates_speakers says no solely because of the model, so the advice is to change
    // the model; for the rest it is to change the back end.
    const std::string canonical = canonical_backend_name(*name);
    if (canonical == "deepgram" || canonical == "deepgram-streaming") {
        warnings.push_back("[recording] diarization = \"backend\", but [deepgram] model = \"" +
                           deepgram_model(config) +
                           "\" is one of Deepgram's Whisper models, which do not tell voices apart, so each track "
                           "stays one speaker. Use a Nova model, or remove the key.");
    } else {
        warnings.push_back("[recording] diarization = \"backend\", but the " + *name +
                           " backend does not tell voices apart, so each track stays one speaker. Use a backend "
                           "that does, or remove the key.");
    }
}

void check_devices(const Config& config, const RecordingConfig& recording, std::vector<std::string>& warnings) {
    if (!recording.system_device) return;
    const std::string s(utf8::trim(*recording.system_device));
    // These values name no particular source, so there is nothing to compare or to test for a
    // monitor.
    if (s.empty() || s == "default" || s == "none") return;
    // A mic_device that is set wins over the [audio] device even when blank. The blank result
    // cannot equal s, which is known to hold text by now.
    const std::string m(utf8::trim(recording.mic_device ? *recording.mic_device : config.audio.device));
    // Tested before the suffix, so at most one warning comes out and a shared source is reported
    // as such, whether or not it is a monitor.
    if (s == m) {
        warnings.push_back("[recording] system_device and the recording microphone are both \"" + s +
                           "\": both tracks would record the same source, so every line would appear twice. Point "
                           "system_device at a monitor source (or remove it to use the default monitor).");
    } else if (!s.ends_with(".monitor")) {
        warnings.push_back("[recording] system_device = \"" + s +
                           "\" does not end in \".monitor\", so it is probably a microphone rather than the audio "
                           "you hear. Run `pactl list short sources` to find the monitor of your output device, or "
                           "remove the key to use the default monitor.");
    }
}

}  // namespace

std::optional<SpeakerSource> backend_separates_speakers(std::string_view backend, const Config& config) {
    if (backend == "asr" || backend == "vibevoice" || backend == "asr-sidecar") return SpeakerSource{"asr-sidecar", false};
    if (backend == "deepgram" || backend == "deepgram-streaming") {
        // A case-sensitive prefix test: "whisper" and "whisper-large" are turned down, while
        // "nova-3" goes on to the next line.
        if (deepgram_model(config).starts_with("whisper")) return std::nullopt;
        return SpeakerSource{"deepgram:latest", true};
    }
    return std::nullopt;
}

std::optional<std::string> speakers_not_separated_note(const std::vector<std::string>& errors) {
    for (const std::string& text : errors) {
        // For example, "speakers were not separated: timed out" gives "timed out". Later notes
        // with the same prefix are not looked at.
        if (text.starts_with(kNotSeparatedPrefix)) return text.substr(kNotSeparatedPrefix.size());
    }
    return std::nullopt;
}

std::expected<std::string, std::string> parse_language_code(std::string_view text) {
    const std::string_view trimmed = utf8::trim(text);
    const std::string low = lowered(trimmed);
    // Both words must be caught before the text is split, because at four and five letters they
    // would fail the limit of three for a first part.
    if (low == "auto" || low == "multi") return low;
    auto refuse = [&] {
        return std::unexpected("invalid language '" + std::string(trimmed) +
                               "': use an ISO 639 code like 'en', optionally with a region ('en-US'), or 'auto'");
    };
    std::string out;
    std::size_t start = 0;
    // Takes one part per round and leaves only by refusing or after the last part. "EN_us" gives
    // "en" from the first round and "-US" from the second, hence "en-US".
    for (std::size_t part_index = 0;; ++part_index) {
        const std::size_t end = trimmed.find_first_of("-_", start);
        // A trailing separator is refused through this line: for "en-" the next start is 3, equal
        // to the length, which substr allows, and the empty part then fails the size test.
        const std::string_view part = trimmed.substr(start, end == std::string_view::npos ? end : end - start);
        if (part_index == 0) {
            if (part.size() < 2 || part.size() > 3) return refuse();
            for (const char c : part) {
                if (!is_ascii_letter(c)) return refuse();
            }
            out += lowered(part);
        } else {
            if (part.size() < 2 || part.size() > 8) return refuse();
            for (const char c : part) {
                if (!is_ascii_letter(c) && !is_ascii_digit(c)) return refuse();
            }
            out += '-';
            // Two-character parts are treated as regions and put in upper case; longer ones keep
            // the case they were typed in. So "zh_hant_tw" becomes "zh-hant-TW", and "zh-Hant" and
            // "zh-hant" remain different strings.
            if (part.size() == 2) {
                for (const char c : part) out += upper(c);
            } else {
                out += part;
            }
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

std::string recording_track_language(const RecordingConfig& recording, RecordingTrack track,
                                     std::string_view fallback) {
    const auto& own = track == RecordingTrack::Mic ? recording.mic_language : recording.system_language;
    // The track's own setting comes first, so it wins over the shared one. A blank value counts as
    // unset and lets the search go on.
    for (const auto* setting : {&own, &recording.language}) {
        if (!*setting) continue;
        const std::string_view trimmed = utf8::trim(**setting);
        if (trimmed.empty()) continue;
        auto code = parse_language_code(trimmed);
        // A code that does not parse still ends the search: it is returned as trimmed, and neither
        // the shared language nor the fallback is tried in its place.
        return code ? *code : std::string(trimmed);
    }
    return std::string(fallback);
}

namespace validation {

Status check_recording(const Pass& pass) {
    const Config& config = pass.config;
    if (!recording_in_use(config)) return {};
    const RecordingConfig recording = recording_config(config);
    std::vector<std::string> warnings;

    if (recording.max_duration_minutes < 1 || recording.max_duration_minutes > kMaxDurationMinutes) {
        return recording_config_error(fmt::format(
            "[recording] max_duration_minutes = {} is out of range: use 1 to {} (36 hours, the most a WAV track can "
            "hold).",
            recording.max_duration_minutes, kMaxDurationMinutes));
    }
    if (auto ok = check_languages(recording); !ok) return ok;
    if (auto ok = check_recording_backend(pass, recording, warnings); !ok) return ok;
    if (auto ok = check_diarization_url(recording); !ok) return ok;
    // Only the upper end is tested, since 0 is a valid choice that leaves the count to the
    // sidecar.
    if (recording.num_speakers > kMaxSpeakers) {
        return recording_config_error(fmt::format(
            "[recording] num_speakers = {} is out of range: use 0 (let the sidecar decide) to {}.",
            recording.num_speakers, kMaxSpeakers));
    }
    check_speaker_separation(config, recording, warnings);
    if (recording.name_speakers && !config.llm) {
        warnings.push_back(
            "[recording] name_speakers = true but there is no [llm] section, so the LLM names no speakers (each "
            "recording notes why). Add [llm] api_key, model and api_url, as for command mode, or remove the key.");
    }
    if (recording.summary && !config.llm) {
        warnings.push_back(
            "[recording] summary = true but there is no [llm] section, so recordings get no summary (each one notes "
            "why). Add [llm] api_key, model and api_url, as for command mode, or remove the key.");
    }
    check_devices(config, recording, warnings);

    // Reached only when no step has refused the config. A new check that can fail belongs above
    // this loop, or its error would arrive after warnings were already sent.
    for (std::string& warning : warnings) pass.warn(std::move(warning));
    return {};
}

}  // namespace validation
}  // namespace parlox::config
