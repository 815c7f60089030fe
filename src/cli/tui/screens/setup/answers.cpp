// The answers as the wizard reads them, the keys it hands to the embedded
// editor, and the answers that follow others: the sidecar model and the
// OpenRouter key shared with command mode and read aloud.
#include <algorithm>

#include "cli/tui/screens/config/model.hpp"
#include "cli/tui/screens/setup/wizard.hpp"
#include "config/key_source.hpp"
#include "config/load.hpp"
#include "util/utf8.hpp"

namespace parlox::cli::tui::setup_wizard {

namespace {

// Reads and writes the wizard's answers in the document held by w.editor, and keeps dependent
// answers in step as that document changes. Small readers classify the current backend and URLs.
// setup_edit_key snapshots what it needs, lets the config editor handle the key, then compares the
// document to decide which keys, models, sample state or meter must follow. Key handling for rows
// funnels into that function, so the follow-up work sits in one place. The last functions turn old
// and new values into text for display, masking API keys.
constexpr std::string_view kOpenRouterSidecarModel = "openai/whisper-large-v3-turbo";

// The model an [asr-sidecar] section gets by default.
const std::string& sidecar_default_model() {
    // Kept static so the returned reference stays valid; the text comes from a default-constructed
    // config, so it follows that default if it changes.
    static const std::string model = config::AsrSidecarConfig{}.model;
    return model;
}

}  // namespace

std::string trimmed(std::string_view text) { return std::string(utf8::trim(text)); }

// Goes through effective_value_at, so a default can show up here, whereas answered looks only in
// the document's own values. Use answered when it matters that the user really has a value set.
const tomldoc::Value* answer(const SetupScreen& w, std::string_view key) {
    return effective_value_at(w.editor.document, key);
}

const tomldoc::Value* answered(const SetupScreen& w, std::string_view key) {
    return toml_get_path(w.editor.document.values(), key);
}

std::string answer_text(const SetupScreen& w, std::string_view key) {
    const tomldoc::Value* v = answer(w, key);
    // A missing value and one that is not a string both come back as empty text, so callers cannot
    // tell them apart.
    return v && v->as_string() ? *v->as_string() : std::string();
}

std::string answered_text(const SetupScreen& w, std::string_view key) {
    const tomldoc::Value* v = answered(w, key);
    return v && v->as_string() ? *v->as_string() : std::string();
}

bool blank(const tomldoc::Value* value) {
    return !value || !value->as_string() || utf8::trim(*value->as_string()).empty();
}

// Taking a FormItem rather than a Value lets a caller pass std::nullopt, as follow_service_move
// does to drop a key.
void set_answer(SetupScreen& w, std::string_view key, FormItem value) {
    (void)toml_set_path(w.editor.document, key, std::move(value));
}

// Returns a reference into the document's config, so copy the text before editing the document if
// the old backend is still needed afterwards.
const std::string& backend(const SetupScreen& w) { return w.editor.document.config().general.backend; }

bool is_local_whisper(std::string_view b) { return b == "local" || b == "local-whisper"; }

bool is_sidecar(std::string_view b) { return b == "asr" || b == "vibevoice" || b == "asr-sidecar"; }

bool sidecar_on_openrouter(const SetupScreen& w) {
    return is_sidecar(backend(w)) && config::is_openrouter_url(answer_text(w, "asr-sidecar.url"));
}

// Only two TTS backends count here; with another one, a leftover OpenRouter URL is ignored. A
// missing or blank URL also means no.
bool read_aloud_on_openrouter(const SetupScreen& w) {
    const auto& tts = w.editor.document.config().tts;
    if (!tts || (tts->backend != "openai-compat" && tts->backend != "tts-sidecar")) return false;
    if (!tts->url || utf8::trim(*tts->url).empty()) return false;
    return config::is_openrouter_url(*tts->url);
}

bool llm_on_openrouter(const SetupScreen& w) {
    const auto& llm = w.editor.document.config().llm;
    return llm && config::is_openrouter_url(llm->api_url);
}

std::optional<std::string> url_host(std::string_view url) {
    const std::string text = trimmed(url);
    const auto scheme = text.find("://");
    if (scheme == std::string::npos || scheme == 0) return std::nullopt;
    std::string_view rest = std::string_view(text).substr(scheme + 3);
    // The path, query and fragment go first, so an '@' or ':' inside them cannot be mistaken for
    // the end of the user part or the start of a port.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    // A bracketed IPv6 host contains colons itself, so it is cut at ']' instead of at the first
    // ':': "[::1]:8080" gives "[::1]", brackets kept.
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        rest = rest.substr(0, close + 1);
    } else {
        rest = rest.substr(0, rest.find(':'));
    }
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
}

