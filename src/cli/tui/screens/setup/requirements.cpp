// What each step writes, what keeps an optional step open, and the texts
// that name the steps and what t does on them.
#include <algorithm>
#include <cctype>
#include <sys/stat.h>

#include "cli/tui/complete.hpp"
#include "cli/tui/document.hpp"
#include "cli/tui/screens/setup/wizard.hpp"
#include "config/backend_names.hpp"
#include "config/key_source.hpp"
#include "config/profile_names.hpp"
#include "config/setup/key_test.hpp"
#include "util/utf8.hpp"

namespace parlox::cli::tui::setup_wizard {

namespace {

// Works out, for the setup wizard, which config keys a step edits, whether the step can be left,
// what help it shows and what the write produces. It is all computed from the SetupScreen passed
// in as const, and nothing is kept between calls. setup_step_keys gives one step's keys,
// setup_written_keys joins them over the run, and setup_answer_items pairs them with the answers.
// Those items go over a loaded document for the list of changes, or into setup_written_document
// for the result. Loops and range tests count on the step constants being consecutive and in
// wizard order.
const char* provider_key(std::uint8_t provider) {
    switch (provider) {
    case 0: return "groq.api_key";
    case 1: return "openai.api_key";
    case 2: return "deepgram.api_key";
    // Callers must test for nullptr or rule out provider 3 first, as a std::string cannot be built
    // from a null pointer.
    default: return nullptr;
    }
}

// Two names of one provider share a section: openai-realtime edits openai.api_key and
// openai.model, just as openai does.
std::vector<std::string> details_keys(std::string_view b) {
    if (b == "groq") return {"groq.api_key", "groq.model"};
    if (b == "openai" || b == "openai-realtime") return {"openai.api_key", "openai.model"};
    if (b == "deepgram" || b == "deepgram-streaming") return {"deepgram.api_key", "deepgram.model"};
    if (is_sidecar(b)) return {"asr-sidecar.url", "asr-sidecar.model", "asr-sidecar.api_key"};
    if (b == "openai-compatible-realtime") {
        return {"openai-compatible-realtime.url", "openai-compatible-realtime.model",
                "openai-compatible-realtime.profile", "openai-compatible-realtime.turn_detection",
                "openai-compatible-realtime.api_key"};
    }
    // A back end that matches none of these has no rows here. For local whisper,
    // setup_written_keys adds local-whisper.model_path itself.
    return {};
}

// Without a [tts] section the back end counts as groq. step_details in rows.cpp uses the same
// fallback, so change both together.
std::string tts_backend(const SetupScreen& w) {
    const auto& tts = w.editor.document.config().tts;
    return tts ? tts->backend : std::string("groq");
}

// The recording back end the answers give, or the error's text.
std::expected<std::string, std::string> recording_backend(const SetupScreen& w) {
    auto name = config::recording_backend_name(w.editor.document.config());
    if (!name) return std::unexpected(name.error().message());
    return *name;
}

// stat follows symbolic links, so a link to a folder passes. A path that is missing or cannot be
// reached counts as no folder.
bool is_folder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// A range test, so the optional steps must stay next to each other, with Recording first and Agent
// last.
bool is_optional(SetupStep step) { return step >= st::Recording && step <= st::Agent; }

// The keys are dotted paths. For several steps the list depends on the answers so far, so ask
// again after an answer changes: choosing tts-sidecar for read aloud, for example, adds tts.url.
std::vector<std::string> setup_step_keys(const SetupScreen& w, SetupStep step) {
    switch (step) {
    case st::Backend: return {"general.backend"};
    case st::BackendDetails: return details_keys(backend(w));
    case st::Language: return {"general.language"};
    case st::Microphone: return {"audio.device"};
    case st::Extras: return {"general.remove_filler_words", "general.audio_feedback", "general.overlay", "overlay.theme"};
    case st::Typing: return {"input.backend"};
    case st::Recording: {
        std::vector<std::string> keys{"recording.user_name", "recording.backend", "hotkeys.recording"};
        // With no usable recording back end the key row is left out, and setup_step_blocker words
        // the reason.
        if (auto name = recording_backend(w)) {
            const std::uint8_t provider = config::setup::backend_key_provider(*name);
            const std::uint8_t main = config::setup::backend_key_provider(backend(w));
            // The provider's key gets a row unless the main back end has the same provider, whose
            // key belongs to the details step. Main groq (0) with recording on openai (1) adds
            // openai.api_key; groq for both adds nothing. Testing for 3 first keeps provider_key
            // from returning nullptr here.
            if (provider != 3 && (main == 3 || main != provider)) keys.push_back(provider_key(provider));
        }
        return keys;
    }
    case st::CommandMode: return {"llm.api_url", "llm.model", "llm.api_key", "hotkeys.command"};
    case st::ReadAloud: {
        std::vector<std::string> keys{"tts.backend", "tts.model", "tts.voice"};
        const std::string b = tts_backend(w);
        // Decision: tts.url only for the back ends reached at one; the key
        // row always, as the key is optional for those.
        if (b == "tts-sidecar" || b == "openai-compat") keys.push_back("tts.url");
        keys.push_back("tts.api_key");
        keys.push_back("hotkeys.speak");
        return keys;
    }
    case st::Agent: {
        // Agent keys carry an index into the agents array, so there are none to name until the
        // step is among the saved answers.
        if (!w.saved_answers.contains(st::Agent)) return {};
        const std::size_t n = agent_count(w);
        if (n == 0) return {};
        // The step edits the last agent: with three of them the keys start with agents.2. The
        // check for 0 above keeps n - 1 from wrapping round.
        const std::string head = "agents." + std::to_string(n - 1) + ".";
        std::vector<std::string> keys;
        for (const char* field : {"name", "harness", "dir", "permissions", "feedback", "hotkey", "new_session_hotkey"}) {
            keys.push_back(head + field);
        }
        return keys;
    }
    default: return {};
    }
}

// Collects the keys of the whole run in step order, each one once. It can hold more than the rows
// show, since some keys follow from an answer instead of being asked for.
std::vector<std::string> setup_written_keys(const SetupScreen& w) {
    std::vector<std::string> out;
    // Steps can name the same key, such as groq.api_key from both the details step and recording.
    // The first place wins and later ones are dropped.
    const auto add = [&](std::string key) {
        if (std::find(out.begin(), out.end(), key) == out.end()) out.push_back(std::move(key));
    };
    for (SetupStep step = st::Backend; step <= st::Agent; ++step) {
        // A skipped optional step adds no keys, so what a config.toml already has for it is not
        // touched on its account.
        if (is_optional(step) && !w.saved_answers.contains(step)) continue;
        // The agents go in as one value, the whole array, and not as the indexed keys that
        // setup_step_keys gives for the rows.
        if (step == st::Agent) {
            add("agents");
            continue;
        }
        for (std::string& key : setup_step_keys(w, step)) add(std::move(key));
        // The model is chosen from a picker and not from a key row, so its path has to be added
        // here.
        if (step == st::BackendDetails && is_local_whisper(backend(w))) add("local-whisper.model_path");
        if (step == st::Recording) {
            if (auto name = recording_backend(w)) {
                // setup_step_keys leaves this key out when the main back end has the same
                // provider. Adding it here covers both cases, and add drops the repeat.
                if (const char* key = provider_key(config::setup::backend_key_provider(*name))) add(key);
            }
        }
        if (step == st::ReadAloud) {
            add("tts.enabled");
            const auto& tts = w.editor.document.config().tts;
            // When read aloud has no key of its own, unset or empty, the key of its provider is
            // written along with it. With a tts.api_key given, the provider's key is not added by
            // this step.
            if (!tts || !tts->api_key || tts->api_key->empty()) {
                if (const char* key = provider_key(config::setup::backend_key_provider(tts_backend(w)))) add(key);
            }
        }
    }
    return out;
}

// Anything but Missing passes, so a back end that needs no key, or for which it is optional,
// counts as having one. The wizard's snapshot of the environment is searched, not the live one.
bool backend_has_key(const SetupScreen& w, std::string_view b) {
    const config::KeySource source =
        config::key_source_for(b, w.editor.document.config(), snapshot_lookup(w.environment));
    return source.kind != config::KeySource::Kind::Missing;
}

// The checks run in order and the first that applies decides: a server on this machine, a key in
// the answers, then the two environment variables.
bool setup_llm_ready(const SetupScreen& w) {
    const auto& answers = w.editor.document.config().llm;
    // With no llm section answered, the default config is judged, its URL and key included.
    const config::LlmConfig llm = answers ? *answers : config::default_llm_config();
    if (auto host = url_host(llm.api_url)) {
        std::string lower = *host;
        // The host is compared in lower case, so LocalHost matches. The lambda takes unsigned char
        // because tolower is undefined for negative values, which a plain char can hold.
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        // A server on this machine is ready without a key. The IPv6 loopback is matched both with
        // and without its brackets.
        if (lower == "localhost" || lower == "127.0.0.1" || lower == "::1" || lower == "[::1]") return true;
    }
    if (!llm.api_key.empty()) return true;
    // The first variable that is there decides, empty or not: an empty
    // PARLOX_OPENAI_API_KEY is not ready, whatever the Groq one holds.
    if (const std::string* openai = env_value(w.environment, "PARLOX_OPENAI_API_KEY")) return !openai->empty();
    // Reached when PARLOX_OPENAI_API_KEY is not there at all.
    return env_non_empty(w.environment, "PARLOX_GROQ_API_KEY");
}

// nullopt means the step can be left; otherwise the text says what is missing and which keys help.
// It judges the current step as if it were wanted: apart from the agent case it does not look at
// saved_answers.
std::optional<std::string> setup_step_blocker(const SetupScreen& w) {
    switch (w.step) {
    case st::Recording: {
        auto name = recording_backend(w);
        if (!name) {
            const std::string set = trimmed(answer_text(w, "recording.backend"));
            // A blank recording.backend means the main back end is the one that does not fit, so
            // the message names that one.
            const std::string shown = set.empty() ? backend(w) : answer_text(w, "recording.backend");
            return "recording needs a backend that takes a file, not " + shown + ": space picks one, or s skips recording";
        }
        // Comes after the check on the name, since *name is valid only once the lookup has
        // succeeded.
        if (!backend_has_key(w, *name)) return "recording needs a key for " + *name + ": space types it, or s skips recording";
        return std::nullopt;
    }
    case st::CommandMode:
        if (!setup_llm_ready(w)) return "command mode needs an LLM key: space types it on api_key, or s skips command mode";
        return std::nullopt;
    case st::ReadAloud: {
        // Stands before the exemption for tts-sidecar and openai-compat below, so that OpenRouter
        // still asks for a key under either name. This branch accepts a key in the answers,
        // together with an answered tts.backend, and does not look at the environment.
        if (read_aloud_on_openrouter(w)) {
            const tomldoc::Value* key = answered(w, "tts.api_key");
            if (answered(w, "tts.backend") && key && key->as_string() && !key->as_string()->empty()) return std::nullopt;
            return "read aloud on OpenRouter needs its key: space types it on api_key, or s skips read aloud";
        }
        const std::string b = tts_backend(w);
        // These two are reached at a URL and their key is optional, so nothing holds the step.
        if (b == "tts-sidecar" || b == "openai-compat") return std::nullopt;
        const tomldoc::Value* key = answered(w, "tts.api_key");
        // A tts.api_key counts only when tts.backend is answered too. Failing that, the provider's
        // own key, from config or environment, will do.
        const bool key_set = answered(w, "tts.backend") && key && key->as_string() && !key->as_string()->empty();
        if (!key_set && !backend_has_key(w, b)) {
            return "read aloud needs a key for " + b + ": space types it on api_key, or s skips read aloud";
        }
        return std::nullopt;
    }
    case st::Agent: {
        // Without saved agent answers, or with no agent in the list, there is nothing to check.
        if (!w.saved_answers.contains(st::Agent)) return std::nullopt;
        const std::size_t n = agent_count(w);
        if (n == 0) return std::nullopt;
        const std::string name = agent_field(w, n - 1, "name");
        if (name.empty()) return "Dodiru needs a name: space types one, or s skips Dodiru";
        // Runs after the check for an empty name, so that a blank field gets the plainer message.
        if (!config::valid_profile_name(name)) {
            return name + " cannot name an agent (a-z, 0-9, _ and -): space types another, or s skips Dodiru";
        }
        // Compares with the agents before the last one, which is the one being edited: with n = 3,
        // that is indexes 0 and 1. Writing i + 1 < n keeps the edited agent from matching itself.
        for (std::size_t i = 0; i + 1 < n; ++i) {
            const tomldoc::Value* other = answered(w, "agents." + std::to_string(i) + ".name");
            if (other && other->as_string() && trimmed(*other->as_string()) == name) {
                return "an agent is named " + name + " already: space types another name, or s skips Dodiru";
            }
        }
        const std::string dir = agent_field(w, n - 1, "dir");
        if (dir.empty()) return "Dodiru needs a dir to work in: space types one, or s skips Dodiru";
        // The tilde is expanded from the HOME in the snapshot. If it is not there, expand_tilde is
        // told so with nullopt.
        const std::string* home = env_value(w.environment, "HOME");
        if (!is_folder(expand_tilde(dir, home ? std::optional<std::string_view>(*home) : std::nullopt))) {
            return dir + " is not a folder: space types another, or s skips Dodiru";
        }
        return std::nullopt;
    }
    default: return std::nullopt;
    }
}

// Names the optional steps in running text, such as the Answers panel. Other steps give an empty
// string.
std::string step_name(SetupStep step) {
    switch (step) {
    case st::Recording: return "recording";
    case st::CommandMode: return "command mode";
    case st::ReadAloud: return "read aloud";
    case st::Agent: return "Dodiru";
    default: return {};
    }
}

// The heading as TOML writes it. agents has double brackets because it is an array of tables.
std::string step_section(SetupStep step) {
    switch (step) {
    case st::Recording: return "[recording]";
    case st::CommandMode: return "[llm]";
    case st::ReadAloud: return "[tts]";
    case st::Agent: return "[[agents]]";
    default: return {};
    }
}

namespace {

// Back ends grouped by the help they share. A new value needs its case in details_help, or the
// step gets an empty title and text.
enum class Family { Groq, OpenAi, Deepgram, SidecarOpenRouter, Sidecar, Realtime, Local };

Family family(const SetupScreen& w) {
    const std::string& b = backend(w);
    if (b == "groq") return Family::Groq;
    if (b == "openai" || b == "openai-realtime") return Family::OpenAi;
    if (b == "deepgram" || b == "deepgram-streaming") return Family::Deepgram;
    // The sidecar back end splits in two by its URL: OpenRouter has help of its own, while other
    // servers get the general text.
    if (is_sidecar(b)) return sidecar_on_openrouter(w) ? Family::SidecarOpenRouter : Family::Sidecar;
    if (b == "openai-compatible-realtime") return Family::Realtime;
    // The fallback, so a back end name that is not matched above gets the whisper.cpp help.
    return Family::Local;
}

// Starts with a space because it is appended to a finished sentence. A variable that is set but
// empty counts as not set, so the user is told to leave the field blank.
std::string key_env_note(const SetupScreen& w, std::string_view variable) {
    if (env_non_empty(w.environment, variable)) {
        return " " + std::string(variable) +
               " is set in this shell and wins over a key here; the daemon must see it in its own environment too.";
    }
    return " Leave it blank to use " + std::string(variable) + ".";
}

// Gives both title and text for the details step; step_title takes its title from here, so the two
// cannot differ.
StepHelp details_help(const SetupScreen& w) {
    switch (family(w)) {
    case Family::Groq:
        return {"Groq API key", "Get one free at https://console.groq.com/keys. It is saved in config.toml (0600)." +
                                    key_env_note(w, "PARLOX_GROQ_API_KEY")};
    case Family::OpenAi:
        return {"OpenAI API key",
                "Get one at https://platform.openai.com/api-keys. It is saved in config.toml (0600)." +
                    key_env_note(w, "PARLOX_OPENAI_API_KEY")};
    case Family::Deepgram:
        return {"Deepgram API key",
                "Get one, with free credit, at https://console.deepgram.com/signup. It is saved in config.toml "
                "(0600)." +
                    key_env_note(w, "PARLOX_DEEPGRAM_API_KEY")};
    case Family::SidecarOpenRouter:
        return {"OpenRouter",
                "Many speech models behind one key from openrouter.ai: space on model lists them, with the price of "
                "an hour of audio. The key is saved in config.toml (0600), and command mode and read aloud can use it "
                "too." +
                    key_env_note(w, "PARLOX_ASR_SIDECAR_API_KEY")};
    case Family::Sidecar:
        return {"ASR sidecar",
                "An HTTP ASR server of your own, or OpenRouter: space on url lists both. Then its model, and a bearer "
                "token if it needs one. t sends your server half a second of silence."};
    case Family::Realtime:
        return {"Realtime server",
                "Your own OpenAI-compatible realtime server (Lemonade, llama.cpp): its WebSocket URL, the model it "
                "loads, the profile for its dialect, and a bearer token if it needs one."};
    case Family::Local:
        return {"Whisper model",
                "whisper.cpp runs on this machine, offline. h/l changes the model, space lists them with their sizes; "
                "enter downloads one not on disk yet and goes on once it is done. The .en ones know English only, and "
                "know it better."};
    }
    return {};
}

// The answers of this run come first. If the step was not set up in it, the loaded config decides,
// and without one read aloud counts as off.
bool read_aloud_on(const SetupScreen& w) {
    if (w.saved_answers.contains(st::ReadAloud)) return true;
    if (!w.existing) return false;
    const auto& tts = w.existing->document.config().tts;
    return tts && tts->enabled;
}

}  // namespace

std::string step_title(const SetupScreen& w, SetupStep step) {
    switch (step) {
    case st::Start: return "A config is there";
    case st::Backend: return "Transcription backend";
    case st::BackendDetails: return details_help(w).title;
    case st::Language: return "Language";
    case st::Microphone: return "Microphone";
    case st::Extras: return "Extras";
    case st::Typing: return "Typing";
    case st::Recording: return "Recording (optional)";
    case st::CommandMode: return "Command mode (optional)";
    case st::ReadAloud: return "Read aloud (optional)";
    case st::Agent: return "Dodiru (optional)";
    case st::Review: return "Review";
    case st::Checks: return "System checks";
    default: return {};
    }
}

}  // namespace parlox::cli::tui::setup_wizard

namespace parlox::cli::tui {

using namespace setup_wizard;

// The text is put together on each call, because parts of it follow the answers: the config path,
// the back end and whether read aloud is on.
StepHelp setup_step_help(const SetupScreen& w) {
    const std::string title = step_title(w, w.step);
    const std::string config = home_shortened(w, w.config_path);
    switch (w.step) {
    case st::Start:
        return {title, config + " has backend " + (w.existing ? w.existing->backend : std::string()) +
                           ". Start fresh asks every question again, keeping the API keys it has, and writes the "
                           "answers over it; System checks only looks at the machine."};
    case st::Backend: return {title, "Where your speech becomes text. h/l changes it; space lists them, with what each one is."};
    case st::BackendDetails: return details_help(w);
    case st::Language:
        return {title, "The language you dictate in, or auto to detect it. Space lists them all: type to find one."};
    case st::Microphone:
        return {title, "Say a sentence: the bar passes the gate while you talk and drops under it when you stop."};
    case st::Extras:
        return {title, "Filler words, tones, and the on-screen overlay. The theme colours the overlay, and this screen."};
    case st::Typing: return {title, "How parlox types the text. auto suits most setups."};
    case st::Recording:
        return {title, "Record a call or a meeting, your mic and what the speakers play: parlox transcribes it after you "
                       "stop."};
    case st::CommandMode: return {title, "Select text, press a hotkey and say what to do: an LLM rewrites it."};
    case st::ReadAloud:
        return {title, "Select text and press a hotkey: parlox reads it aloud. Dodiru speaks its replies with it too."};
    case st::Agent: {
        std::string text =
            "Press a hotkey and talk to a coding agent (Claude Code, OpenCode, Codex or Copilot) working in a folder "
            "of yours.";
        // Agent replies are spoken through read aloud, so the text warns when neither this run nor
        // the loaded config has it on.
        if (!read_aloud_on(w)) text += " Read aloud is not on, so you would not hear its replies.";
        return {title, std::move(text)};
    }
    case st::Review:
        return {title, "Enter writes " + config + " (0600). Backspace goes back to change an answer."};
    case st::Checks: return {title, "What dictation needs on this machine. Space does a row; enter finishes."};
    default: return {title, {}};
    }
}

// What t does depends on the back end, except in command mode. That case comes first because there
// the LLM key is tested, whatever transcribes the speech.
std::string setup_test_hint(const SetupScreen& w) {
    if (w.step == st::CommandMode) return "t tests the key, sending no audio";
    const std::string& b = backend(w);
    if (is_sidecar(b)) {
        return sidecar_on_openrouter(w) ? "t asks OpenRouter about the key, for free"
                                        : "t sends the sidecar half a second of silence";
    }
    if (is_local_whisper(b)) return "t checks the model file";
    if (b == "openai-compatible-realtime") return "t says what can be tested";
    return "t tests the key, sending no audio";
}

std::vector<SetupStep> setup_step_kinds(const SetupScreen& /*w*/) {
    // The start choice stands before the run and is not counted, whether
    // config.toml was there or the wizard's own write put one there.
    std::vector<SetupStep> steps;
    // Runs up to and including Checks. Skipped optional steps stay in the list, so the number of
    // steps does not change along the way.
    for (SetupStep s = st::Backend; s <= st::Checks; ++s) steps.push_back(s);
    return steps;
}

// How many key rows the current step has. 0 means that it has none, as with the start choice, the
// review and the system checks.
std::size_t setup_step_key_count(const SetupScreen& w) {
    if (w.step == st::Start || w.step == st::Review || w.step == st::Checks) return 0;
    // Local whisper shows the model picker in place of key rows.
    if (w.step == st::BackendDetails && is_local_whisper(backend(w))) return 0;
    // An optional step has no rows until the user opts in, even though setup_step_keys can already
    // name its keys.
    if (is_optional(w.step) && !w.opted_in) return 0;
    return setup_step_keys(w, w.step).size();
}

KeyValues setup_answer_items(const SetupScreen& w) {
    KeyValues out;
    for (const std::string& key : setup_written_keys(w)) {
        const tomldoc::Value* v = answered(w, key);
        // A key without an answer stays in the list with an empty FormItem, so the list has one
        // item for each written key.
        out.emplace_back(key, v ? FormItem(*v) : FormItem());
    }
    return out;
}

// Works on copies, so the loaded document is unchanged whether this succeeds or fails. nullopt
// means that a key could not be set or that the finished table was not accepted.
std::optional<ConfigDocument> setup_answers_over(const KeyValues& items, const ConfigDocument& loaded) {
    // All the answers at once: one at a time, a half-applied set of
    // answers (a back end before its section) need not parse.
    tomldoc::Table table = loaded.values();
    for (const auto& [key, item] : items) {
        if (!set_dotted(table, key, item)) return std::nullopt;
    }
    ConfigDocument answered_doc = loaded;
    if (!commit_values(answered_doc, table)) return std::nullopt;
    return answered_doc;
}

// nullopt means the answers could not be laid over the document; an empty list means they could,
// and there is no change to show.
std::optional<std::vector<ReviewChange>> setup_answer_changes(const KeyValues& items, const ConfigDocument& loaded) {
    const std::optional<ConfigDocument> answered_doc = setup_answers_over(items, loaded);
    if (!answered_doc) return std::nullopt;
    std::vector<ReviewChange> out;
    for (const auto& [key, item] : items) {
        // Both documents are compared key by key, and a key for which review_change returns
        // nothing gets no entry.
        if (auto change = review_change(loaded, *answered_doc, key)) out.push_back(std::move(*change));
    }
    return out;
}

// Builds the document in memory, and setup_review validates it. It starts from a copy of the
// loaded config, so values the answers do not name are kept, or from an empty config if none was
// loaded.
std::optional<ConfigDocument> setup_written_document(const SetupScreen& w) {
    std::optional<ConfigDocument> document;
    if (w.existing) {
        document = w.existing->document;
    } else {
        auto empty = empty_config();
        if (!empty) return std::nullopt;
        auto built = build_config_document(*empty);
        if (!built) return std::nullopt;
        document = std::move(*built);
    }
    // Applied last, over whichever base was chosen. Values held by the editor's document are
    // passed along with the answers.
    if (!lay_values(*document, setup_answer_items(w), w.editor.document.held)) return std::nullopt;
    return document;
}

}  // namespace parlox::cli::tui
