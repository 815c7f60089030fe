// One whole meeting, from `parlox recording start` to a summarised Markdown
// transcript: parloxd records the private pulseaudio's nullA monitor (the
// mic, which also hears the loudspeaker at -10 dB, about 40 ms late, through
// a loopback from nullB; both sinks are channels of one card) and the
// default sink nullB (the meeting), removes
// the echo, sends each track to the ASR sidecar fake, tells the meeting's
// two voices apart through the diarization fake, names them (the chat fake
// quotes "this is Joss"), and has the chat fake summarise and title it;
// notices reach a fake notification server on a private bus.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "audio/wav.hpp"
#include "fixtures.hpp"
#include "llm/llm_fixture.hpp"
#include "pulse/recording_daemon_fixture.hpp"
#include "recording/record.hpp"
#include "recording/store.hpp"
#include "support/diarization_fake.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/json_text.hpp"
#include "text_lines.hpp"

namespace parlox::daemon::testing {
namespace {

namespace fs = std::filesystem;
namespace fx = silencegate::fixtures;
using parlox::testing::FakeHttpServer;
using parlox::testing::lines_of;
using parlox::testing::read_file;
using parlox::testing::write_file;
using recording::RecordingPhase;

// What the ASR fake answers, in order, for each track's stretches of speech.
const std::vector<std::string> kMarenLines = {
    "Good morning everyone, let us start the weekly planning meeting with the budget and the release.",
    "Great, then we keep the plan and meet again next Monday at ten.",
};
const std::vector<std::string> kMeetingLines = {
    "Hello everyone, this is Joss. The budget for the next quarter is ready and we stay within the plan.",
    "Thanks Joss. The design work is nearly finished and the release can go out in two weeks.",
};
constexpr std::string_view kSummary = "TL;DR: the budget is ready and the release goes out in two weeks.\n\n## Budget\n- Within the plan.";
constexpr std::string_view kTitle = "Weekly Planning Meeting";

FakeHttpServer::Reply chat_reply(const std::string& content) {
    return llm::testing::json_reply(llm::testing::one_choice(parlox::testing::json_quote(content)));
}

// The naming answer: the label whose line says "this is Joss".
FakeHttpServer::Reply naming_reply(const std::string& user_message) {
    static const std::regex line(R"(\[([SM][0-9]+)\] [^\n]*this is Joss)");
    std::smatch m;
    std::string answer = "{}";
    if (std::regex_search(user_message, m, line)) {
        answer = "{" + parlox::testing::json_quote(m[1].str()) + R"(:{"name":"Joss","evidence":"this is Joss"}})";
    }
    return chat_reply(answer);
}

// `**[HH:MM:SS] name:** text` paragraphs of the rendered transcript.
struct Paragraph {
    std::string name, text;
};
std::vector<Paragraph> transcript_paragraphs(const std::string& md) {
    std::vector<Paragraph> out;
    const std::size_t from = md.find("## Transcript");
    if (from == std::string::npos) return out;
    static const std::regex paragraph(R"(^\*\*\[\d\d:\d\d:\d\d\] ([^:*]+):\*\* (.*)$)");
    for (const std::string& l : lines_of(md.substr(from))) {
        std::smatch m;
        if (std::regex_match(l, m, paragraph)) out.push_back({m[1].str(), m[2].str()});
    }
    return out;
}

// The recording daemon's peers, with the diarization sidecar and the chat
// model beside the ASR sidecar.
class Meeting : public RecordingDaemonTest {
protected:
    // On their own clocks a busy machine stalls one sink while the other
    // plays on: the loopback then runs dry, and its latency jumps and slides
    // back over seconds, an echo path no room has.
    Meeting() { sink_clocks_ = parlox::testing::PulseServer::SinkClocks::Together; }

    void SetUp() override {
        RecordingDaemonTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(make_meeting_audio());
        serve_fakes();
    }

