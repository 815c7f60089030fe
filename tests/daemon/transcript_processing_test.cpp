/*
 * Runs process_transcript for dictation, command mode, named commands, agents and recovery, and
 * checks how each treats silent audio, failures, prompt echoes, fillers, replacements and empty
 * answers. One table drives most of it: a row gives the request, the clip, the fake back end's
 * answer and a change to the context, and the loop compares the result, notices, log lines,
 * back-end calls and saved recovery files. The rows share one context, so the loop resets what a
 * row may have changed before it applies the next. A last test looks at the options that reach the
 * back end.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audio/recovery.hpp"
#include "context_fixture.hpp"
#include "daemon/dictation/transcript_processing.hpp"
#include "fixtures.hpp"
#include "support/env_map.hpp"
#include "support/fake_transcription_backend.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "transcription/retry.hpp"

using namespace parlox;
using namespace parlox::daemon;
using parlox::testing::FakeTranscriptionBackend;
using parlox::testing::LogCapture;

namespace {

using Samples = std::vector<std::int16_t>;
namespace fx = silencegate::fixtures;

// One second of the quietest sound that is not digital silence: peak -90.3 dBFS.
Samples faint_hum() {
    Samples s(16000);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = (i % 2) ? 1 : -1;
    return s;
}

// 3200 samples at 16 kHz are 0.2 s. At -20 dB the burst is far louder than the faint clip, so its
// length is what the gate objects to.
Samples short_burst() { return fx::speech_at(fx::white_noise(7, 3200, -20.0f), -20.0f); }

std::optional<Samples> speech() {
    // Gives nothing when the fixture cannot be loaded, which makes SetUp skip the test. Otherwise
    // the utterance has 8000 samples, half a second, of silence on both sides.
    auto utterance = fx::load("espeak_en_us_0");
    if (!utterance) return std::nullopt;
    const Samples pad = fx::silence(8000);
    return fx::concat({&pad, &*utterance, &pad});
}

Result<std::string> rejected_key() {
    // Two layers, which full_text() joins as "transcription request failed: HTTP 401: bad key".
    // The status in the detail is what the "Invalid API key" notice goes by.
    Error e("transcription request failed");
    e.with_cause(Error("HTTP 401: bad key").with_detail(transcription::HttpStatusError{401, "bad key"}));
    return std::unexpected(std::move(e));
}

enum class Clip { Speech, Faint, Short };

// One row of the table. The defaults describe a plain success: the speech clip, the answer "hello
// world" returned unchanged, one call to the back end, no notice and no saved file. A row
// therefore states only what differs from that, and its fields must follow the order of
// declaration, as designated initialisers require.
struct Case {
    const char* name;
    TranscriptRequest request;
    Clip clip = Clip::Speech;
    Result<std::string> answer = std::string("hello world");
    // Runs after the loop's resets and before the call, so its changes hold for this row alone.
    std::function<void(DaemonContext&, FakeTranscriptionBackend&)> setup = {};
    // What comes out.
    std::optional<std::string> text = std::string("hello world");  // none: an error
    // Compared with the start of the error's full text, so a row can leave out an ending that it
    // does not fix.
    std::string error = {};
    // The complete list in order: a row that leaves it empty asserts that no notice was shown. Log
    // lines are looser, and extra ones do no harm.
    std::vector<std::string> notices = {};
    std::vector<std::string> logs = {};  // each found in some log line
    bool transcribed = true;
    bool saves = false;  // a recovery file is left
};

class TranscriptProcessing : public daemon::testing::ContextFixture {
protected:
    void SetUp() override {
        speech_ = speech();
        // Skipping here keeps the test body from running, so speech_ has a value wherever clip()
        // reads it. It also skips the rows that would not need the fixture.
        if (!speech_) GTEST_SKIP() << fx::missing_reason();
        ctx_->backend = backend_;
        // The echo rows answer with this sentence plus a full stop, 56 characters against 55, so
        // the echo must be recognised without an exact match.
        ctx_->config.general.prompt = "Kubernetes and Grafana dashboards for the platform team";
        ctx_->config.general.backend = "groq";
    }

    const Samples& clip(Clip c) {
        // Built on the first call and kept for the whole run, so the returned reference stays
        // valid. The speech clip belongs to the fixture and lives as long as the test.
        static const Samples faint = faint_hum();
        static const Samples burst = short_burst();
        switch (c) {
            case Clip::Faint: return faint;
            case Clip::Short: return burst;
            case Clip::Speech: break;
        }
        return *speech_;
    }

    Result<std::string> process(const Samples& samples, const TranscriptRequest& request) {
        return run(process_transcript(samples, ctx_, "en", request, env_));
    }

    std::vector<std::filesystem::path> recovery_files() {
        // A folder that cannot be listed counts as empty, which covers rows where nothing was
        // saved and the row that puts a file in the folder's place.
        return audio::list_recovery_files(audio::recovery_dir(env_)).value_or(std::vector<std::filesystem::path>{});
    }

    std::optional<Samples> speech_;
    std::shared_ptr<FakeTranscriptionBackend> backend_ = std::make_shared<FakeTranscriptionBackend>();
    // Declared before env_, whose initialiser takes its path from it.
    parlox::testing::TempDir cache_;
    EnvLookup env_ = parlox::testing::env_of({{"XDG_CACHE_HOME", cache_.path().string()}});
};

// Shared by the rows that need the dictation overlay and no other change. Agents have their own
// flag, agent_overlay_on_screen.
void overlay_on(DaemonContext& c, FakeTranscriptionBackend&) { c.overlay_enabled = true; }

TEST_F(TranscriptProcessing, EveryCallerAndExit) {
    // The faint clip peaks at 1 of 32768, which is -90.3 dBFS and is printed as -90. The log lines
    // use this text as it is; the notices add the question about the mic.
    const std::string faint = "silent (peak -90 dB)";
    const std::string muted = faint + ". Is the mic muted?";
    // The overlay hides the gate notice of a dictation and of a named command, but not that of
    // command mode, and recovery has no gate at all. Skipped clips are not sent, hence transcribed
    // = false. Failure notices and the "could not understand" notices appear under an overlay too.
    // Only dictation saves its clip on failure here; command mode returns the bare error. Fillers
    // are removed for dictation but kept for named commands and agents, and replacements apply to
    // agents but not to command mode.
    const std::vector<Case> cases = {
        // The gate.
        {.name = "a dictation's faint clip is skipped with a notice",
         .request = TranscriptRequest::batch_dictation(),
         .clip = Clip::Faint,
         .text = "",
         .notices = {"Skipped: the audio was " + muted},
         .logs = {"skipping transcription: recording was " + faint + " (16000 samples)", "dictation audio: 1.00 s"},
         .transcribed = false},
        {.name = "under the overlay a dictation's gate notice is hidden",
         .request = TranscriptRequest::batch_dictation(),
         .clip = Clip::Faint,
         .setup = overlay_on,
         .text = "",
         .transcribed = false},
        {.name = "command mode shows its gate notice even under the overlay",
         .request = TranscriptRequest::command_mode(),
         .clip = Clip::Faint,
         .setup = overlay_on,
         .text = "",
         .notices = {"Command mode: the audio was " + muted},
         .logs = {"command mode: skipping (recording was " + faint + ", 16000 samples)", "audio gate: 1.00 s"},
         .transcribed = false},
        {.name = "a named command under the overlay is only logged",
         .request = TranscriptRequest::llm_command("fix"),
         .clip = Clip::Faint,
         .setup = overlay_on,
         .text = "",
         .logs = {"llm-command 'fix': skipping (recording was " + faint + ", 16000 samples)"},
         .transcribed = false},
        {.name = "an agent's clip that is too short",
         .request = TranscriptRequest::agent("review"),
         .clip = Clip::Short,
         .text = "",
         .notices = {"Agent 'review': the audio was too short (0.2 s), nothing was sent"},
         .logs = {"agent 'review': skipping (recording was too short (0.2 s), 3200 samples)"},
         .transcribed = false},
        {.name = "recovery does not gate a faint clip", .request = TranscriptRequest::recovery(), .clip = Clip::Faint},
        // Processing notices.
        {.name = "a named command says it is processing",
         .request = TranscriptRequest::llm_command("fix"),
         .notices = {"Processing 'fix'..."}},
        {.name = "an agent's processing line stays away while its overlay shows",
         .request = TranscriptRequest::agent("review"),
         .setup = [](DaemonContext& c, FakeTranscriptionBackend&) { c.agent_overlay_on_screen = true; }},
        // Failures.
        {.name = "a failed dictation keeps its audio and says so, under the overlay too",
         .request = TranscriptRequest::batch_dictation(),
         .answer = rejected_key(),
         .setup = overlay_on,
         .text = std::nullopt,
         .error = "transcription request failed: HTTP 401: bad key",
         .notices = {"Transcription failed: Invalid API key. Check your config at ~/.config/parlox/config.toml\n"
                     "Audio saved to <recovery>\nRetry with: parlox transcribe-recovery"},
         .logs = {"transcription failed: Invalid API key.",
                  "audio saved for recovery: <recovery> — retry with: parlox transcribe-recovery"},
         .saves = true},
        {.name = "a failed save is only a warning",
         .request = TranscriptRequest::batch_dictation(),
         .answer = rejected_key(),
         .setup = [this](DaemonContext&, FakeTranscriptionBackend&) {
             // With a plain file named parlox in the cache folder, the recovery folder cannot be
             // created below it. The caller still gets the transcription error, not the one from
             // saving. The next row's remove_all clears the file away.
             parlox::testing::write_file(cache_ / "parlox", "a file where the folder goes");
         },
         .text = std::nullopt,
         .error = "transcription request failed: HTTP 401: bad key",
         .logs = {"failed to save recovery audio: "}},
        {.name = "without save the error comes back unchanged and alone",
         .request = TranscriptRequest::command_mode(),
         .answer = rejected_key(),
         .setup = overlay_on,
         .text = std::nullopt,
         .error = "transcription request failed: HTTP 401: bad key"},
        // Prompt echo.
        {.name = "an echo of the prompt is dropped",
         .request = TranscriptRequest::batch_dictation(),
         .answer = std::string("Kubernetes and Grafana dashboards for the platform team."),
         .text = "",
         .notices = {"Skipped: response looked like a prompt echo (no speech detected)"},
         .logs = {"discarding likely prompt-echo response (56 chars) — see "}},
        {.name = "an echo is kept when the prompt does not reach the back end",
         .request = TranscriptRequest::batch_dictation(),
         .answer = std::string("Kubernetes and Grafana dashboards for the platform team."),
         .setup = [](DaemonContext&, FakeTranscriptionBackend& b) { b.set_supports_prompt(false); },
         .text = "Kubernetes and Grafana dashboards for the platform team."},
        // Fillers and replacements.
        {.name = "fillers go when switched on",
         .request = TranscriptRequest::batch_dictation(),
         .answer = std::string("um hello\nuh world"),
         .setup = [](DaemonContext& c, FakeTranscriptionBackend&) { c.config.general.remove_filler_words = true; },
         .text = "hello world",
         .logs = {"filler removal: 17 chars -> 11 chars"}},
        {.name = "Deepgram paragraphs are cleaned line by line",
         .request = TranscriptRequest::batch_dictation(),
         .answer = std::string("um hello\nuh world"),
         .setup = [](DaemonContext& c, FakeTranscriptionBackend&) {
             c.config.general.remove_filler_words = true;
             c.config.general.backend = "deepgram";
             // The section is optional and the loop resets it, so it has to be created before
             // paragraphs can be set on it.
             c.config.deepgram = config::DeepgramConfig{};
             // With paragraphs on, the line break in "um hello\nuh world" survives the filler
             // removal and gives "hello\nworld". In the row above, the same answer is cleaned as
             // one text and comes out as "hello world", 17 characters down to 11.
             c.config.deepgram->paragraphs = true;
         },
         .text = "hello\nworld"},
        {.name = "a named command keeps its fillers",
         .request = TranscriptRequest::llm_command("fix"),
         .answer = std::string("um hello"),
         .setup = [](DaemonContext& c, FakeTranscriptionBackend&) {
             c.config.general.remove_filler_words = true;
             // Keeps the "Processing 'fix'..." notice away, so the row can expect no notices.
             c.overlay_enabled = true;
         },
         .text = "um hello"},
        {.name = "an invalid custom filler fails only with removal on",
         .request = TranscriptRequest::batch_dictation(),
         .setup = [](DaemonContext& c, FakeTranscriptionBackend&) {
             // The byte 0xFF cannot occur in UTF-8, so the word is rejected. The row still counts
             // one call to the back end and no saved clip: the error comes with the transcription
             // already made, and it is not treated as a failed transcription.
             c.config.general.filler_words = {"bad\xFF"};
             c.config.general.remove_filler_words = true;
         },
         .text = std::nullopt,
         .error = "invalid custom filler word in configuration: 'bad\xFF': "},
        {.name = "an invalid custom filler is not read with removal off",
         .request = TranscriptRequest::batch_dictation(),
         .setup = [](DaemonContext& c, FakeTranscriptionBackend&) { c.config.general.filler_words = {"bad\xFF"}; }},
        {.name = "replacements apply for an agent",
         .request = TranscriptRequest::agent("review"),
         .answer = std::string("open the cube cuddle config"),
         .setup = [](DaemonContext& c, FakeTranscriptionBackend&) {
             // The answer "open the cube cuddle config" becomes "open the kubectl config"; the
             // same pair is set up for command mode below, where the text must stay as it was.
             c.config.replacements = {{"cube cuddle", "kubectl"}};
             c.agent_overlay_on_screen = true;
         },
         .text = "open the kubectl config"},
        {.name = "command mode leaves replacements alone",
         .request = TranscriptRequest::command_mode(),
         .answer = std::string("open the cube cuddle config"),
         .setup = [](DaemonContext& c, FakeTranscriptionBackend&) {
             c.config.replacements = {{"cube cuddle", "kubectl"}};
             c.overlay_enabled = true;
         },
         .text = "open the cube cuddle config"},
        // Nothing left.
        {.name = "an empty dictation is logged, not shown",
         .request = TranscriptRequest::batch_dictation(),
         .answer = std::string(),
         .text = "",
         .logs = {"transcription returned empty text — nothing to type"}},
        {.name = "empty command mode",
         .request = TranscriptRequest::command_mode(),
         .answer = std::string(),
         .setup = overlay_on,
         .text = "",
         .notices = {"Could not understand instruction — try again"}},
        {.name = "empty named command",
         .request = TranscriptRequest::llm_command("fix"),
         .answer = std::string(),
         .setup = overlay_on,
         .text = "",
         .notices = {"Could not understand speech — try again"}},
        {.name = "empty agent turn",
         .request = TranscriptRequest::agent("review"),
         .answer = std::string(),
         .setup = [](DaemonContext& c, FakeTranscriptionBackend&) { c.agent_overlay_on_screen = true; },
         .text = "",
         .notices = {"Could not understand the instruction, nothing was sent. Try again."}},
        {.name = "an agent turn keeps its fillers",
         .request = TranscriptRequest::agent("review"),
         .answer = std::string("um"),
         .setup = [](DaemonContext& c, FakeTranscriptionBackend&) {
             // Keeps the agent's processing line off the screen, so that the filler switch is the
             // one thing this row tests.
             c.agent_overlay_on_screen = true;
             c.config.general.remove_filler_words = true;
         },
         .text = "um"},
        {.name = "white space is not empty",
         .request = TranscriptRequest::command_mode(),
         .answer = std::string("  "),
         .setup = overlay_on,
         .text = "  "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes what the setup functions of earlier rows changed, back to the values from SetUp.
        // A new row that changes another setting needs a reset here as well, or the change leaks
        // into the rows after it.
        ctx_->overlay_enabled = false;
        ctx_->agent_overlay_on_screen = false;
        ctx_->config.general.remove_filler_words = false;
        ctx_->config.general.filler_words.clear();
        ctx_->config.general.backend = "groq";
        ctx_->config.deepgram.reset();
        ctx_->config.replacements.clear();
        // Removes clips saved by earlier rows, so that the count of recovery files below belongs
        // to this row.
        std::filesystem::remove_all(cache_.path() / "parlox");
        // A new fake brings back its default prompt support and starts with no recorded calls.
        // Both pointers have to change: the context's is the one used, backend_ is the one the
        // checks read.
        backend_ = std::make_shared<FakeTranscriptionBackend>(c.answer);
        ctx_->backend = backend_;
        if (c.setup) c.setup(*ctx_, *backend_);
        // Notices pile up over the rows, so the count is taken here and the comparison below
        // starts from it.
        const std::size_t notices_before = notices_->bodies().size();

        LogCapture logs("debug");
        const Samples& samples = clip(c.clip);
        Result<std::string> got = process(samples, c.request);

        // A row without a text expects an error, and the comparison is with the start of its full
        // text.
        if (c.text) {
            ASSERT_TRUE(got) << got.error().full_text();
            EXPECT_EQ(*got, *c.text);
        } else {
            ASSERT_FALSE(got) << *got;
            EXPECT_TRUE(got.error().full_text().starts_with(c.error)) << got.error().full_text();
        }
        const auto saved = recovery_files();
        const std::string recovery = saved.empty() ? "<none>" : saved.front().string();
        auto with_path = [&](std::string text) {
            if (auto at = text.find("<recovery>"); at != std::string::npos) text.replace(at, 10, recovery);
            return text;
        };
        std::vector<std::string> want_notices;
        for (const auto& n : c.notices) want_notices.push_back(with_path(n));
        const auto bodies = notices_->bodies();
        EXPECT_EQ(std::vector<std::string>(bodies.begin() + static_cast<std::ptrdiff_t>(notices_before), bodies.end()),
                  want_notices);
        for (const auto& line : c.logs) {
            EXPECT_GE(logs.count(with_path(line)), 1u) << with_path(line) << "\n" << logs.joined_messages();
        }
        // Exactly one call even when the answer was an error: a rejected key is not tried again
        // through the back end, and a gated clip is not sent.
        EXPECT_EQ(backend_->calls().size(), c.transcribed ? 1u : 0u);
        if (!saved.empty()) {
            // The saved clip is the one that was sent.
            auto back = audio::read_recovery_audio(saved.front());
            ASSERT_TRUE(back) << back.error().full_text();
            EXPECT_EQ(*back, samples);
        }
        EXPECT_EQ(saved.size(), c.saves ? 1u : 0u);
    }
}

TEST_F(TranscriptProcessing, TheBackEndGetsTheClipAndTheSessionOptions) {
    // The words are expected twice in the options: as a list, and joined with commas behind the
    // prompt after a full stop.
    ctx_->config.general.vocabulary = {"Grafana", "Kubernetes"};
    ctx_->config.audio.vad = "rms";
    // The two calls share one configuration, so any difference between their options comes from
    // the request. calls[0] belongs to the named command and calls[1] to command mode.
    ASSERT_TRUE(process(*speech_, TranscriptRequest::llm_command("fix")));
    ASSERT_TRUE(process(*speech_, TranscriptRequest::command_mode()));
    const auto calls = backend_->calls();
    ASSERT_EQ(calls.size(), 2u);
    // The whole clip was sent, including the half second of silence at each end.
    EXPECT_EQ(backend_->clips()[0], *speech_);

    const transcription::TranscribeOptions with_prompt = calls[0].options;
    EXPECT_EQ(with_prompt, session_transcribe_options(ctx_->config, "en"));
    EXPECT_EQ(with_prompt.language, "en");
    EXPECT_EQ(with_prompt.prompt, "Kubernetes and Grafana dashboards for the platform team. Grafana, Kubernetes");
    EXPECT_EQ(with_prompt.vocabulary, (std::vector<std::string>{"Grafana", "Kubernetes"}));
    EXPECT_EQ(with_prompt.vad, config::VadKind::Rms);
    EXPECT_FALSE(with_prompt.diarize);
    EXPECT_TRUE(with_prompt.soft_voices);
    EXPECT_FALSE(with_prompt.model.empty());

    // Made from the first call's options by taking out the prompt and the vocabulary, so the
    // comparison fails if command mode differs in any other option.
    transcription::TranscribeOptions without = with_prompt;
    without.prompt.reset();
    without.vocabulary.clear();
    EXPECT_EQ(calls[1].options, without);
}

}  // namespace
