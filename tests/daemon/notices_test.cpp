/*
 * Pins the exact wording of what a dictation or recording tells the user and the log: skipped
 * clips, progress labels, level summaries, a missing microphone and poor track quality. These
 * checks mostly pass plain values in and compare the text that comes out, with inputs picked so
 * that rounding shows. The history tests write real files, but under a temporary data directory
 * handed over through an environment lookup. The track quality tests use a fake notifier, and once
 * a private D-Bus session, to see what would reach the desktop.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "daemon/dictation/notices.hpp"
#include "history/history.hpp"
#include "notify/notifier.hpp"
#include "support/dbus_daemon.hpp"
#include "support/env_map.hpp"
#include "support/fake_notification_server.hpp"
#include "support/fake_notifier.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

using namespace parlox;
using namespace parlox::daemon;
using namespace std::chrono_literals;
namespace sg = silencegate;
using parlox::testing::LogCapture;

namespace {

// Fields not named here keep their defaults. Without `speech` the summary holds no speech level at
// all, which differs from a very low one.
sg::LevelSummary summary_with(float peak, std::optional<float> speech = std::nullopt, std::uint64_t ms = 1000) {
    sg::LevelSummary s;
    s.peak_dbfs = peak;
    s.speech_dbfs = speech;
    s.duration_ms = ms;
    return s;
}

// The verdict's own words come from the clip classifier (whole dB).
TEST(GateNotices, NameTheVerdictByKind) {
    struct Case {
        SessionKind kind;
        sg::ClipVerdict verdict;
        sg::LevelSummary summary;
        const char* text;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The mute hint depends on verdict and peak together. Silent clips at -77.3 dB and below get
    // it, the one at -70 dB does not, and a TooQuiet clip gets none even with a peak of -90 dB.
    // Levels are rounded, so -77.3 prints as -77, and 200 ms prints as 0.2 s. Dictation and LLM
    // commands share the "Skipped" opening, while command mode and agents name themselves.
    const std::vector<Case> cases = {
        {SessionKind::dictation(), sg::ClipVerdict::Silent, summary_with(-90.0f),
         "Skipped: the audio was silent (peak -90 dB). Is the mic muted?"},
        {SessionKind::dictation(), sg::ClipVerdict::Silent, summary_with(-77.3f),
         "Skipped: the audio was silent (peak -77 dB). Is the mic muted?"},
        {SessionKind::dictation(), sg::ClipVerdict::Silent, summary_with(-70.0f),
         "Skipped: the audio was silent (peak -70 dB)"},
        {SessionKind::dictation(), sg::ClipVerdict::TooQuiet, summary_with(-90.0f, -80.0f),
         "Skipped: the audio was too quiet (speech at -80 dB)"},
        {SessionKind::llm_command("fix"), sg::ClipVerdict::Silent, summary_with(-95.0f),
         "Skipped: the audio was silent (peak -95 dB). Is the mic muted?"},
        {SessionKind::command_mode(), sg::ClipVerdict::TooShort, summary_with(-20.0f, -25.0f, 200),
         "Command mode: the audio was too short (0.2 s)"},
        {SessionKind::agent("review"), sg::ClipVerdict::TooShort, summary_with(-20.0f, -25.0f, 200),
         "Agent 'review': the audio was too short (0.2 s), nothing was sent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(audio_gate_notice(c.kind, c.verdict, c.summary), c.text);
    }
    // A peak that is not a number gives no hint.
    const std::string unmeasured = audio_gate_notice(SessionKind::dictation(), sg::ClipVerdict::Silent, summary_with(nan));
    // Only the missing hint is checked, so how such a peak is printed stays open.
    EXPECT_EQ(unmeasured.find("muted"), std::string::npos) << unmeasured;
    EXPECT_EQ(streaming_gate_notice(sg::ClipVerdict::Silent, summary_with(-90.0f)),
              "Nothing typed: the audio was silent (peak -90 dB). Is the mic muted?");
    EXPECT_EQ(streaming_gate_notice(sg::ClipVerdict::WithoutSpeech, summary_with(-60.0f)),
              "Nothing typed: the audio was without speech (peak -60 dB)");
}

// Plain dictation returns no label at all, not an empty one, so a caller can tell that there is
// nothing to show.
TEST(ProcessingLabels, OnlyVoiceCommandsHaveOne) {
    EXPECT_EQ(processing_label(SessionKind::dictation()), std::nullopt);
    EXPECT_EQ(processing_label(SessionKind::command_mode()), "Processing command...");
    EXPECT_EQ(processing_label(SessionKind::llm_command("tidy")), "Processing 'tidy'...");
    EXPECT_EQ(processing_label(SessionKind::agent("review")), "Sending to 'review'...");
}

TEST(LogTexts, SpanAndLevels) {
    using O = std::optional<std::uint64_t>;
    // Positions are sample counts at 16000 per second: 8000 is 0.50 s and 20000 is 1.25 s. Without
    // a start nothing was heard, even if an end is given. A missing end, or one equal to the
    // start, gives a single time instead of a range.
    EXPECT_EQ(clip_span_text(O{}, O{}), "heard nothing");
    EXPECT_EQ(clip_span_text(O{}, O{16000}), "heard nothing");
    EXPECT_EQ(clip_span_text(O{8000}, O{}), "heard at 0.50 s");
    EXPECT_EQ(clip_span_text(O{8000}, O{8000}), "heard at 0.50 s");
    EXPECT_EQ(clip_span_text(O{8000}, O{20000}), "heard at 0.50 to 1.25 s");

    sg::LevelSummary s;
    // The values are chosen to make rounding visible: 1234 ms becomes 1.23 s, -20.46 becomes
    // -20.5, a share of 0.426 becomes 43%, and a clipped share of 0.00123 is 0.123%, printed as
    // 0.12%.
    s.duration_ms = 1234;
    s.speech_dbfs = -20.46f;
    s.noise_dbfs = -61.0f;
    s.snr_db = 40.54f;
    s.speech_share = 0.426f;
    s.peak_dbfs = -3.04f;
    s.clipped = 0.00123f;
    EXPECT_EQ(clip_levels_text(s),
              "1.23 s, speech -20.5 dBFS (43% of frames), background -61.0 dBFS, SNR 40.5 dB, peak -3.0 dBFS, clipped 0.12%");
    // Levels that were not measured print as "none" with the unit kept, so the line has the same
    // shape for every clip. The shares left at their defaults print as zero.
    EXPECT_EQ(clip_levels_text(summary_with(-120.0f, std::nullopt, 0)),
              "0.00 s, speech none dBFS (0% of frames), background none dBFS, SNR none dB, peak -120.0 dBFS, clipped 0.00%");
}

TEST(MicrophoneMessage, ListsTheDevicesOrSaysThereAreNone) {
    EXPECT_EQ(microphone_error_message(std::vector<audio::InputDeviceInfo>{}),
              "No microphone found: no default audio input device available.\n"
              "No audio input devices detected. Check that your microphone is connected and PipeWire/PulseAudio is "
              "running.");
    // Each device is listed by its first field with the second in brackets, even when the two are
    // equal. The third field, true for hw:1,0, leaves no trace in the text.
    EXPECT_EQ(microphone_error_message(std::vector<audio::InputDeviceInfo>{{"alsa_input.usb", "USB Mic", false}, {"hw:1,0", "hw:1,0", true}}),
              "No microphone found: no default audio input device available.\n"
              "Available input devices:\n"
              "  - alsa_input.usb (USB Mic)\n"
              "  - hw:1,0 (hw:1,0)\n"
              "Set the device in ~/.config/parlox/config.toml under [audio] device = \"...\"");
}

// Saving and reading both go through `env_`, so the developer's own history is left alone.
class SavedHistory : public ::testing::Test {
protected:
    std::vector<history::HistoryEntry> entries() { return history::read_history(history::kNoLimit, env_).value(); }

    parlox::testing::TempDir dir_;
    // Must stay below `dir_`: members are initialised in order of declaration, and this one reads
    // the directory's path.
    EnvLookup env_ = parlox::testing::env_of({{"XDG_DATA_HOME", dir_.path().string()}});
};

TEST_F(SavedHistory, AppendsWithTheLabelOnlyWhenSwitchedOn) {
    LogCapture logs("debug");
    save_history_entry(false, "not kept", "groq", "en", 1.0, env_);
    // When saving is switched off, not even the folder is created, and nothing is logged.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "parlox"));
    EXPECT_EQ(logs.count("history"), 0u);

    const auto before = std::chrono::system_clock::now();
    save_history_entry(true, "kept", history_backend_label("groq", true), "de", 2.5, env_);
    save_history_entry(true, "plain", history_backend_label("groq", false), "en", 0.5, env_);
    const auto got = entries();
    ASSERT_EQ(got.size(), 2u);
    // Entries come back newest first, so the one saved first is at index 1.
    EXPECT_EQ(got[1].text, "kept");
    EXPECT_EQ(got[1].backend, "groq+llm");
    EXPECT_EQ(got[1].language, "de");
    EXPECT_EQ(got[1].duration_secs, 2.5);
    // The second of slack lets a stored time that is coarser than the clock still pass.
    EXPECT_GE(got[1].timestamp.time, before - 1s);
    EXPECT_EQ(got[0].backend, "groq");
}

// Opening a directory for writing fails whatever the user's rights, so this also works when the
// tests run as root. The call must return normally and leave a single warning.
TEST_F(SavedHistory, AFailedAppendIsOnlyLogged) {
    std::filesystem::create_directories(dir_ / "parlox" / "history.jsonl");  // a folder in the way
    LogCapture logs("warn");
    save_history_entry(true, "lost", "groq", "en", 1.0, env_);
    EXPECT_EQ(logs.count("failed to save history entry: cannot open "), 1u) << logs.joined_messages();
}

TEST(TrackQuality, LogsEveryFindingAndShowsItOnlyWithNoticesOn) {
    using W = audio::QualityWarning;
    struct Case {
        audio::QualityFinding finding;
        const char* log_end;
        const char* notice;
    };
    // The first three notices are the log text with "Recording: " in front; SystemSilent has
    // separate wording for each, and its value appears in neither. Shares print as percentages, so
    // 0.0123 is 1.2%, and the offset of -0.034 loses its sign and becomes 3%. The level -61.6
    // rounds to -62.
    const std::vector<Case> cases = {
        {{0.0123f, W::Clipping, true}, "clipping: 1.2% of the audio hit the limit. Lower the mic gain.",
         "Recording: clipping: 1.2% of the audio hit the limit. Lower the mic gain."},
        {{-61.6f, W::TooQuiet, true}, "too quiet: speech at -62 dB. Move closer or raise the mic gain.",
         "Recording: too quiet: speech at -62 dB. Move closer or raise the mic gain."},
        {{-0.034f, W::DcOffset, true}, "DC offset of 3% on the signal", "Recording: DC offset of 3% on the signal"},
        {{0.0f, W::SystemSilent, true}, "nothing played on the system track while your mic heard speech",
         "Recording: nothing has played on the system track yet. If this is a call, check [recording] system_device."},
    };
    for (const bool notify : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.notice);
            // A fresh notifier and log capture for each round keep the counts below from including
            // earlier findings.
            parlox::testing::FakeNotifier notifier;
            LogCapture logs("warn");
            // The hook is given a plain pointer to the notifier, which is declared first and so
            // outlives it.
            const TrackQualityHook hook = make_track_quality_hook("20250101-1000", notify, &notifier);
            hook(c.finding);
            const auto lines = logs.messages();
            ASSERT_EQ(lines.size(), 1u) << logs.joined_messages();
            EXPECT_TRUE(lines[0].ends_with(std::string("recording 20250101-1000: ") + c.log_end)) << lines[0];
            // Switching notices off silences only the desktop; the log line checked above is the
            // same in both rounds.
            EXPECT_EQ(notifier.bodies(), notify ? std::vector<std::string>{c.notice} : std::vector<std::string>{});
        }
    }
}

TEST(TrackQuality, TheNoticeReachesTheDesktop) {
    using parlox::testing::DbusDaemon;
    if (!DbusDaemon::available()) GTEST_SKIP() << "dbus-daemon is not installed (package dbus)";
    DbusDaemon bus;
    parlox::testing::FakeNotificationServer server(bus.address());
    auto notifier = notify::make_session_notifier(bus.address());
    // Calls the function directly, without the hook, and through a real session notifier. The
    // level -9.6 rounds to the -10 dB in the text.
    track_quality_notice("rec-1", true, notifier.get(), {-9.6f, audio::QualityWarning::StrongEcho, true});
    const auto calls = server.wait_for_calls(1, 10s);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].summary, "parlox");
    EXPECT_EQ(calls[0].body, "Recording: strong speaker echo (-10 dB). Headphones give a cleaner mic track.");
    EXPECT_EQ(calls[0].timeout, 2000);
}

}  // namespace