// Reads the document's own value, so a default never counts as a key. The result is trimmed and
// not blank, which the comparisons in follow_key and follow_service_move rely on.
std::optional<std::string> sidecar_key(const SetupScreen& w) {
    const tomldoc::Value* v = answered(w, "asr-sidecar.api_key");
    if (blank(v)) return std::nullopt;
    return trimmed(*v->as_string());
}

std::string home_shortened(const SetupScreen& w, const std::filesystem::path& path) {
    const std::string text = path.string();
    const std::string* home = env_value(w.environment, "HOME");
    if (!home || home->empty()) return text;
    // Trailing slashes are dropped so that "/home/ann/" still matches, but a lone "/" is kept. The
    // prefix test adds its own slash, so with home "/home/ann" the path "/home/ann/x" becomes
    // "~/x" while "/home/anna/x" stays whole.
    std::string h = *home;
    while (h.size() > 1 && h.back() == '/') h.pop_back();
    if (text == h) return "~";
    if (text.starts_with(h + "/")) return "~" + text.substr(h.size());
    return text;
}

// Swaps the model only when it is the default of the other kind of server, so a model the user
// picked is kept. On an OpenRouter URL the swap happens after any edit; away from it, only when
// the URL itself changed, so the OpenRouter model can still be chosen by hand for another server.
void sync_sidecar_model(SetupScreen& w, bool url_changed) {
    if (!is_sidecar(backend(w))) return;
    const std::string model = answer_text(w, "asr-sidecar.model");
    if (config::is_openrouter_url(answer_text(w, "asr-sidecar.url"))) {
        if (model == sidecar_default_model()) set_answer(w, "asr-sidecar.model", tomldoc::Value(kOpenRouterSidecarModel));
    } else if (url_changed && model == kOpenRouterSidecarModel) {
        set_answer(w, "asr-sidecar.model", tomldoc::Value(sidecar_default_model()));
    }
}

// Carries the editor's outcome over and turns its requests into effects, the key test ahead of the
// choice list. The test is tagged EditorKind::Setup to mark which editor asked. The meter is left
// for setup_edit_key to fill in.
SetupOutcome from_config_outcome(ConfigOutcome out) {
    SetupOutcome result;
    result.notice = std::move(out.notice);
    result.highlight = std::move(out.highlight);
    result.dialog = std::move(out.dialog);
    if (out.key_test) result.effects.push_back(effect::TestKey{EditorKind::Setup, std::move(*out.key_test)});
    if (out.choice_list) result.effects.push_back(effect::ListChoices{*out.choice_list});
    return result;
}

namespace {

// True while an input, picker or key capture is open; setup_edit_key then leaves the row list
// alone.
bool editing(const ConfigScreen& editor) {
    return editor.input.has_value() || editor.picker.has_value() || editor.capture.has_value();
}

// A key that held the old OpenRouter key takes the new one.
void follow_key(SetupScreen& w, std::string_view key, const std::string& old_key, const std::string& new_key) {
    // Looks at the document's own value and trims it, since old_key is trimmed too. A different
    // key is left as it is, and a missing one is not filled in.
    const tomldoc::Value* v = answered(w, key);
    if (v && v->as_string() && trimmed(*v->as_string()) == old_key) set_answer(w, key, tomldoc::Value(new_key));
}

// Command mode or read aloud moved onto or off OpenRouter: its key follows
// the sidecar's OpenRouter key.
void follow_service_move(SetupScreen& w, std::string_view key, bool now_on, const std::string& sidecar) {
    const tomldoc::Value* v = answered(w, key);
    // A key already present is removed only when the service left OpenRouter and the key equals
    // the sidecar's; a key of the service's own survives the move. Only a blank slot is filled,
    // and only on moving onto OpenRouter.
    if (!blank(v)) {
        if (!now_on && trimmed(*v->as_string()) == sidecar) set_answer(w, key, std::nullopt);
        return;
    }
    if (now_on) set_answer(w, key, tomldoc::Value(sidecar));
}

}  // namespace

