// The default tree, field by field, and the small readers of choices that
// the configuration keeps as text.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "config/choices.hpp"
#include "config/defaults.hpp"
#include "config/types.hpp"
#include "support/env_map.hpp"

namespace parlox::config {
namespace {

using Strings = std::vector<std::string>;

// The expected text is spelled out here instead of being fetched from default_llm_instruction(),
// so a changed default shows up as a failure. The pieces join to 199 bytes, the same count that
// BuiltInInstructions expects of that function.
const char* const kInstruction =
    "Fix punctuation, capitalization and obvious transcription errors in the following text. Keep the "
    "wording and the meaning unchanged. Return only the corrected text, with no explanations and no "
    "quotes.";

// Field by field, so that a reordered or mistyped default names itself.
void expect_general_defaults(const GeneralConfig& g) {
    EXPECT_EQ(g.backend, "groq");
    EXPECT_EQ(g.language, "en");
    EXPECT_EQ(g.silence_timeout_ms, 2000u);
    EXPECT_TRUE(g.notify);
    EXPECT_TRUE(g.history);
    EXPECT_FALSE(g.remove_filler_words);
    EXPECT_EQ(g.filler_words, Strings{});
    EXPECT_FALSE(g.audio_feedback);
    // Exact comparison is sound for this float because 0.5 has an exact binary form; a default
    // such as 0.1 would need the same f suffix on both sides to match.
    EXPECT_EQ(g.audio_feedback_volume, 0.5f);
    EXPECT_EQ(g.vocabulary, Strings{});
    // Unset, which is not the same as an empty prompt: an optional holding "" would fail here.
    EXPECT_EQ(g.prompt, std::nullopt);
    EXPECT_TRUE(g.tray);
    EXPECT_FALSE(g.overlay);
    EXPECT_FALSE(g.llm_post_process);
    EXPECT_EQ(g.llm_instruction, kInstruction);
}

TEST(ConfigDefaults, DefaultTreeMatchesTheSectionTables) {
    const Config c;
    expect_general_defaults(c.general);

    EXPECT_EQ(c.audio.device, "default");
    EXPECT_EQ(c.audio.vad, "earshot");

    EXPECT_EQ(c.input.key_delay_ms, 2u);
    EXPECT_EQ(c.input.modifier_wait_ms, 10000u);
    EXPECT_EQ(c.input.backend, InjectorBackend::Auto);
    EXPECT_FALSE(c.input.paste);
    EXPECT_FALSE(c.input.clipboard_fallback);
    EXPECT_FALSE(c.input.clipboard_only);
    EXPECT_EQ(c.input.terminal_classes, Strings{});

    // Every optional section is unset, both lists and the map empty.
    EXPECT_FALSE(c.deepgram || c.groq || c.openai || c.local_whisper || c.local_vosk || c.local_parakeet ||
                 c.asr_sidecar || c.openai_compatible_realtime || c.llm || c.tts || c.hotkeys || c.hooks ||
                 c.overlay || c.agent_overlay || c.recording);
    EXPECT_TRUE(c.llm_commands.empty());
    EXPECT_TRUE(c.agents.empty());
    EXPECT_TRUE(c.replacements.empty());
}

TEST(ConfigDefaults, SectionRecordsOfDefaults) {
    // Declared const without an initializer, which the language accepts only when the members get
    // their values by themselves. A new plain field without a default would therefore tend to be
    // caught at compile time here.
    const HooksConfig hooks;
    EXPECT_FALSE(hooks.media_auto_pause);
    EXPECT_EQ(hooks.on_record_start, std::nullopt);
    EXPECT_EQ(hooks.on_record_stop, std::nullopt);

    const DeepgramConfig dg;
    // The key is plain text here, so "no key" is the empty string. Sections such as
    // AsrSidecarConfig below hold an optional key, where "no key" is nullopt; the two forms are
    // not interchangeable in these checks.
    EXPECT_EQ(dg.api_key, "");
    EXPECT_EQ(dg.model, "nova-3");
    EXPECT_TRUE(dg.smart_format);
    EXPECT_FALSE(dg.numerals);
    EXPECT_FALSE(dg.paragraphs);

    const GroqConfig groq;
    EXPECT_EQ(groq.api_key, "");
    EXPECT_EQ(groq.model, "whisper-large-v3-turbo");

    const OpenAiConfig openai;
    EXPECT_EQ(openai.api_key, "");
    EXPECT_EQ(openai.model, "gpt-4o-mini-transcribe");
    EXPECT_EQ(openai.languages, Strings{});

    const LocalWhisperConfig whisper;
    // The expected path is computed, not written out, because it depends on the environment the
    // test runs in. The fixed paths are covered by LocalWhisperModelPathFollowsTheEnvironment.
    EXPECT_EQ(whisper.model_path, default_local_whisper_model_path());
    EXPECT_EQ(whisper.segmentation, "silence");
    EXPECT_EQ(whisper.phrase_silence_ms, 400u);
    EXPECT_FALSE(whisper.flash_attn);

    EXPECT_EQ(LocalVoskConfig{}.model_path, "");
    EXPECT_EQ(LocalParakeetConfig{}.model_path, "");

    const AsrSidecarConfig asr;
    EXPECT_EQ(asr.url, "http://127.0.0.1:8765/transcribe");
    EXPECT_EQ(asr.model, "microsoft/VibeVoice-ASR-HF");
    EXPECT_EQ(asr.api_key, std::nullopt);

    const OpenAiCompatibleRealtimeConfig rt;
    EXPECT_EQ(rt.url, "");
    EXPECT_EQ(rt.model, "Whisper-Tiny");
    EXPECT_EQ(rt.profile, "lemonade");
    EXPECT_EQ(rt.turn_detection, "server-vad");
    EXPECT_EQ(rt.api_key, std::nullopt);

    const LlmConfig llm = default_llm_config();
    EXPECT_EQ(llm.api_key, "");
    EXPECT_EQ(llm.model, "gpt-4o-mini");
    EXPECT_EQ(llm.api_url, "https://api.openai.com/v1/chat/completions");
    EXPECT_EQ(llm.api_url.size(), 42u);

    const TtsConfig tts;
    EXPECT_FALSE(tts.enabled);
    EXPECT_EQ(tts.backend, "groq");
    EXPECT_EQ(tts.model, std::nullopt);
    EXPECT_EQ(tts.voice, std::nullopt);
    EXPECT_EQ(tts.response_format, "wav");
    EXPECT_EQ(tts.api_key, std::nullopt);
    EXPECT_EQ(tts.url, std::nullopt);

    // The extra parentheses keep the preprocessor from splitting the braced list into several
    // macro arguments at its commas. The values are positional, so removing a member from the
    // struct stops this line from compiling.
    EXPECT_EQ(HotkeyConfig{}, (HotkeyConfig{std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                            std::nullopt, std::nullopt}));
    EXPECT_EQ(OverlayColors{}, (OverlayColors{std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                              std::nullopt, std::nullopt}));

    const OverlayConfig overlay = overlay_config_default();
    EXPECT_EQ(overlay.theme, "carbon");
    EXPECT_EQ(overlay.width, 100u);
    EXPECT_EQ(overlay.height, 40u);
    EXPECT_EQ(overlay.position, "bottom-center");
    EXPECT_EQ(overlay.colors, std::nullopt);

    const AgentOverlayConfig agent_overlay = agent_overlay_config_default();
    // Unset is a state of its own here, distinct from a stored value that turns the overlay off.
    EXPECT_EQ(agent_overlay.enabled, std::nullopt);
    EXPECT_EQ(agent_overlay.style, "orb");
    EXPECT_EQ(agent_overlay.corner, "bottom-right");

    const AgentConfig agent;
    EXPECT_EQ(agent.name, "");
    EXPECT_EQ(agent.hotkey, std::nullopt);
    EXPECT_EQ(agent.new_session_hotkey, std::nullopt);
    EXPECT_EQ(agent.harness, "claude");
    EXPECT_EQ(agent.dir, "");
    EXPECT_EQ(agent.permissions, "auto");
    EXPECT_EQ(agent.command, std::nullopt);
    EXPECT_EQ(agent.args, Strings{});
    EXPECT_EQ(agent.reply_instruction, std::nullopt);
    EXPECT_EQ(agent.feedback, "brief");

    // With no recording section in the Config, recording_config must supply a record of defaults.
    // BuiltInInstructions covers the other branch, where the section is present.
    const RecordingConfig rec = recording_config(Config{});
    // Pointers let one assertion cover ten fields without copying them. The braced list deduces a
    // single element type, so a field whose type changes from the shared optional type breaks the
    // build here.
    for (const auto* text : {&rec.backend, &rec.user_name, &rec.language, &rec.mic_language, &rec.system_language,
                             &rec.mic_device, &rec.system_device, &rec.dir, &rec.diarization_url,
                             &rec.summary_instruction}) {
        // One dereference reaches the optional itself, not the text in it, so this is valid while
        // the field is unset.
        EXPECT_EQ(*text, std::nullopt);
    }
    EXPECT_EQ(rec.max_duration_minutes, 180u);
    EXPECT_EQ(rec.audio_retention_days, 7);
    EXPECT_EQ(rec.diarization, DiarizationMode::Auto);
    EXPECT_EQ(rec.num_speakers, 0u);
    EXPECT_FALSE(rec.shared_mic);
    EXPECT_FALSE(rec.name_speakers);
    EXPECT_FALSE(rec.summary);
}

TEST(ConfigDefaults, BuiltInInstructions) {
    EXPECT_EQ(default_llm_instruction().size(), 199u);
    // The long text is pinned by its byte count, its opening and its ending. An edit that changes
    // its length has to update the 720 as well.
    EXPECT_EQ(builtin_summary_instruction().size(), 720u);
    EXPECT_TRUE(builtin_summary_instruction().starts_with("- Start with a TL;DR of one or two sentences.\n"));
    EXPECT_TRUE(builtin_summary_instruction().ends_with("with \"(?)\"."));

    RecordingConfig rec;
    EXPECT_EQ(default_summary_instruction(rec), builtin_summary_instruction());
    // Blank text counts as unset. U+3000, the ideographic space, is not ASCII whitespace, so a
    // trim that knows only ASCII would leave it behind and return it as the instruction.
    rec.summary_instruction = " \t\u3000 ";
    EXPECT_EQ(default_summary_instruction(rec), builtin_summary_instruction());
    // Text that is not blank replaces the built-in one, with the outer spaces and the newline
    // trimmed off.
    rec.summary_instruction = "  One paragraph.\n";
    EXPECT_EQ(default_summary_instruction(rec), "One paragraph.");

    Config config;
    // The optional must be filled before the next line writes through it, since -> on an empty
    // optional is undefined. The value 3 differs from the default 0, so the final check can tell
    // the stored section from a fresh record.
    config.recording = RecordingConfig{};
    config.recording->num_speakers = 3;
    EXPECT_EQ(recording_config(config).num_speakers, 3u);
}

TEST(ConfigDefaults, LocalWhisperModelPathFollowsTheEnvironment) {
    // The variables come from a map handed to the function, so the cases neither depend on the
    // process environment nor change it.
    const auto env = parlox::testing::env_of;
    EXPECT_EQ(default_local_whisper_model_path(env({{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}})),
              "/data/parlox/models/ggml-base.en.bin");
    // A trailing slash must not be doubled in the result, and HOME may be absent when
    // XDG_DATA_HOME is usable.
    EXPECT_EQ(default_local_whisper_model_path(env({{"XDG_DATA_HOME", "/data/"}})),
              "/data/parlox/models/ggml-base.en.bin");
    // A relative XDG_DATA_HOME is not a data directory.
    EXPECT_EQ(default_local_whisper_model_path(env({{"XDG_DATA_HOME", "rel"}, {"HOME", "/home/u"}})),
              "/home/u/.local/share/parlox/models/ggml-base.en.bin");
    // The byte 0xFF can't occur in UTF-8, so it comes back as U+FFFD, encoded EF BF BD. The slash
    // after the last escape also ends it; a hex digit there would be read as part of the escape.
    EXPECT_EQ(default_local_whisper_model_path(env({{"HOME", "/home/\xff"}})),
              "/home/\xEF\xBF\xBD/.local/share/parlox/models/ggml-base.en.bin");
}

TEST(ConfigDefaults, CopiesAreIndependent) {
    // The sample fills a list, a map and an optional nested in another optional, so that sharing
    // at one of these levels would show when the copy is edited.
    Config a;
    a.general.vocabulary = {"Kubernetes"};
    a.replacements = {{"zebra", "Z"}};
    a.overlay = OverlayConfig{};
    a.overlay->colors = OverlayColors{};
    a.overlay->colors->ring = "#fff";

    Config b = clone_config(a);
    // Equality is checked before the edits below, which make the two trees differ on purpose.
    EXPECT_EQ(a, b);
    b.general.vocabulary.push_back("gRPC");
    b.replacements["apple"] = "A";
    b.overlay->colors->ring = "#000";
    EXPECT_EQ(a.general.vocabulary, Strings{"Kubernetes"});
    EXPECT_EQ(a.replacements.size(), 1u);
    EXPECT_EQ(a.overlay->colors->ring, "#fff");
    // A section that was unset in the source stays unset in the copy, not filled with defaults.
    EXPECT_FALSE(b.tts.has_value());
}

// Two layers are checked on the same text: parse_vad_kind reports unknown names as nullopt, while
// vad_kind falls back to Earshot. For "webrtc" the first gives nullopt and the second Earshot.
// Case is ignored, and outer whitespace is trimmed, including the no-break space U+00A0.
TEST(ConfigChoices, SpeechDetector) {
    struct {
        const char* text;
        std::optional<VadKind> parsed;
    } cases[] = {
        {"earshot", VadKind::Earshot}, {"Earshot", VadKind::Earshot}, {" RMS ", VadKind::Rms},
        {"\u00a0rms\t", VadKind::Rms}, {"", std::nullopt},          {"webrtc", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_vad_kind(c.text), c.parsed) << c.text;
        AudioConfig audio;
        audio.vad = c.text;
        EXPECT_EQ(vad_kind(audio), c.parsed.value_or(VadKind::Earshot)) << c.text;
    }
}

// Three digits are doubled one by one, so "f80" reads as ff, 88, 00. Three or six digits give
// alpha 255, and eight take alpha from the last pair, 0x80 in "1a2b3c80". Outer spaces go first,
// then the leading # signs, so "##1a2b3c" is accepted but the space inside "# fff" is not.
TEST(ConfigChoices, OverlayColours) {
    struct {
        const char* text;
        std::optional<Rgba> colour;
    } cases[] = {
        {"#FFF", Rgba{0xff, 0xff, 0xff, 255}},
        {"f80", Rgba{0xff, 0x88, 0x00, 255}},
        {"  ##1a2b3c ", Rgba{0x1a, 0x2b, 0x3c, 255}},
        {"1a2b3c80", Rgba{0x1a, 0x2b, 0x3c, 0x80}},
        {"#12345", std::nullopt},
        {"#ggg", std::nullopt},
        {"#", std::nullopt},
        {"", std::nullopt},
        {"# fff", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_overlay_colors(c.text), c.colour) << c.text;
}

// "middle" is read as another word for "center", but only together with an edge: "center" alone
// names no position. Names must match whole, so "faces" is refused, and a corner setting has no
// centre choice.
TEST(ConfigChoices, PlacementSettings) {
    EXPECT_EQ(parse_overlay_position(" Top-Middle "), OverlayPosition::TopCenter);
    EXPECT_EQ(parse_overlay_position("bottom-middle"), OverlayPosition::BottomCenter);
    EXPECT_EQ(parse_overlay_position("BOTTOM-LEFT"), OverlayPosition::BottomLeft);
    EXPECT_EQ(parse_overlay_position("top-right"), OverlayPosition::TopRight);
    EXPECT_EQ(parse_overlay_position("center"), std::nullopt);
    EXPECT_EQ(parse_overlay_position(""), std::nullopt);
    EXPECT_EQ(parse_agent_overlay_style("ORB"), AgentOverlayStyle::Orb);
    EXPECT_EQ(parse_agent_overlay_style("face"), AgentOverlayStyle::Face);
    EXPECT_EQ(parse_agent_overlay_style("faces"), std::nullopt);
    EXPECT_EQ(parse_agent_overlay_corner("top-left"), AgentOverlayCorner::TopLeft);
    EXPECT_EQ(parse_agent_overlay_corner("bottom-center"), std::nullopt);
}

TEST(ConfigChoices, EachPlacementNameReadsBackAsItself) {
    // The casts rely on enumerators numbered from 0 without gaps. A new position or corner needs a
    // higher bound here, or it goes untested.
    for (int i = 0; i < 6; ++i) {
        const auto p = static_cast<OverlayPosition>(i);
        EXPECT_EQ(parse_overlay_position(overlay_position_name(p)), p) << overlay_position_name(p);
    }
    for (int i = 0; i < 4; ++i) {
        const auto c = static_cast<AgentOverlayCorner>(i);
        EXPECT_EQ(parse_agent_overlay_corner(agent_overlay_corner_name(c)), c) << agent_overlay_corner_name(c);
    }
    // Fixed spellings are needed besides the round trip, which also passes when a name is a mere
    // alias: "bottom-middle" would read back as BottomCenter, yet the name must be
    // "bottom-center".
    EXPECT_EQ(agent_overlay_style_name(AgentOverlayStyle::Orb), "orb");
    EXPECT_EQ(agent_overlay_style_name(AgentOverlayStyle::Face), "face");
    EXPECT_EQ(overlay_position_name(OverlayPosition::BottomCenter), "bottom-center");
}

}  // namespace
}  // namespace parlox::config
