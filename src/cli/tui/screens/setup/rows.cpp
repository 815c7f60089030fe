// What the wizard shows beside its steps: the Answers panel, the choice
// rows, the whisper model picker, a download's progress and the detail of
// the selected row.
#include <cmath>

#include "cli/tui/screens/config/model.hpp"
#include "cli/tui/screens/setup/wizard.hpp"
#include "config/backend_names.hpp"
#include "config/defaults.hpp"
#include "config/key_source.hpp"
#include "config/setup/model.hpp"
#include "transcription/model_name.hpp"
#include "tts/catalogue.hpp"
#include "util/text_mask.hpp"
#include "util/utf8.hpp"

namespace parlox::cli::tui {

using namespace setup_wizard;

namespace {

namespace model = config::setup;

// Turns the wizard's state into text and styled pieces for the parts of the screen beside the
// steps. setup_answer_rows builds the Answers panel, with step_details filling in the optional
// steps, and answer_value joins a row's pieces into one line. The model picker and the progress
// bar share the same catalogue and size texts. The functions read the SetupScreen as const and
// change nothing, so they can be called again for each redraw.
StyledPiece plain(std::string text) { return {std::move(text), Role::Plain}; }
StyledPiece info(std::string text) { return {std::move(text), Role::Dim}; }

// Answers first, else the defaults; "blank" is missing, not a text or white
// space, and a value is shown as answered.
std::optional<std::string> detail_text(const SetupScreen& w, std::string_view key) {
    const tomldoc::Value* v = answer(w, key);
    if (blank(v)) return std::nullopt;
    return *v->as_string();
}

// Takes both arguments by value and moves the one it returns, so the fallback is built even when
// it is not needed.
std::string or_text(std::optional<std::string> value, std::string fallback) {
    return value ? std::move(*value) : std::move(fallback);
}

// The details stand in the order the panel shows them, and setup_answer_rows puts the separators
// between them. A step outside the four optional ones gives an empty list.
std::vector<std::string> step_details(const SetupScreen& w, SetupStep step) {
    std::vector<std::string> out;
    switch (step) {
    case st::Recording: {
        auto name = config::recording_backend_name(w.editor.document.config());
        // A failed lookup becomes a short text here; the full reason is given by
        // setup_step_blocker.
        out.push_back(name ? *name : std::string("no backend"));
        out.push_back(or_text(detail_text(w, "hotkeys.recording"), "no hotkey"));
        break;
    }
    case st::CommandMode: {
        const std::string url = or_text(detail_text(w, "llm.api_url"), "");
        // Shows just the host where the URL has one. Otherwise the URL is shown as typed, with
        // credentials masked, since the panel is on screen.
        out.push_back(or_text(url_host(url), mask_url_credentials(url)));
        out.push_back(or_text(detail_text(w, "llm.model"), ""));
        out.push_back(or_text(detail_text(w, "hotkeys.command"), "no hotkey"));
        break;
    }
    case st::ReadAloud: {
        const auto& tts = w.editor.document.config().tts;
        const std::string b = tts ? tts->backend : std::string("groq");
        out.push_back(read_aloud_on_openrouter(w) ? std::string("OpenRouter") : b);
        const std::optional<std::string> url = detail_text(w, "tts.url");
        const std::optional<std::string> mdl = detail_text(w, "tts.model");
        std::optional<std::string> voice = detail_text(w, "tts.voice");
        // Looks for the most telling name: the voice answered, then the back end's default voice,
        // then the model answered, then the default model. If none is known, the detail is empty.
        if (!voice) voice = tts::tts_backend_default_voice(b, url, mdl);
        if (!voice) voice = mdl;
        if (!voice) voice = tts::tts_backend_default_model(b, url);
        out.push_back(voice.value_or(""));
        out.push_back(or_text(detail_text(w, "hotkeys.speak"), "no hotkey"));
        break;
    }
    case st::Agent: {
        const std::size_t n = agent_count(w);
        if (n == 0) break;
        const std::string head = "agents." + std::to_string(n - 1) + ".";
        // The last agent is the one this step sets up. Blank fields are left out and get no
        // placeholder.
        for (const char* field : {"name", "harness", "dir"}) {
            if (auto value = detail_text(w, head + field)) out.push_back(std::move(*value));
        }
        break;
    }
    default: break;
    }
    return out;
}

}  // namespace

// The rows come in the order the panel shows them. separator goes between details on one row, and
// show_key decides whether the masked form of the key is shown or just the word set.
std::vector<AnswerRow> setup_answer_rows(const SetupScreen& w, std::string_view separator, bool show_key) {
    std::vector<AnswerRow> rows;
    const config::Config& answers = w.editor.document.config();
    const std::string& b = backend(w);
    rows.push_back({"backend", {plain(b)}});

    // Decision: the key's source follows the same emptiness rule as the
    // Config screen and the daemon.
    const config::KeySource source = config::key_source_for(b, answers, snapshot_view(w.environment));
    using Kind = config::KeySource::Kind;
    switch (source.kind) {
    case Kind::NotNeeded: break;
    // Names the variable and not its value. The note is there because the daemon has an
    // environment of its own, which can differ from this shell's.
    case Kind::FromEnvironment: rows.push_back({"key", {plain(source.variable), info("(this shell)")}}); break;
    case Kind::FromConfig: rows.push_back({"key", {plain(show_key ? "set " + source.masked : std::string("set"))}}); break;
    case Kind::Optional: rows.push_back({"key", {info("no " + source.what)}}); break;
    // The one source shown as an error, since this back end cannot work without a key.
    case Kind::Missing: rows.push_back({"key", {StyledPiece{"not set", Role::Error}}}); break;
    }

    if (is_local_whisper(b)) {
        const std::string_view name = model::speech_model_catalogue()[w.model].name;
        const bool on_disk = model_on_disk(w, name);
        rows.push_back({"model",
                        {plain(std::string(name)), on_disk ? StyledPiece{"downloaded", Role::Success}
                                                           : StyledPiece{"not downloaded", Role::Warning}}});
    } else if (is_sidecar(b)) {
        const std::string url = answer_text(w, "asr-sidecar.url");
        // On OpenRouter the URL says little, so its name stands in for it and the chosen model
        // gets a row too. For other sidecars the address is shown, with credentials masked.
        if (config::is_openrouter_url(url)) {
            rows.push_back({"sidecar", {plain("OpenRouter")}});
            rows.push_back({"model", {plain(answer_text(w, "asr-sidecar.model"))}});
        } else {
            rows.push_back({"sidecar", {plain(mask_url_credentials(url))}});
        }
    } else if (b == "openai-compatible-realtime") {
        rows.push_back({"server", {plain(mask_url_credentials(answered_text(w, "openai-compatible-realtime.url")))}});
    } else {
        rows.push_back({"model", {plain(transcription::backend_model_name(b, answers))}});
    }

    rows.push_back({"language", {plain(answer_text(w, "general.language"))}});
    rows.push_back({"mic", {plain(answer_text(w, "audio.device"))}});
    const std::string sep(separator);
    const auto on_off = [](bool v) { return std::string(v ? "on" : "off"); };
    // The overlay section can be absent, and then the default theme is named.
    const std::string theme = answers.overlay ? answers.overlay->theme : config::default_theme();
    rows.push_back({"extras",
                    {plain("fillers " + on_off(answers.general.remove_filler_words) + " " + sep + " tones " +
                           on_off(answers.general.audio_feedback) + " " + sep + " overlay " +
                           on_off(answers.general.overlay) + " " + sep + " theme " + theme)}});
    const tomldoc::Value* typing = answer(w, "input.backend");
    rows.push_back({"typing", {plain(typing && typing->as_string() ? *typing->as_string() : std::string("auto"))}});

    // Walks the range that is_optional tests, so each optional step gets a row whether it was set
    // up or skipped.
    for (SetupStep step = st::Recording; step <= st::Agent; ++step) {
        if (!w.saved_answers.contains(step)) {
            // Keys of a skipped step are not written for it, so with a loaded config the old
            // settings stay, and the row says so.
            rows.push_back({step_name(step), {info(w.existing ? "skipped: as config.toml has it" : "skipped")}});
            continue;
        }
        std::string details;
        for (const std::string& d : step_details(w, step)) {
            // The separator goes in front of each detail after the first. With a dot as separator,
            // groq and no hotkey give "groq · no hotkey".
            if (!details.empty()) details += " " + sep + " ";
            details += d;
        }
        // Two pieces, so the details can be dimmed. answer_value puts the space between them,
        // which is why the second starts with the separator itself.
        rows.push_back({step_name(step), {plain("set up"), info(sep + " " + details)}});
    }
    return rows;
}

// Pieces carry no spacing of their own. The gap is a plain piece, so it does not take the style of
// its neighbours.
std::vector<StyledPiece> answer_value(const AnswerRow& row) {
    std::vector<StyledPiece> value;
    for (const StyledPiece& piece : row.value) {
        if (!value.empty()) value.push_back({" ", Role::Plain});
        value.push_back(piece);
    }
    return value;
}

// One item per catalogue entry, in catalogue order. The description is put together as size, then
// downloaded if the file is on disk, then the catalogue's own words.
OptionList model_picker_rows(const SetupScreen& w) {
    OptionList list;
    for (const model::WhisperModel& m : model::speech_model_catalogue()) {
        std::string detail = model::size_text(m.bytes);
        if (model_on_disk(w, m.name)) detail += ", downloaded";
        detail += ", " + std::string(m.description);
        OptionItem item;
        item.value = std::string(m.name);
        item.label = std::string(m.name);
        item.description = std::move(detail);
        list.items.push_back(std::move(item));
    }
    return list;
}

std::vector<StyledPiece> download_progress_spans(std::uint64_t bytes, std::optional<std::uint64_t> total,
                                                 const GlyphSet& glyphs) {
    // Without a total, or with a total of 0, no share can be worked out, and dividing by 0 has to
    // be avoided. Just the size so far is shown.
    if (!total || *total == 0) return {StyledPiece{model::size_text(bytes), Role::Plain}};
    // Capped at 1, so that more bytes than announced cannot push the bar past its 20 cells.
    const double f = std::min(1.0, static_cast<double>(bytes) / static_cast<double>(*total));
    // The bar rounds to the nearest cell: 50 of 200 bytes gives 0.25, so 5 full cells, 15 empty
    // ones and 25%. Near the end it can look full before the download is done.
    const auto filled = static_cast<std::size_t>(std::lround(f * 20.0));
    std::string full;
    std::string empty;
    for (std::size_t i = 0; i < filled; ++i) full += glyphs.progress_full;
    for (std::size_t i = filled; i < 20; ++i) empty += glyphs.progress_empty;
    char percent[16];
    std::snprintf(percent, sizeof percent, " %.0f%%", f * 100.0);
    return {StyledPiece{std::move(full), Role::Accent}, StyledPiece{std::move(empty), Role::Faint},
            StyledPiece{percent, Role::Plain},
            StyledPiece{" " + std::string(glyphs.separator) + " " + model::size_text(bytes) + " of " +
                            model::size_text(*total),
                        Role::Dim}};
}

// Returns an empty text when no setting is selected. Otherwise it is the Config screen's help for
// the row, and hotkey rows of optional steps also get the command to bind instead.
std::string setup_row_detail(const SetupScreen& w) {
    const auto selected = config_screen::selected_setting(w.editor);
    if (!selected) return {};
    // The Config screen's words for the row: its help and what the chosen
    // value means.
    const std::vector<config_screen::Row> rows = config_screen::current_rows(w.editor);
    std::string text = config_screen::section_help_text(w.editor, &rows[config_screen::top_level(w.editor).cursor]);
    if (!is_optional(w.step) || config_screen::kind_of(*selected->first) != config_screen::kind::Hotkey) return text;
    const std::string& key = selected->second;
    // Takes the part after the last dot: agents.0.new_session_hotkey gives new_session_hotkey.
    // Without a dot rfind gives npos, and npos + 1 is 0, so the whole key is kept.
    const std::string last = key.substr(key.rfind('.') + 1);
    // The placeholder stays in the command until the agent being set up has a name.
    std::string name = "<name>";
    if (w.saved_answers.contains(st::Agent)) {
        if (const std::size_t n = agent_count(w); n > 0) {
            const tomldoc::Value* v = answered(w, "agents." + std::to_string(n - 1) + ".name");
            if (v && v->as_string() && !v->as_string()->empty()) name = *v->as_string();
        }
    }
    std::string command;
    // Chosen by the last part of the key, so hotkeys.speak gives parlox speak. Whatever is not
    // named here falls to the agent's own hotkey, so another kind of hotkey needs a branch before
    // that.
    if (last == "speak") command = "parlox speak";
    else if (last == "command") command = "parlox command";
    else if (last == "recording") command = "parlox recording toggle";
    else if (last == "new_session_hotkey") command = "parlox agent " + name + " --new";
    else command = "parlox agent " + name;
    return text + " Set one here, or leave it unset and bind " + command + " in your compositor.";
}

}  // namespace parlox::cli::tui