// Runs one key through the embedded editor and then applies what follows from it. The state before
// must be read first, because config_handle_key edits the document in place.
SetupOutcome setup_edit_key(SetupScreen& w, Key key) {
    const std::string url_before = answer_text(w, "asr-sidecar.url");
    const std::optional<std::string> key_before = sidecar_key(w);
    const std::string device_before = answer_text(w, "audio.device");
    const bool service_before = w.step == st::ReadAloud    ? read_aloud_on_openrouter(w)
                                : w.step == st::CommandMode ? llm_on_openrouter(w)
                                                            : false;
    // A full copy, not a reference, since it has to hold the old values while the editor changes
    // the document.
    const tomldoc::Table before = w.editor.document.values();

    SetupOutcome out = from_config_outcome(config_handle_key(w.editor, key));
    // Keys that leave the values unchanged stop here, so they do not wipe a key verdict or reset
    // the sample.
    if (w.editor.document.values() == before) return out;

    // A verdict belongs to the answers it was tested with, so any change on these two steps
    // discards it along with the running mark.
    if (w.step == st::BackendDetails || w.step == st::CommandMode) {
        w.key_verdict.reset();
        w.key_test_running = false;
    }
    if (w.step == st::BackendDetails) {
        sync_sidecar_model(w, answer_text(w, "asr-sidecar.url") != url_before);
        const std::optional<std::string> key_now = sidecar_key(w);
        // Needs a key both before and after: a first key or a removed one is not passed on. If the
        // sidecar key goes from A to B, command mode and read aloud take B only where they are on
        // OpenRouter and held A.
        if (sidecar_on_openrouter(w) && key_now && key_before && *key_before != *key_now) {
            if (llm_on_openrouter(w)) follow_key(w, "llm.api_key", *key_before, *key_now);
            if (read_aloud_on_openrouter(w)) follow_key(w, "tts.api_key", *key_before, *key_now);
        }
    }
    if (w.step == st::CommandMode || w.step == st::ReadAloud) {
        const bool now_on = w.step == st::ReadAloud ? read_aloud_on_openrouter(w) : llm_on_openrouter(w);
        const std::optional<std::string> sidecar = sidecar_key(w);
        // Acts only when this edit moved the service onto or off OpenRouter, so changing another
        // setting on the step never touches its key.
        if (sidecar_on_openrouter(w) && sidecar && now_on != service_before) {
            follow_service_move(w, w.step == st::ReadAloud ? "tts.api_key" : "llm.api_key", now_on, *sidecar);
        }
    }
    if (w.step == st::ReadAloud) {
        w.sample_playing = false;
        w.sample_stopped = false;
        w.sample_played = false;
        w.sample_job.reset();
        w.sample_error.reset();
    }
    // Compares the device so that other edits on this step do not restart the meter.
    if (w.step == st::Microphone && answer_text(w, "audio.device") != device_before) {
        out.meter = setup_meter::Start{answer_text(w, "audio.device")};
        w.meter_running = true;
    }
    // Which rows these steps show depends on their answers.
    if ((w.step == st::Recording || w.step == st::ReadAloud) && !editing(w.editor)) {
        show_subset(w.editor, w.opted_in ? setup_step_keys(w, w.step) : std::vector<std::string>{});
        // Rebuilding the list can shift rows, so the highlighted key's position is looked up again
        // in the step's new keys.
        if (out.highlight) {
            w.editor.cursor_key = out.highlight;
            const auto keys = setup_step_keys(w, w.step);
            const auto at = std::find(keys.begin(), keys.end(), *out.highlight);
            if (at != keys.end()) w.editor.levels.front().cursor = static_cast<std::size_t>(at - keys.begin());
        }
    }
    return out;
}

// Enter is swallowed here and does not reach the editor. Space takes its place: on a setting that
// is not a bool it is passed on as Enter, while on a bool it stays Space.
SetupOutcome setup_rows_key(SetupScreen& w, Key key) {
    if (key == key::Enter) return {};
    if (key == key::Space) {
        const auto selected = config_screen::selected_setting(w.editor);
        if (selected && config_screen::kind_of(*selected->first) != config_screen::kind::Bool) key = key::Enter;
    }
    return setup_edit_key(w, key);
}

// Puts the cursor on the row and presses Enter for the user. It calls setup_edit_key directly
// because setup_rows_key would drop the Enter. If no such row is currently shown, nothing happens.
SetupOutcome edit_row_by_key(SetupScreen& w, std::string_view key) {
    const auto rows = config_screen::current_rows(w.editor);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].kind == config_screen::Row::Kind::Setting && rows[i].key == key) {
            w.editor.levels.back().cursor = i;
            w.editor.cursor_key = std::string(key);
            return setup_edit_key(w, key::Enter);
        }
    }
    return {};
}

