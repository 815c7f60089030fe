// What the wizard fills in by itself: the keys Start fresh keeps, and the
// defaults of the coding agent, read aloud and command mode, which reuse a
// key the user gave already (an OpenRouter key above all).
#include <filesystem>

#include "cli/tui/options.hpp"
#include "cli/tui/schema.hpp"
#include "cli/tui/screens/config/model.hpp"
#include "cli/tui/screens/setup/wizard.hpp"
#include "config/key_source.hpp"
#include "tts/catalogue.hpp"
#include "util/utf8.hpp"

namespace parlox::cli::tui::setup_wizard {

namespace {

constexpr std::string_view kOpenRouterSpeech = "https://openrouter.ai/api/v1/audio/speech";
constexpr std::string_view kOpenRouterChat = "https://openrouter.ai/api/v1/chat/completions";
// The order is the preference: fill_agent_defaults stops at the first of these found on PATH, so
// with opencode and codex installed but not claude, the new agent gets opencode. finish_agent goes
// through the same list but collects each match.
constexpr std::array<const char*, 4> kHarnesses{"claude", "opencode", "codex", "copilot"};

// Gives null both for a missing answer and for one that is not an array, so agent_count reports 0
// in either case.
const tomldoc::Array* answers_agents(const SetupScreen& w) {
    const tomldoc::Value* v = answered(w, "agents");
    return v ? v->as_array() : nullptr;
}

}  // namespace

std::size_t agent_count(const SetupScreen& w) {
    const tomldoc::Array* agents = answers_agents(w);
    return agents ? agents->size() : 0;
}

// The index is the zero-based place in the list: index 1 and field "dir" read "agents.1.dir". A
// missing value and one that is not a string both give an empty string, so a caller cannot tell
// them from a blank answer.
std::string agent_field(const SetupScreen& w, std::size_t index, std::string_view field) {
    const tomldoc::Value* v = answered(w, "agents." + std::to_string(index) + "." + std::string(field));
    return v && v->as_string() ? trimmed(*v->as_string()) : std::string();
}

// Copies from the loaded config only the sections that hold a key. A section without one is passed
// over whole, so its url or model does not come along either.
void carry_keys_over(SetupScreen& w) {
    if (!w.existing) return;
    // Has to be read before the loop, because the set_answer calls below count as changes
    // themselves.
    const bool unchanged = !w.editor.document.has_changes();
    for (const auto& [section, item] : w.existing->document.values()) {
        const tomldoc::Table* table = item.as_table();
        if (!table) continue;
        const auto key = table->find("api_key");
        // An empty api_key counts as no key, and so does one that is not a string.
        if (key == table->end() || !key->second.as_string() || key->second.as_string()->empty()) continue;
        std::vector<std::string> fields{"api_key"};
        // A key is only of use with the endpoint it belongs to, so the fields that say where it
        // goes travel with it. Without them a key for a custom address would be paired with the
        // default one.
        if (section == "llm") fields.insert(fields.end(), {"api_url", "model"});
        if (section == "tts") fields.insert(fields.end(), {"backend", "url"});
        if (section == "asr-sidecar" || section == "openai-compatible-realtime") fields.push_back("url");
        for (const std::string& field : fields) {
            const auto found = table->find(field);
            if (found != table->end()) set_answer(w, section + "." + field, found->second);
        }
    }
    // The kept keys are the configuration of this run, not unsaved edits.
    if (unchanged) mark_saved(w.editor.document);
}

// Puts one new agent after the existing ones; finish_agent relies on it being the last. Each call
// starts again from w.existing and not from the answers, so calling it twice does not add two
// agents, but it does replace what was answered under `agents` in between.
void fill_agent_defaults(SetupScreen& w) {
    // Decision: the list starts from config.toml's agents, so that writing
    // `agents` whole keeps the user's own.
    tomldoc::Array agents;
    bool taken = false;
    if (w.existing) {
        if (const tomldoc::Value* v = toml_get_path(w.existing->document.values(), "agents"); v && v->as_array()) {
            agents = *v->as_array();
        }
        // An entry that is not a table is skipped in this search but stays in the list that is
        // written back.
        for (const tomldoc::Value& entry : agents) {
            const tomldoc::Table* table = entry.as_table();
            if (!table) continue;
            const auto name = table->find("name");
            if (name != table->end() && name->second.as_string() && *name->second.as_string() == "dodiru") taken = true;
        }
    }
    tomldoc::Table entry;
    // A second agent must not take the same name, so when an existing one is called "dodiru" the
    // name starts blank.
    entry["name"] = tomldoc::Value(taken ? "" : "dodiru");
    if (const std::string* path = env_value(w.environment, "PATH")) {
        // Without a PATH, or with none of the programs on it, the entry gets no harness field at
        // all.
        for (const char* program : kHarnesses) {
            if (config_screen::on_path(program, *path)) {
                entry["harness"] = tomldoc::Value(program);
                break;
            }
        }
    }
    agents.push_back(tomldoc::Value(std::move(entry)));
    set_answer(w, "agents", tomldoc::Value(std::move(agents)));
}

namespace {

// Read aloud goes to OpenRouter's speech endpoint with the sidecar's key;
// a model or voice OpenRouter does not offer is dropped.
void read_aloud_to_openrouter(SetupScreen& w, const std::string& key) {
    set_answer(w, "tts.backend", tomldoc::Value("tts-sidecar"));
    const tomldoc::Value* url = answered(w, "tts.url");
    // An OpenRouter address the user already gave is kept; a blank one or one of another host is
    // replaced. The blank test comes first because the next test dereferences the string.
    if (blank(url) || !config::is_openrouter_url(*url->as_string())) {
        set_answer(w, "tts.url", tomldoc::Value(kOpenRouterSpeech));
    }
    set_answer(w, "tts.api_key", tomldoc::Value(key));
    // Read back after the step above, so that the model and voice are checked against the address
    // that will be used.
    const std::string at = answered_text(w, "tts.url");
    if (const tomldoc::Value* model = answered(w, "tts.model"); model && model->as_string()) {
        if (!tts::find_catalogue_entry(tts::tts_backend_models("tts-sidecar", at), *model->as_string())) {
            set_answer(w, "tts.model", std::nullopt);
        }
    }
    if (const tomldoc::Value* voice = answered(w, "tts.voice"); voice && voice->as_string()) {
        // The model is looked up again because it may just have been dropped. The voices depend on
        // it, and without a model the catalogue is asked with nullopt.
        const tomldoc::Value* model = answered(w, "tts.model");
        const std::optional<std::string_view> model_id =
            model && model->as_string() ? std::optional<std::string_view>(*model->as_string()) : std::nullopt;
        if (!tts::find_catalogue_entry(tts::tts_voice_catalogue("tts-sidecar", at, model_id), *voice->as_string())) {
            set_answer(w, "tts.voice", std::nullopt);
        }
    }
}

// Maps the speech backend to the read aloud backend of the same provider, so "openai-realtime"
// gives "openai". A backend outside these three groups leaves tts.backend as it was.
void read_aloud_follows_backend(SetupScreen& w) {
    const std::string& b = backend(w);
    std::string follow;
    if (b == "groq") follow = "groq";
    if (b == "openai" || b == "openai-realtime") follow = "openai";
    if (b == "deepgram" || b == "deepgram-streaming") follow = "deepgram";
    if (!follow.empty()) set_answer(w, "tts.backend", tomldoc::Value(follow));
}

}  // namespace

void fill_read_aloud_defaults(SetupScreen& w) {
    // Set before the early returns, so read aloud is on whichever way this ends.
    set_answer(w, "tts.enabled", tomldoc::Value(true));
    const auto& tts = w.editor.document.config().tts;
    // A key already among the answers wins, and backend, url, model and voice are then left alone.
    if (tts && tts->api_key && !tts->api_key->empty()) return;
    const std::optional<std::string> key = sidecar_key(w);
    if (!sidecar_on_openrouter(w) || !key) return read_aloud_follows_backend(w);
    if (w.existing) {
        const auto& old = w.existing->document.config().tts;
        // Someone who already had read aloud on with a server of their own keeps it: either of
        // these backends with an address outside OpenRouter, or with none. In the second case only
        // the backend is carried over.
        if (old && old->enabled && (old->backend == "openai-compat" || old->backend == "tts-sidecar")) {
            const std::string url = old->url ? trimmed(*old->url) : std::string();
            if (url.empty() || !config::is_openrouter_url(url)) {
                set_answer(w, "tts.backend", tomldoc::Value(old->backend));
                if (!url.empty()) set_answer(w, "tts.url", tomldoc::Value(url));
                return;
            }
        }
    }
    const tomldoc::Value* url = answered(w, "tts.url");
    // The OpenRouter key must not be paired with another host, so an answered address elsewhere
    // leads to the backend's provider instead.
    if (!blank(url) && !config::is_openrouter_url(*url->as_string())) return read_aloud_follows_backend(w);
    read_aloud_to_openrouter(w, *key);
}

void fill_command_mode_defaults(SetupScreen& w) {
    const std::optional<std::string> key = sidecar_key(w);
    if (!sidecar_on_openrouter(w) || !key || setup_llm_ready(w)) return;
    const auto& answers = w.editor.document.config().llm;
    // Without any llm answers the defaults stand in, so the address below counts as untouched.
    const config::LlmConfig llm = answers ? *answers : config::default_llm_config();
    const config::LlmConfig defaults = config::default_llm_config();
    // Only an address still equal to the default is replaced. A custom one stays, together with
    // its model.
    if (llm.api_url == defaults.api_url) {
        set_answer(w, "llm.api_url", tomldoc::Value(kOpenRouterChat));
        const auto suggestions = tts::llm_model_suggestions(kOpenRouterChat);
        if (llm.model == defaults.model && !suggestions.empty()) {
            set_answer(w, "llm.model", tomldoc::Value(std::string(suggestions.front().id)));
        }
    }
    // Asked after the address may have changed, so the key is filled in for OpenRouter and not for
    // a custom endpoint.
    if (llm_on_openrouter(w)) set_answer(w, "llm.api_key", tomldoc::Value(*key));
}

// Completes the last agent in the list, the one fill_agent_defaults added: it makes a relative dir
// absolute, then returns a warning if the chosen harness carries a tag.
std::optional<Notice> finish_agent(SetupScreen& w) {
    const std::size_t n = agent_count(w);
    if (n == 0) return std::nullopt;
    const std::string head = "agents." + std::to_string(n - 1) + ".";
    if (const tomldoc::Value* dir = answered(w, head + "dir"); dir && dir->as_string()) {
        const std::string text = trimmed(*dir->as_string());
        // Absolute paths, "~" and paths under "~/" stay as typed. Others hang on the current
        // directory: "work" typed in /srv becomes "/srv/work". If the current directory cannot be
        // read, the text stays relative.
        if (!text.starts_with("/") && text != "~" && !text.starts_with("~/")) {
            std::error_code ec;
            const std::filesystem::path here = std::filesystem::current_path(ec);
            if (!ec) set_answer(w, head + "dir", tomldoc::Value((here / text).string()));
        }
    }
    const tomldoc::Value* harness = answer(w, head + "harness");
    if (!harness || !harness->as_string()) return std::nullopt;
    // The options need the full set of installed programs to tag the ones that are not there, so
    // this loop does not stop at the first match.
    ProgramSet found;
    if (const std::string* path = env_value(w.environment, "PATH")) {
        for (const char* program : kHarnesses) {
            if (config_screen::on_path(program, *path)) found.insert(program);
        }
    }
    const SettingRow* row = config_screen::setting_for_key(head + "harness");
    if (!row) return std::nullopt;
    const OptionContext context{w.editor.document.values(), &found};
    for (const OptionItem& item : row_options(*row, head + "harness", context)) {
        // The tag says what keeps an option from being used, and it goes into the notice. A
        // harness without a tag, or one not among the options, gives no warning.
        if (item.value == *harness->as_string() && item.tag) {
            return warning_notice(item.value + " is " + *item.tag + ": Dodiru cannot start it until it is");
        }
    }
    return std::nullopt;
}

}  // namespace parlox::cli::tui::setup_wizard
