// Steps of the pass that judge the desktop choices kept as text and the
// transcription hints against the back end that would carry them.
#include "config/validate_hints.hpp"

#include <fmt/format.h>

#include "config/backend_names.hpp"
#include "config/choices.hpp"
#include "config/deepgram_keyterms.hpp"
#include "config/validate_backend.hpp"
#include "config/validate_steps.hpp"
#include "util/quoted.hpp"
#include "util/utf8.hpp"

namespace parlox::config {
namespace {

// Trims before comparing, so " asr " matches. The three names stand for one back end, configured
// by [asr-sidecar], and have to stay in step with the branch in check_transcription_backend.
bool names_sidecar(std::string_view backend) {
    const std::string_view t = utf8::trim(backend);
    return t == "asr" || t == "vibevoice" || t == "asr-sidecar";
}

// Used twice in check_hint_carrier: as the model assumed for openai-realtime when there is no
// [openai] section, and as the one model there that is treated as taking no prompt.
constexpr std::string_view kRealtimeWhisper = "gpt-realtime-whisper";

// Sorts back ends by the reason a hint gets lost, which picks the wording of the warning. None
// means check_hint_carrier has nothing to report, as for groq or for openai-realtime on a model
// other than gpt-realtime-whisper.
enum class Carrier { None, Deepgram, Realtime, WhisperRealtime };

}  // namespace

// Tells whether vocabulary is a working hint channel on the configured Deepgram model, whichever
// back end is selected. The model is asked first, since limits mean nothing where keyterms are not
// taken. The count in the result is of usable terms, not of those that fit: with 3 usable terms of
// which 2 fit it is {Carried, 3}, and with none fitting {NoneFit, 3}.
KeytermVerdict deepgram_keyterm_verdict(const Config& config) {
    if (!deepgram_model_takes_keyterms(deepgram_model(config))) {
        return {KeytermVerdict::Kind::ModelUnsupported, 0};
    }
    const std::size_t usable = validation::usable_vocabulary_terms(config);
    // An empty vocabulary counts as Carried: the channel is open, only unused, so the prompt
    // warning can still recommend it. Without this line it would come out as NoneFit with 0 terms.
    if (usable == 0) return {KeytermVerdict::Kind::Carried, 0};
    const bool any_fits = !deepgram_keyterms(config.general.vocabulary).empty();
    return {any_fits ? KeytermVerdict::Kind::Carried : KeytermVerdict::Kind::NoneFit, usable};
}

namespace validation {

// Counts terms that are not blank; repeated terms count each time, so {"foo", " ", "foo"} gives 2.
std::size_t usable_vocabulary_terms(const Config& config) {
    std::size_t n = 0;
    for (const std::string& term : config.general.vocabulary) n += utf8::trim(term).empty() ? 0 : 1;
    return n;
}

// A prompt of spaces alone counts as no prompt, so it sets off no warning about being ignored.
bool has_prompt(const Config& config) {
    return config.general.prompt && !utf8::trim(*config.general.prompt).empty();
}

// Parses each choice only to see whether it is known. The config keeps the bad text, and the
// fallback named in the message is not applied here. The fallbacks and the lists of choices are
// written out in the messages, so a change in the parsers or defaults has to be repeated in them.
// An absent overlay section is passed over in silence.
void check_desktop_choices(const Pass& pass) {
    const Config& config = pass.config;
    if (config.overlay && !parse_overlay_position(config.overlay->position)) {
        pass.warn("[overlay] position = " + quoted_form(config.overlay->position) +
                  " is not a known position, using \"bottom-center\". Use one of: bottom-left, bottom-center, "
                  "bottom-right, top-left, top-center, top-right.");
    }
    if (config.agent_overlay) {
        if (!parse_agent_overlay_style(config.agent_overlay->style)) {
            pass.warn("[agent_overlay] style = " + quoted_form(config.agent_overlay->style) +
                      " is not a known style, using \"orb\". Use orb or face.");
        }
        if (!parse_agent_overlay_corner(config.agent_overlay->corner)) {
            pass.warn("[agent_overlay] corner = " + quoted_form(config.agent_overlay->corner) +
                      " is not a screen corner, using \"bottom-right\". Use one of: bottom-right, bottom-left, "
                      "top-right, top-left.");
        }
    }
    if (!parse_vad_kind(config.audio.vad)) {
        pass.warn("[audio] vad = " + quoted_form(config.audio.vad) +
                  " is not a known speech detector, using \"earshot\". Use earshot or rms.");
    }
}

void check_silence_timeout(const Pass& pass) {
    // Zero is a legal setting with wide effects, hence a warning and not an error. Other values
    // are not judged here.
    if (pass.config.general.silence_timeout_ms == 0) {
        pass.warn(
            "[general] silence_timeout_ms is 0, so auto-stop is off: dictation, command mode, [[llm_commands]] "
            "and agent turns stop only on a second press");
    }
}

namespace {

// Compares the usable terms with those that survive the keyterm limits. Applies to both Deepgram
// back ends and says nothing when there are no usable terms or when all of them fit.
void check_deepgram_vocabulary(const Pass& pass, std::size_t n) {
    const std::string& b = pass.backend();
    if ((b != "deepgram" && b != "deepgram-streaming") || n == 0) return;
    const std::string model = deepgram_model(pass.config);
    // The model decides which warning applies: one that takes keyterms may lose some of the terms,
    // any other loses the whole list, so counting the fit would be pointless there.
    if (deepgram_model_takes_keyterms(model)) {
        const std::size_t fit = deepgram_keyterms(pass.config.general.vocabulary).size();
        // With 5 usable terms of which 3 fit, the text reads "3 of 5"; when fit equals n there is
        // nothing to tell.
        if (fit < n) {
            pass.warn(fmt::format(
                "[general] vocabulary: {} of {} usable term(s) reach Deepgram. Keyterms are capped at {} bytes of "
                "query string, {} terms and {} words per request, because every term rides in the request URI: an "
                "oversized URI is rejected by the edge as a bare 400 that never mentions the vocabulary, and "
                "Deepgram's own 500-token keyterm cap is answered the same way. Terms that do not fit are skipped "
                "individually, so the ones that arrive are not necessarily the first ones. Trim the list to keep "
                "it predictable.",
                fit, n, kKeytermMaxBytes, kKeytermMaxTerms, kKeytermMaxWords));
        }
    } else {
        pass.warn(fmt::format(
            "[general] vocabulary is ignored with [deepgram] model = \"{}\": keyterm prompting is a Nova-3/Flux "
            "feature and Deepgram rejects the parameter on older models, so the {} term(s) are dropped from every "
            "request. Switch to a nova-3 model to bias transcription toward them.",
            model, n));
    }
}

void check_deepgram_paragraphs(const Pass& pass) {
    const Config& config = pass.config;
    // Needs an existing [deepgram] section with paragraphs on; the plain "deepgram" back end
    // honours the setting and stays quiet.
    if (config.deepgram && pass.backend() == "deepgram-streaming" && config.deepgram->paragraphs) {
        pass.warn(
            "[deepgram] paragraphs does nothing with backend = \"deepgram-streaming\", whose live socket returns no "
            "paragraphs. It applies with backend = \"deepgram\".");
    }
}

// Works in two stages: it sorts the back end into a Carrier, then warns about the prompt and,
// separately, about the vocabulary, so one call can add two warnings. `n` is the count of usable
// vocabulary terms and `prompt` tells whether a prompt that is not blank is set.
void check_hint_carrier(const Pass& pass, std::size_t n, bool prompt) {
    const Config& config = pass.config;
    const std::string& b = pass.backend();
    Carrier carrier = Carrier::None;
    // Filled only for the back ends whose messages name a model; it stays empty for
    // openai-compatible-realtime.
    std::string model;
    if (b == "deepgram" || b == "deepgram-streaming") {
        carrier = Carrier::Deepgram;
        model = deepgram_model(config);
    } else if (b == "openai-compatible-realtime") {
        carrier = Carrier::Realtime;
    } else if (b == "openai-realtime") {
        // Without an [openai] section the fallback makes this the WhisperRealtime case. Letter
        // case is ignored, so "GPT-Realtime-Whisper" matches too, while gpt-4o-transcribe leaves
        // the carrier at None.
        model = config.openai ? config.openai->model : std::string(kRealtimeWhisper);
        if (utf8::equals_ascii_nocase(model, kRealtimeWhisper)) carrier = Carrier::WhisperRealtime;
    }
    if (carrier == Carrier::None) return;

    const std::string dropped = "[general] prompt is ignored with backend = \"" + b + "\"";
    if (prompt) {
        constexpr std::string_view kNoPromptField =
            ": the Deepgram API has no prompt field, so the hint is dropped before the request is built and "
            "nothing reaches the model.";
        switch (carrier) {
            case Carrier::Deepgram: {
                // The verdict keeps the advice honest: vocabulary is recommended only while that
                // channel is open. If its terms do not fit, the advice is to trim them, and if the
                // model takes no keyterms, to change the model.
                const KeytermVerdict v = deepgram_keyterm_verdict(config);
                if (v.kind == KeytermVerdict::Kind::Carried) {
                    pass.warn(dropped + std::string(kNoPromptField) +
                              " Use [general] vocabulary instead, which rides to Deepgram as keyterm query params "
                              "and does bias transcription.");
                } else if (v.kind == KeytermVerdict::Kind::NoneFit) {
                    // The text points to another warning, which check_deepgram_vocabulary has
                    // surely added in the same pass: NoneFit means 0 terms fit while n is above 0,
                    // and so fit < n holds there. Keep the two conditions in step, or this
                    // sentence refers to nothing.
                    pass.warn(fmt::format(
                        "{}{} Deepgram's own hint channel is the keyterm query param, which [deepgram] model = "
                        "\"{}\" does take — but none of the {} term(s) in [general] vocabulary fit the keyterm "
                        "limits, so that channel is carrying nothing either, as the [general] vocabulary warning "
                        "alongside this one says. Trim [general] vocabulary until at least one term fits to get a "
                        "hint channel back.",
                        dropped, kNoPromptField, model, v.terms));
                } else {
                    pass.warn(dropped + std::string(kNoPromptField) +
                              " Deepgram's own hint channel is the keyterm query param, and [deepgram] model = \"" +
                              model +
                              "\" does not take that either, because keyterm is a Nova-3/Flux feature, so nothing "
                              "biases transcription on this model at all. Switch [deepgram] model to a nova-3 model "
                              "to get a hint channel back.");
                }
                break;
            }
            case Carrier::Realtime:
                pass.warn(dropped +
                          ": the realtime server's session.update carries no prompt field, so the hint never "
                          "reaches the wire. Switch to a backend that sends it (groq, openai, asr-sidecar) to use a "
                          "prompt.");
                break;
            case Carrier::WhisperRealtime:
                pass.warn(dropped + " on [openai] model = \"" + model +
                          "\": gpt-realtime-whisper takes no prompt, so the session.update omits it and the hint "
                          "never reaches the wire. Switch [openai] model to gpt-live-transcribe or "
                          "gpt-4o-transcribe to send it, or to a backend that always does (groq, openai, "
                          "asr-sidecar).");
                break;
            // Cannot be reached, as None returned above; it is listed so that the switch names
            // every enumerator.
            case Carrier::None:
                break;
        }
    }

    // From here on only vocabulary matters. The Deepgram carrier has no branch below because
    // check_deepgram_vocabulary already reports on its terms.
    if (n == 0) return;
    if (carrier == Carrier::Realtime) {
        // Deepgram is offered as a way out only if the terms would arrive there with the present
        // [deepgram] model. Since n is above 0 here, Carried means that at least one term fits.
        const bool deepgram_carries = deepgram_keyterm_verdict(config).kind == KeytermVerdict::Kind::Carried;
        pass.warn(fmt::format(
            "[general] vocabulary is ignored with backend = \"{}\": the {} term(s) are folded into the "
            "transcription prompt, and the realtime server's session.update carries no prompt field, so they "
            "reach nothing. Switch to a backend that sends the prompt (groq, openai, asr-sidecar){}.",
            b, n, deepgram_carries ? ", or to deepgram, which sends vocabulary as keyterm query params" : ""));
    } else if (carrier == Carrier::WhisperRealtime) {
        pass.warn(fmt::format(
            "[general] vocabulary is ignored with backend = \"{}\" on [openai] model = \"{}\": the {} term(s) are "
            "folded into the transcription prompt, and gpt-realtime-whisper takes no prompt, so they reach nothing. "
            "Switch [openai] model to gpt-live-transcribe or gpt-4o-transcribe, or to a backend that always sends "
            "the prompt (groq, openai, asr-sidecar).",
            b, model, n));
    }
}

// Reports hints lost because the sidecar URL is on OpenRouter. The sidecar may be in use for
// [general], for [recording] or for both, and at most one warning results.
void check_openrouter(const Pass& pass, std::size_t n, bool prompt) {
    const Config& config = pass.config;
    if (!config.asr_sidecar || !check_url(config.asr_sidecar->url)) return;
    const bool general_sidecar = names_sidecar(pass.backend());
    // The recording back end is optional at two levels, section and name, and both must be there
    // before the name is read.
    const bool recording_sidecar =
        config.recording && config.recording->backend && names_sidecar(*config.recording->backend);
    std::string subject;
    // [general] goes first and covers both uses. If only the recording uses the sidecar,
    // vocabulary alone is reported: with groq for dictation, asr for recording, 2 terms and a
    // prompt, the subject is "[general] vocabulary is", and a prompt without terms gives no
    // warning.
    if (general_sidecar) {
        if (prompt && n > 0) {
            subject = "[general] prompt and vocabulary are";
        } else if (n > 0) {
            subject = "[general] vocabulary is";
        } else if (prompt) {
            subject = "[general] prompt is";
        }
    } else if (recording_sidecar && n > 0) {
        subject = "[general] vocabulary is";
    }
    // An empty subject is the sign that no hint is set that would be lost.
    if (subject.empty()) return;
    pass.warn(subject +
              " ignored on OpenRouter ([asr-sidecar] url): none of its speech-to-text models takes a prompt or "
              "vocabulary. [replacements] still fixes words after transcription.");
}

// Warns when the language list would not be sent. The back end is judged before the model, because
// on any other back end a change of model would not help; an absent section or empty list ends the
// step.
void check_openai_languages(const Pass& pass) {
    const Config& config = pass.config;
    if (!config.openai || config.openai->languages.empty()) return;
    const std::string& b = pass.backend();
    const std::string& model = config.openai->model;
    if (b != "openai-realtime") {
        pass.warn("[openai] languages is ignored with backend = \"" + b +
                  "\": only openai-realtime with gpt-live-transcribe or gpt-transcribe sends it. Remove it, or "
                  "switch to backend = \"openai-realtime\" with model = \"gpt-live-transcribe\".");
    } else if (openai_model_takes_languages(model)) {
        // Blank codes are counted only where the list is really sent, since elsewhere all of it is
        // ignored. For example {"en", " ", ""} gives 2.
        std::size_t blank = 0;
        for (const std::string& code : config.openai->languages) blank += utf8::trim(code).empty() ? 1 : 0;
        if (blank > 0) pass.warn(fmt::format("[openai] languages has {} blank code(s), which are skipped. Remove them.", blank));
    } else {
        pass.warn("[openai] languages is ignored on [openai] model = \"" + model +
                  "\": only gpt-live-transcribe and gpt-transcribe take language hints. Remove it, or switch to "
                  "model = \"gpt-live-transcribe\".");
    }
}

}  // namespace

// Counts the terms and tests the prompt once, so that the steps agree on both. The vocabulary step
// has to run along with the carrier step, whose NoneFit text refers to its warning, and it goes
// first so that the user meets that warning before the reference to it.
void check_transcription_hints(const Pass& pass) {
    const std::size_t n = usable_vocabulary_terms(pass.config);
    const bool prompt = has_prompt(pass.config);
    check_deepgram_vocabulary(pass, n);
    check_deepgram_paragraphs(pass);
    check_hint_carrier(pass, n, prompt);
    check_openrouter(pass, n, prompt);
    check_openai_languages(pass);
}

}  // namespace validation
}  // namespace parlox::config