    // Maren's two lines on the mic, Joss's and Ines's lines in two voices on
    // the meeting's track, 2 s apart. PARLOX_MEETING_SECONDS pads both to
    // that length. The echo is not mixed in here: two players start and
    // stall apart, so a pre-mixed echo would sit a varying time off the
    // meeting's track, which no room does.
    ::testing::AssertionResult make_meeting_audio() {
        auto maren = fx::load("espeak_en_us_1");
        auto joss = fx::load("espeak_en_us_0");
        auto ines = fx::load("espeak_en_gb_f3_0");
        if (!maren || !joss || !ines) return ::testing::AssertionFailure() << fx::missing_reason();
        const std::size_t gap = fx::ms(2000);
        std::vector<std::int16_t> mic, system;
        auto put = [&](std::vector<std::int16_t>& track, const fx::Samples& line) {
            const std::size_t at = std::max(mic.size(), system.size()) + gap;
            mic.resize(at, 0);
            system.resize(at, 0);
            track.insert(track.end(), line.begin(), line.end());
        };
        put(mic, *maren);
        put(system, *joss);
        put(system, *ines);
        put(mic, *maren);
        std::size_t length = std::max(mic.size(), system.size()) + gap;
        if (const char* secs = std::getenv("PARLOX_MEETING_SECONDS")) {
            length = std::max<std::size_t>(length, fx::ms(1000 * std::strtoul(secs, nullptr, 10)));
        }
        mic.resize(length, 0);
        system.resize(length, 0);
        meeting_seconds_ = double(length) / 16000.0;
        for (const auto& [name, samples] : {std::pair{"mic.wav", &mic}, std::pair{"system.wav", &system}}) {
            auto wav = audio::encode_wav(*samples);
            if (!wav) return ::testing::AssertionFailure() << wav.error().full_text();
            write_file(home_.root() / name, std::string(wav->begin(), wav->end()));
        }
        return ::testing::AssertionSuccess();
    }

    void serve_fakes() {
        sidecar_.reply_by([this](const FakeHttpServer::Request& r) {
            std::lock_guard lock(m_);
            // Each track goes in one chunk, the mic's first.
            if (uploads_++ == 0) {
                mic_stretches_ = parlox::testing::loud_stretches(r, 700).size();
                return parlox::testing::energy_segments_reply(r, kMarenLines, 700);
            }
            return parlox::testing::energy_segments_reply(r, kMeetingLines, 700);
        });
        diarizer_.reply_by([](const FakeHttpServer::Request& r) { return parlox::testing::energy_turns_reply(r, 2, 700); });
        chat_.reply_by([this](const FakeHttpServer::Request& r) {
            const std::optional<std::string> system = parlox::testing::json_value(r.body, "/messages/0/content");
            const std::optional<std::string> user = parlox::testing::json_value(r.body, "/messages/1/content");
            if (!system || !user) return chat_reply("{}");
            std::lock_guard lock(m_);
            if (system->starts_with("You name the speakers")) {
                ++naming_requests_;
                return naming_reply(*user);
            }
            ++summary_requests_;
            return chat_reply(R"({"title":)" + parlox::testing::json_quote(kTitle) + R"(,"summary":)" +
                              parlox::testing::json_quote(kSummary) + "}");
        });
    }

    // The loudspeaker heard by the mic: what nullB plays comes back into
    // nullA along one path inside the sound server, about 40 ms late at
    // -10 dB, as in a room.
    ::testing::AssertionResult loop_speaker_into_mic() {
        const auto module =
            pulse_->load_module("module-loopback", {"source=nullB.monitor", "sink=nullA", "latency_msec=40"});
        if (!module) return ::testing::AssertionFailure() << "module-loopback did not load\n" << pulse_->log();
        // "<index>\t<sink>\t<client>\t<driver>\t<spec>": the loopback's has no client.
        const auto inputs = pulse_->run({"pactl", "list", "short", "sink-inputs"});
        std::istringstream lines(inputs.value_or(""));
        for (std::string line; std::getline(lines, line);) {
            if (line.find("module-loopback") == std::string::npos) continue;
            const std::string index = line.substr(0, line.find('\t'));
            if (!pulse_->pactl({"set-sink-input-volume", index, "0.316"})) {
                return ::testing::AssertionFailure() << "could not set the loopback's volume";
            }
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "no sink input of module-loopback in\n" << inputs.value_or("");
    }

    void start_daemon() {
        fs::create_directories(home_.root() / "config/parlox");
        write_file(home_.root() / "config/parlox/config.toml",
                   "[general]\nbackend = \"asr-sidecar\"\n[audio]\ndevice = \"nullA.monitor\"\n"
                   "[recording]\nbackend = \"asr-sidecar\"\nuser_name = \"Maren\"\ndiarization_url = \"" +
                       diarizer_.url("/diarize") +
                       "\"\nname_speakers = true\nsummary = true\n"
                       "[asr-sidecar]\nurl = \"" +
                       sidecar_.url("/transcribe") +
                       "\"\n"
                       "[llm]\napi_key = \"sk-test-meeting\"\nmodel = \"gpt-test\"\napi_url = \"" +
                       chat_.url("/v1/chat/completions") + "\"\n");
        std::vector<std::string> env;
        for (auto& e : home_.env("info")) env.push_back(e);
        env.push_back("PULSE_SERVER=" + pulse_->server());
        env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_->address());
        daemon_ = start_parloxd(env);
        ASSERT_TRUE(wait_until_serving(home_.socket(), 20s)) << log();
    }

