/*
 * Names one speaker by hand: it loads the record, resolves the reference, changes the entry in
 * speaker_names, then runs the whole naming pass and saves. The given name goes only into
 * speaker_names; the names shown on the speakers come from apply_speaker_names. Every check
 * returns before save_and_render.
 */
#include "recording/naming/name_speaker.hpp"

#include "recording/name_rules.hpp"
#include "recording/naming/rules.hpp"
#include "recording/naming/speaker_changes.hpp"
#include "recording/naming/speaker_reference.hpp"
#include "recording/store.hpp"
#include "util/utf8.hpp"

namespace parlox::recording {

Result<NamedSpeaker> name_speaker(const std::filesystem::path& folder, std::string_view reference,
                                  std::string_view name, std::string_view user_name) {
    auto loaded = load_meta(folder);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    RecordingMeta meta = std::move(*loaded);
    if (meta.status != RecordingPhase::Done) {
        return fail("recording " + meta.id + " has no transcript yet (status " + std::string(wire_name(meta.status)) +
                    "): name its speakers once it is transcribed");
    }
    auto found = resolve_speaker_reference(meta.speakers, reference);
    if (!found) return fail("recording " + meta.id + ": " + found.error());
    const std::string id = meta.speakers[*found].id;
    if (utf8::trim(name).empty()) {
        meta.speaker_names.erase(id);
    } else {
        auto valid = validate_speaker_name(name);
        if (!valid) return fail(std::move(valid.error()));
        SpeakerNameEntry entry{std::move(*valid), std::nullopt};
        // The anchor lets a later pass find this voice again under another id. Speakers such as
        // "me" keep their id and get none.
        if (is_voice(id)) entry.anchor = find_speaker_by_name(meta.segments, id);
        meta.speaker_names[id] = std::move(entry);
    }
    // The model is not asked again: its names in the record pass the checks again.
    NameAnswers answers;
    for (const Speaker& s : meta.speakers) {
        // These must be collected before the pass below overwrites the names. An answer for the
        // speaker just named by the user is refused there, since that speaker already has a
        // decision.
        if (s.source == kSourceLlm) answers[s.id] = NameAnswer{s.name, s.evidence.value_or("")};
    }
    const RecordingMeta before = meta;
    apply_speaker_names(meta, user_name, &answers);
    if (meta.summary && *meta.summary != kTooShortToSummarize && speaker_names_changed(before, meta)) {
        meta.summary_stale = true;
    }
    if (Status saved = save_and_render(folder, meta); !saved) return std::unexpected(std::move(saved.error()));
    return NamedSpeaker{id, std::move(meta)};
}

}  // namespace parlox::recording
