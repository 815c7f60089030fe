// Steps of the pass that judge typing, the language-model clean-up and
// commands, agents and speech, hotkey collisions and the replacement rules.
#include <map>
#include <string>
#include <vector>

#include "config/backend_names.hpp"
#include "config/hotkey.hpp"
#include "config/validate_steps.hpp"
#include "replacements/replacement_rules.hpp"
#include "util/quoted.hpp"
#include "util/utf8.hpp"

namespace parlox::config::validation {
namespace {

bool blank(std::string_view text) { return utf8::trim(text).empty(); }

// Empty for other back ends, so callers can append it without a test. The text opens with a space
// because it follows a finished sentence.
std::string whisper_hint(const std::string& b) {
    if (b != "local" && b != "local-whisper") return "";
    return " To keep local-whisper, set [local-whisper] segmentation = \"none\", which types nothing until recording "
           "stops and then transcribes the whole recording at once.";
}

}  // namespace

// The three tests are independent and none ends the function, so one config can draw several
// warnings. With paste, clipboard_only and clipboard_fallback all on, both clipboard messages
// appear, and the first one too on a streaming back end.
void check_typing(const Pass& pass) {
    const InputConfig& input = pass.config.input;
    const std::string& b = pass.backend();
    // The config is passed along with the name, so the answer may rest on more than the name;
    // whisper_hint points to the segmentation setting that matters for local-whisper.
    if (input.paste && is_streaming_backend(pass.config, b)) {
        pass.warn("[input] paste = true does not apply to dictation with backend = \"" + b +
                  "\": streaming backends (deepgram-streaming, openai-realtime, openai-compatible-realtime, "
                  "local-whisper) type text incrementally as it arrives and never use the paste path. Command mode "
                  "output is injected in one shot, so it still uses paste where that mode is configured. Switch to a "
                  "non-streaming backend (deepgram, groq, openai, asr-sidecar) to use paste injection for dictation "
                  "too." +
                  whisper_hint(b));
    }
    if (input.paste && input.clipboard_only) {
        pass.warn(
            "[input] paste = true is ignored while clipboard_only = true: copy-only mode never injects, so there is "
            "no paste to perform. Set clipboard_only = false to paste at the cursor again.");
    }
    if (input.clipboard_only && input.clipboard_fallback) {
        pass.warn(
            "[input] clipboard_fallback = true is ignored while clipboard_only = true: the fallback copies the text "
            "*in addition* to injecting it, and copy-only mode already copies it and never injects. Set "
            "clipboard_only = false to get injection plus the clipboard copy.");
    }
}

// Nothing is judged while the clean-up is off, so a leftover instruction causes no noise. Once it
// is on, the missing section, the blank instruction and the streaming back end are each reported
// on their own.
void check_llm_post_process(const Pass& pass) {
    const Config& config = pass.config;
    if (!config.general.llm_post_process) return;
    const std::string& b = pass.backend();
    if (!config.llm) {
        pass.warn(
            "[general] llm_post_process = true but no [llm] section — add [llm] api_key (or set "
            "PARLOX_OPENAI_API_KEY / PARLOX_GROQ_API_KEY) or every dictation will fall back to the raw transcript");
    }
    if (blank(config.general.llm_instruction)) {
        pass.warn(
            "[general] llm_post_process = true but llm_instruction is empty — there is nothing to apply, so "
            "dictation is typed unmodified");
    }
    if (is_streaming_backend(config, b)) {
        pass.warn("[general] llm_post_process = true does not apply to dictation with backend = \"" + b +
                  "\": streaming backends (deepgram-streaming, openai-realtime, openai-compatible-realtime, "
                  "local-whisper) type text incrementally as it arrives, so there is never a whole transcript to "
                  "post-process. Nothing runs — dictation is typed unmodified. Switch to a non-streaming backend "
                  "(deepgram, groq, openai, asr-sidecar) to post-process dictation, or use an [[llm_commands]] "
                  "hotkey, which works whatever the backend." +
                  whisper_hint(b));
    }
}

void check_llm_commands(const Pass& pass) {
    const Config& config = pass.config;
    if (config.llm_commands.empty()) return;
    const std::string& b = pass.backend();
    if (!config.llm) {
        pass.warn(
            "llm_commands configured but no [llm] section — add [llm] api_key (or set PARLOX_OPENAI_API_KEY / "
            "PARLOX_GROQ_API_KEY) or these hotkeys will fail at runtime");
    }
    // The names are compared directly instead of through is_streaming_backend, so local-whisper
    // draws no warning here.
    if (b == "openai-realtime" || b == "deepgram-streaming" || b == "openai-compatible-realtime") {
        pass.warn("llm_commands run one-shot with backend = \"" + b +
                  "\": the llm-command path pushes the whole recording through a single batch transcription call, "
                  "so the streaming behavior this backend is configured for does not apply to these hotkeys. They "
                  "still work — the transcript just arrives in one round trip after recording stops. Dictation "
                  "(toggle) streams as configured.");
    }

    // Holds pointers to the names inside config.llm_commands, which stay valid because the config
    // is not changed during the loop.
    std::vector<const std::string*> names;
    for (const LlmCommandConfig& command : config.llm_commands) {
        const std::string& name = command.name;
        const std::string who = "llm_commands '" + name + "'";
        if (blank(name)) {
            pass.warn("llm_commands entry has an empty name");
        } else {
            bool duplicate = false;
            // An exact comparison, so names that differ only in case or outer spaces are not
            // duplicates. Each repeat is reported: three entries with one name give two warnings.
            for (const std::string* earlier : names) duplicate = duplicate || *earlier == name;
            if (duplicate) pass.warn("llm_commands has a duplicate name: '" + name + "'");
            names.push_back(&name);
        }
        // Blank is tested first to give a plainer message than the parser's, and so that each
        // entry gets at most one complaint about its hotkey.
        if (blank(command.hotkey)) {
            pass.warn(who + " has an empty hotkey");
        } else if (auto parsed = parse_hotkey(command.hotkey); !parsed) {
            pass.warn(who + " has an invalid hotkey '" + command.hotkey + "': " + parsed.error().message());
        }
        // There is no separate blank test here: a set_hotkey that is present but blank goes to
        // parse_hotkey like any other text.
        if (command.set_hotkey) {
            if (auto parsed = parse_hotkey(*command.set_hotkey); !parsed) {
                pass.warn(who + " has an invalid set_hotkey '" + *command.set_hotkey + "': " +
                          parsed.error().message());
            } else if (*command.set_hotkey == command.hotkey) {
                // Reached only when the two texts are identical. Two spellings of one combination
                // pass this test and are left to check_hotkey_collisions, which compares the
                // parsed form.
                pass.warn(who + " has set_hotkey equal to hotkey '" + command.hotkey +
                          "' — one press can't both run and reprogram");
            }
        }
        if (blank(command.instruction)) pass.warn(who + " has an empty instruction");
    }
}

void check_agents_and_speech(const Pass& pass, const AgentValidation& agents) {
    const Config& config = pass.config;
    // These were gathered when the agents were resolved and are passed on unchanged, ahead of the
    // speech warnings.
    for (const std::string& warning : agents.warnings) pass.warn(warning);

    // A [tts] section alone is not enough; it must also be enabled. The test for the section comes
    // first, which makes the later uses of config.tts safe to dereference when this is true.
    const bool tts_on = config.tts && config.tts->enabled;
    if (!agents.agents.empty() && !tts_on) {
        // notify decides how serious the gap is: with it replies still show up as notifications,
        // without it they reach the user in no form.
        pass.warn(config.general.notify
                      ? "[[agents]] are configured but [tts] is not enabled, so agent replies arrive as "
                        "notifications only. Set [tts] enabled = true to hear them."
                      : "[[agents]] are configured but [tts] is not enabled and [general] notify = false, so agent "
                        "replies are neither spoken nor shown. Set [tts] enabled = true to hear them.");
    }

    if (tts_on && config.tts->backend == "openai") {
        const TtsConfig& tts = *config.tts;
        // Collects the [tts] keys that are set, so the advice names only those the user really has
        // to remove. The views refer to string literals.
        std::vector<std::string_view> keys;
        if (tts.model && !blank(*tts.model)) keys.push_back("model");
        if (tts.voice && !blank(*tts.voice)) keys.push_back("voice");
        // Tested for emptiness, not blankness, so an api_key made of spaces is listed while a
        // model or voice made of spaces is not.
        if (tts.api_key && !tts.api_key->empty()) keys.push_back("api_key");
        std::string hint;
        if (!keys.empty()) {
            hint = ", unset [tts] ";
            for (std::size_t i = 0; i < keys.size(); ++i) {
                // Joins the names as a sentence would: two give "model and voice", three give
                // "model, voice and api_key". Only the last name is preceded by "and".
                if (i > 0) hint += (i + 1 == keys.size()) ? " and " : ", ";
                hint += keys[i];
            }
        }
        pass.warn(
            "[tts] backend = \"openai\" stops working on 2027-01-06, when OpenAI shuts down its speech models. "
            "Switch to groq, deepgram or tts-sidecar" +
            hint + ".");
    }
}

// Works in two stages: first it lists every hotkey from the three sources with a label for the
// message, then it compares each one with those before it. The order of the list decides which
// binding is named first in a warning.
void check_hotkey_collisions(const Pass& pass, const AgentValidation& agents) {
    struct Binding {
        std::string label;
        std::string combination;
    };
    // Must be complete before the second loop starts, because seen keeps pointers to its elements
    // and a later push_back could move them.
    std::vector<Binding> bindings;
    const Config& config = pass.config;
    if (config.hotkeys) {
        const HotkeyConfig& h = *config.hotkeys;
        const std::pair<const char*, const std::optional<std::string>*> keys[] = {
            {"[hotkeys] toggle", &h.toggle},       {"[hotkeys] cancel", &h.cancel},
            {"[hotkeys] command", &h.command},     {"[hotkeys] speak", &h.speak},
            {"[hotkeys] recording", &h.recording}, {"[hotkeys] next_profile", &h.next_profile},
        };
        for (const auto& [label, value] : keys) {
            if (*value) bindings.push_back({label, **value});
        }
    }
    for (const LlmCommandConfig& command : config.llm_commands) {
        bindings.push_back({"llm_commands '" + command.name + "' hotkey", command.hotkey});
        // Identical text has already been reported by check_llm_commands, so listing it again
        // would produce a second warning for the same mistake.
        if (command.set_hotkey && *command.set_hotkey != command.hotkey) {
            bindings.push_back({"llm_commands '" + command.name + "' set_hotkey", *command.set_hotkey});
        }
    }
    for (const ResolvedAgent& a : agents.agents) {
        if (a.hotkey) bindings.push_back({"agents '" + a.name + "' hotkey", *a.hotkey});
        if (a.new_session_hotkey) bindings.push_back({"agents '" + a.name + "' new_session_hotkey", *a.new_session_hotkey});
    }

    struct Remembered {
        const Binding* binding;
        Hotkey combo;
    };
    std::vector<Remembered> seen;
    for (const Binding& binding : bindings) {
        // Blank and unparsable hotkeys cannot collide, so they are passed over silently. For
        // llm_commands, check_llm_commands has its own warnings about them.
        if (blank(binding.combination)) continue;
        auto parsed = parse_hotkey(binding.combination);
        if (!parsed) continue;
        const Remembered* earlier = nullptr;
        for (const Remembered& r : seen) {
            // Compares the parsed combinations, not the text, so different spellings of the same
            // keys are still found.
            if (same_combination(r.combo, *parsed)) {
                earlier = &r;
                break;
            }
        }
        if (earlier) {
            pass.warn("duplicate hotkey binding: " + earlier->binding->label + " ('" + earlier->binding->combination +
                      "') and " + binding.label + " ('" + binding.combination +
                      "') use the same combo — one press fires both actions; rebind one of them");
            // A duplicate is not remembered, so later ones are reported against the first holder.
            // If A, B and C share a combination, the warnings name A with B and A with C, but not
            // B with C.
            continue;
        }
        // The Hotkey is moved in last, after its final use in the search above.
        seen.push_back({&binding, std::move(*parsed)});
    }
}

void check_replacements(const Pass& pass) {
    const Replacements& table = pass.config.replacements;
    std::vector<std::string> found;
    // Compiled only to see whether it works; the result is dropped. A failure does not end the
    // function, so the keys below are still examined and the user sees all the findings together.
    if (auto compiled = replacements::compile_replacements(table); !compiled) {
        found.push_back("[replacements] could not be compiled, so dictation and recording transcription will fail: " +
                        compiled.error().message());
    }
    // Words already claimed, and the key that claims them now.
    std::map<std::string, const std::string*> claimed;
    // Binding by reference matters: claimed stores the address of key, which has to be the table's
    // own string and not a copy that dies with the round.
    for (const auto& [key, value] : table) {
        const std::string words = replacements::replacement_key_words(key);
        // Skips the rest of the round, so blank keys are not also reported as matching one
        // another.
        if (words.empty()) {
            found.push_back("[replacements] key " + quoted_form(key) + " is blank and never matches");
            continue;
        }
        const std::string_view trimmed = utf8::trim(key);
        if (trimmed.starts_with('-') || trimmed.ends_with('-')) {
            found.push_back("[replacements] key " + quoted_form(key) +
                            ": a hyphen at the start or end is ignored, so it matches " + quoted_form(words));
        }
        // If the words are already claimed, try_emplace leaves the entry alone and it->second
        // still points to the earlier key, which the message needs.
        const auto [it, fresh] = claimed.try_emplace(words, &key);
        if (fresh) continue;
        found.push_back("[replacements] keys " + quoted_form(*it->second) + " and " + quoted_form(key) +
                        " match the same text (matching ignores case and spacing), so only " + quoted_form(key) +
                        " is used");
        // Done after the message, so the next clash is told against the key now in force. With K1,
        // K2 and K3 on the same words, the warnings read K1 and K2 (K2 used), then K2 and K3 (K3
        // used).
        it->second = &key;
    }
    for (std::string& warning : found) pass.warn(std::move(warning));
}

}  // namespace parlox::config::validation