    bool noticed_starting(const std::string& start, std::chrono::milliseconds limit = 60s) {
        return parlox::testing::eventually(
            [&] {
                for (const auto& b : notice_bodies()) {
                    if (b.starts_with(start)) return true;
                }
                return false;
            },
            limit);
    }
    // The daemon's lines about the echo removal, for a failure's message.
    std::string echo_lines() {
        std::string out;
        for (const std::string& l : lines_of(log())) {
            if (l.find("echo") != std::string::npos) out += l + "\n";
        }
        return out;
    }
    FakeHttpServer diarizer_, chat_;
    double meeting_seconds_ = 0;
    std::mutex m_;
    std::size_t uploads_ = 0, mic_stretches_ = 0, naming_requests_ = 0, summary_requests_ = 0;
};

TEST_F(Meeting, FromRecordingStartToASummarisedTranscript) {
    keep_running("nullA");
    keep_running("nullB");
    ASSERT_TRUE(loop_speaker_into_mic());
    start_daemon();
    const auto started = parlox({"recording", "start", "--with", "Joss, Ines"});
    ASSERT_EQ(started.exit_code, 0) << started.out << started.err << log();
    ASSERT_EQ(folders().size(), 1u);
    const fs::path folder = folders().front();
    const std::string id = folder.filename().string();

    // A second ahead each: a stalled player would cut a line in two. The
    // keepers hold the sinks' blocks short.
    auto mic = pulse_->play(home_.root() / "mic.wav", "nullA", 1000ms);
    auto meeting = pulse_->play(home_.root() / "system.wav", "nullB", 1000ms);
    const auto limit = std::chrono::milliseconds(static_cast<long>(meeting_seconds_ * 1000) + 20'000);
    ASSERT_TRUE(mic->wait(limit));
    ASSERT_TRUE(meeting->wait(limit));

    const auto stopped = parlox({"recording", "stop"});
    ASSERT_EQ(stopped.exit_code, 0) << stopped.out << stopped.err << log();
    const auto stopped_at = std::chrono::steady_clock::now();
    const fs::path md = folder / (id + ".md");
    ASSERT_TRUE(noticed_starting("Recording summary ready: " + md.string(), 120s))
        << ::testing::PrintToString(notice_bodies()) << log();
    const auto stop_to_summary = std::chrono::steady_clock::now() - stopped_at;
    std::cout << "meeting of " << meeting_seconds_ << " s: from stop to the summary notice "
              << std::chrono::duration_cast<std::chrono::milliseconds>(stop_to_summary).count() << " ms\n";
    std::cout << echo_lines();

    // The notices, in their order.
    const std::vector<std::string> bodies = notice_bodies();
    std::vector<std::string> wanted = {"Recording your mic and system audio", "Recording stopped. Transcribing...",
                                       "Recording transcript ready", "Recording summary ready: " + md.string()};
    std::size_t at = 0;
    for (const auto& b : bodies) {
        if (at < wanted.size() && b.starts_with(wanted[at])) ++at;
    }
    EXPECT_EQ(at, wanted.size()) << ::testing::PrintToString(bodies);
    EXPECT_NE(log().find("recording " + id + ": removed the speaker echo from the mic track"), std::string::npos)
        << log();

    // The record.
    auto meta = recording::load_meta(folder);
    ASSERT_TRUE(meta) << meta.error().full_text();
    EXPECT_EQ(meta->status, RecordingPhase::Done);
    EXPECT_EQ(meta->diarization, "sidecar:127.0.0.1:" + std::to_string(diarizer_.port()));
    std::vector<std::pair<std::string, std::string>> names;
    for (const auto& s : meta->speakers) names.emplace_back(s.name, s.source);
    EXPECT_EQ(names, (std::vector<std::pair<std::string, std::string>>{{"Maren", "self"}, {"Joss", "llm"}, {"Ines", "last"}}))
        << log();
    for (const auto& s : meta->speakers) {
        if (s.source == "llm") {
            EXPECT_EQ(s.evidence, "this is Joss");
        }
    }
    EXPECT_EQ(meta->title, std::string(kTitle));
    EXPECT_EQ(meta->title_source, recording::TitleSource::Llm);
    EXPECT_EQ(meta->summary_model, "gpt-test");
    EXPECT_FALSE(meta->summary_pending);
    ASSERT_FALSE(meta->tracks.empty());
    EXPECT_EQ(meta->tracks[0].kind, recording::TrackChannel::Mic);
    ASSERT_TRUE(meta->tracks[0].quality);
    EXPECT_TRUE(meta->tracks[0].quality->echo_path_db) << "the echo removal measured the loudspeaker's path";

    // The rendered transcript.
    const std::string text = read_file(md);
    EXPECT_NE(text.find(std::string(kTitle)), std::string::npos) << text;
    EXPECT_NE(text.find("## Summary\n\nTL;DR: the budget is ready"), std::string::npos) << text;
    EXPECT_NE(text.find("### Budget\n- Within the plan."), std::string::npos) << text;
    for (const char* name : {"Maren", "Joss", "Ines"}) EXPECT_NE(text.find(name), std::string::npos) << name;
    const auto paragraphs = transcript_paragraphs(text);
    std::vector<std::pair<std::string, std::string>> said;
    for (const auto& p : paragraphs) said.emplace_back(p.name, p.text);
    EXPECT_EQ(said, (std::vector<std::pair<std::string, std::string>>{{"Maren", kMarenLines[0]},
                                                                      {"Joss", kMeetingLines[0]},
                                                                      {"Ines", kMeetingLines[1]},
                                                                      {"Maren", kMarenLines[1]}}))
        << text;
    for (const auto& p : paragraphs) {
        if (p.name != "Maren") continue;
        for (const auto& line : kMeetingLines) EXPECT_EQ(p.text.find(line), std::string::npos) << p.text;
    }
    EXPECT_NE(text.find("audio:"), std::string::npos) << text;
    {
        std::lock_guard lock(m_);
        EXPECT_EQ(mic_stretches_, kMarenLines.size()) << "the mic's chunk held only Maren's speech\n" << echo_lines();
        EXPECT_EQ(naming_requests_, 1u);
        EXPECT_EQ(summary_requests_, 1u);
    }
    std::vector<std::string> cached;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder / ".cache", ec)) cached.push_back(e.path().filename().string());
    ASSERT_FALSE(cached.empty());
    for (const auto& name : cached) {
        EXPECT_TRUE(name.starts_with("diarization-") && name.ends_with(".json")) << name;
    }