std::string value_text(const tomldoc::Value* value, bool masked) {
    if (!value) return "not set";
    if (const std::string* text = value->as_string()) {
        // An empty key reads as "not set", while other empty text reads as "empty" to set it apart
        // from a missing value.
        if (text->empty()) return masked ? "not set" : "empty";
        return masked ? config::mask_key(*text) : *text;
    }
    if (const bool* b = value->as_boolean()) return *b ? "on" : "off";
    std::string written;
    if (const auto* i = value->as_integer()) {
        written = std::to_string(*i);
    } else if (const auto* f = value->as_float()) {
        written = config_screen::float_text(*f);
    } else {
        written = config_screen::value_input_text(value);
    }
    // A value of another type under a key's name is masked as well, so a number written there is
    // not shown in full.
    return masked ? config::mask_key(written) : written;
}

namespace {

// Compares an integer and a float by number, so 1 and 1.0 are no change. Two nulls are equal; one
// null is not equal to a value.
bool same_value(const tomldoc::Value* a, const tomldoc::Value* b) {
    if (!a || !b) return !a && !b;
    const auto* fa = a->as_float();
    const auto* fb = b->as_float();
    if (fa || fb) {
        const double x = fa ? *fa : a->as_integer() ? static_cast<double>(*a->as_integer()) : 0.0;
        const double y = fb ? *fb : b->as_integer() ? static_cast<double>(*b->as_integer()) : 0.0;
        // The 0.0 used above for a non-number is only a filler; without this check, a string
        // compared with 0.0 would count as equal.
        const bool numbers = (fa || a->as_integer()) && (fb || b->as_integer());
        return numbers && x == y;
    }
    return *a == *b;
}

}  // namespace

// Lists names in order, so a "fix" entry followed by a nameless one gives "fix, unnamed". One
// entry that is not a table makes the whole result "none".
std::string entry_names_text(const tomldoc::Value* item) {
    const tomldoc::Array* array = item ? item->as_array() : nullptr;
    if (!array || array->empty()) return "none";
    std::string out;
    for (const tomldoc::Value& entry : *array) {
        const tomldoc::Table* table = entry.as_table();
        if (!table) return "none";
        if (!out.empty()) out += ", ";
        const auto name = table->find("name");
        const bool named = name != table->end() && name->second.as_string() && !name->second.as_string()->empty();
        out += named ? *name->second.as_string() : std::string("unnamed");
    }
    return out;
}

std::optional<ReviewChange> review_change(const ConfigDocument& old_doc, const ConfigDocument& answers,
                                          std::string_view key) {
    // The defaults hold one template entry per list, which is no agent.
    const bool list = key == "agents";
    const tomldoc::Value* before = list ? toml_get_path(old_doc.values(), key) : effective_value_at(old_doc, key);
    const tomldoc::Value* after = list ? toml_get_path(answers.values(), key) : effective_value_at(answers, key);
    if (same_value(before, after)) return std::nullopt;
    if (key == "agents") return ReviewChange{"[[agents]]", entry_names_text(before), entry_names_text(after)};
    // Splits at the first dot only: "asr-sidecar.model" becomes "[asr-sidecar] model", and a key
    // without a dot is shown as it is.
    const auto dot = key.find('.');
    const std::string label = dot == std::string_view::npos
                                  ? std::string(key)
                                  : "[" + std::string(key.substr(0, dot)) + "] " + std::string(key.substr(dot + 1));
    // Matches by ending, so the api_key of each section is masked, on both the old and the new
    // side.
    const bool masked = key.ends_with("api_key");
    return ReviewChange{label, value_text(before, masked), value_text(after, masked)};
}

std::pair<std::string, Role> key_test_line(std::string_view label, const KeyTestVerdict& verdict) {
    std::string text = std::string(label) + ": " + verdict.text;
    if (!verdict.from_variable.empty()) {
        text += " (" + verdict.from_variable + " from this shell, which wins over config.toml)";
    }
    // Kinds not named in the switch stay warnings, neither success nor failure.
    Role role = Role::Warning;
    switch (verdict.kind) {
    case VerdictKind::Valid:
    case VerdictKind::Model: role = Role::Success; break;
    case VerdictKind::NotAModel:
    case VerdictKind::Rejected:
    case VerdictKind::NotAKey: role = Role::Error; break;
    case VerdictKind::NoKey:
    case VerdictKind::NotTestable: role = Role::Dim; break;
    default: role = Role::Warning; break;
    }
    return {std::move(text), role};
}

}  // namespace parlox::cli::tui::setup_wizard