    // The command line's readers.
    const auto list = parlox({"recording", "list"});
    EXPECT_EQ(list.exit_code, 0) << list.err;
    bool row = false;
    for (const auto& l : lines_of(list.out)) {
        row = row || (l.find(id) != std::string::npos && l.find("done") != std::string::npos &&
                      l.find(std::string(kTitle)) != std::string::npos);
    }
    EXPECT_TRUE(row) << list.out;
    const auto txt = parlox({"recording", "show", "last", "--format", "txt"});
    EXPECT_EQ(txt.exit_code, 0) << txt.err;
    EXPECT_EQ(lines_of(txt.out).size(), meta->segments.size()) << txt.out;

    // Asked again: queued, then made again.
    const auto asked = parlox({"recording", "summarize", "last"});
    EXPECT_EQ(asked.exit_code, 0) << asked.err;
    EXPECT_TRUE(asked.out.starts_with("Queued for a summary.\n")) << asked.out;
    EXPECT_EQ(lines_of(asked.out).size(), 2u) << asked.out;
    EXPECT_TRUE(parlox::testing::eventually([&] {
        const auto b = notice_bodies();
        return std::count(b.begin(), b.end(), "Recording summary ready: " + md.string()) == 2;
    })) << ::testing::PrintToString(notice_bodies());
    std::lock_guard lock(m_);
    EXPECT_EQ(summary_requests_, 2u);
}

}  // namespace
}  // namespace parlox::daemon::testing
