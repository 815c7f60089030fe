// A streaming dictation with the real Deepgram back end on the wss fake:
// the session pipeline feeds it the audio, and the final texts it sends are
// typed through XTEST into the X test client on a private X server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "audio/capture.hpp"
#include "daemon/context.hpp"
#include "daemon/dictation/batch_finish.hpp"
#include "daemon/dictation/pipeline.hpp"
#include "daemon/injection/fakes.hpp"
#include "daemon/injection/injection_front.hpp"
#include "desktop.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timer.hpp"
#include "support/fake_audio_host.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_notifier.hpp"
#include "support/fake_window_tracker.hpp"
#include "support/fake_ws_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/xvfb.hpp"
#include "transcription/deepgram/rest.hpp"
#include "transcription/deepgram/streaming.hpp"

using namespace parlox;
using namespace parlox::daemon;
using namespace std::chrono_literals;
using parlox::testing::FakeWsServer;
using parlox::testing::WsAction;

namespace {

// A square wave with a period of 40 samples: k from 0 to 19 gives 8000, 20 to 39 gives -8000, and
// 40 starts over. The 1600 samples used per chunk are 40 whole periods, so chunks sent in a row
// join without a break.
transcription::AudioChunk loud_chunk(std::size_t samples) {
    transcription::AudioChunk chunk(samples);
    for (std::size_t k = 0; k < chunk.size(); ++k) chunk[k] = static_cast<std::int16_t>((k % 40) < 20 ? 8000 : -8000);
    return chunk;
}

config::Config xtest_config() {
    config::Config c;
    c.input.backend = config::InjectorBackend::Xtest;
    return c;
}

// The transcript is pasted into the JSON as it is, so it must not contain quotes or backslashes.
std::string final_result(const std::string& transcript) {
    return R"({"type":"Results","is_final":true,"channel":{"alternatives":[{"transcript":")" + transcript + R"("}]}})";
}

class DeepgramDictation : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* program : {"Xvfb", "setxkbmap"})
            if (!parlox::testing::have_program(program)) GTEST_SKIP() << program << " is not installed (scripts/install-deps)";
        // Before any thread: the history goes to a private folder, and the
        // WebSocket trusts only the test CA.
        ::setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
        ::setenv("SSL_CERT_FILE", ca_.ca_file().c_str(), 1);
        xvfb_ = std::make_unique<parlox::testing::Xvfb>();
        env_ = {{"DISPLAY", xvfb_->display()}};
        // XTEST sends key codes and the server's layout turns them into characters, so the layout
        // is fixed before anything is typed.
        parlox::testing::run_tool({"setxkbmap", "-layout", "us"}, env_);

        ctx_->notifier = std::make_unique<parlox::testing::FakeNotifier>();
        ctx_->play_tone = [](FeedbackTone, float) {};
        injection::InjectionFrontOptions front;
        front.openers = injection::system_injector_openers(parlox::testing::desktop_host(env_));
        front.probe = std::make_shared<injection::testing::FakeProbe>(std::vector<bool>{false});
        ctx_->injection = std::make_shared<injection::InjectionFront>(std::move(front));
        ctx_->injection->init_virtual_keyboard(2ms, config::InjectorBackend::Xtest);
        // The pipeline is started directly, without the toggle that would begin a recording, so
        // the state is put in place by hand. The stop flag stored here is the same one that
        // settings() passes on as session_stop. The lock is released when SetUp returns.
        auto locked = state_->try_lock();
        ASSERT_TRUE(locked);
        (**locked).state = ActivityState::Recording;
        (**locked).stream_stop = stop_;
    }

    // The client hands over whole lines: a line end typed after the session.
    std::string typed_line(parlox::testing::XTestClient& client, std::size_t size) {
        const injection::InjectionSettings typing{.key_delay = 2ms, .modifier_wait = 10s,
                                                  .backend = config::InjectorBackend::Xtest};
        EXPECT_TRUE(ctx_->injection->inject_text("\n", typing, {}));
        // Reads one character more than expected, for the line end. "Hello world how are you" has
        // 23 characters, so 24 are asked for and the last is removed before the comparison.
        std::string line = client.read(size + 1);
        if (line.ends_with('\n')) line.pop_back();
        return line;
    }

    PipelineSettings settings(std::shared_ptr<const transcription::TranscriptionBackend> backend,
                              runtime::Receiver<transcription::AudioChunk> audio) {
        // Language, model, backend and key delay are given here directly, while the context, the
        // state and the stop flag are those of the fixture, shared with what SetUp prepared.
        PipelineSettings s;
        s.audio = std::move(audio);
        s.options.language = "en";
        s.options.model = "nova-3";
        s.session_stop = stop_;
        s.backend = std::move(backend);
        s.window_tracker = std::make_shared<parlox::testing::FakeWindowTracker>();
        s.ctx = ctx_;
        s.state = state_;
        s.session_language = "en";
        s.history_label = "deepgram-streaming";
        s.key_delay = 2ms;
        s.injector = config::InjectorBackend::Xtest;
        return s;
    }

    parlox::testing::TempDir data_;
    parlox::testing::TestCa ca_;
    std::unique_ptr<parlox::testing::Xvfb> xvfb_;
    std::map<std::string, std::string> env_;
    runtime::Runtime rt_{{.blocking_threads = 4}};
    // Built from the runtime's executor and pool, so it has to be declared after the runtime. It
    // is then also destroyed first.
    SharedContext ctx_ = std::make_shared<DaemonContext>(xtest_config(), std::nullopt, std::nullopt, 1,
                                                         rt_.executor(), rt_.blocking());
    SharedState state_ = make_shared_state();
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(DeepgramDictation, FinalResultsAreTypedWithOneSpaceBetweenThem) {
    // The client is up before the dictation starts, so that a window is there to receive the keys.
    parlox::testing::XTestClient client(xvfb_->display());
    // The fake holds its answers until the client's CloseStream message, then sends two finals and
    // closes. The second has a space at both ends: "Hello world" and " how are you " must come out
    // as "Hello world how are you", with no doubled or trailing space.
    FakeWsServer server({.tls = &ca_,
                         .rules = {{"CloseStream", 1,
                                    {WsAction::send(final_result("Hello world")), WsAction::send(final_result(" how are you ")),
                                     WsAction::close()}}}});
    transcription::HttpBackendDeps deps;
    deps.pool = &rt_.blocking();
    // Reports every variable as unset, so settings in the environment of the machine cannot change
    // the backend.
    deps.env = [](const std::string&) { return std::optional<std::string>(); };
    auto backend = std::make_shared<transcription::DeepgramStreamingBackend>(
        "k", transcription::DeepgramSwitches{}, deps, "127.0.0.1:" + std::to_string(server.port()));

    // The capture's chunks, then its end, as the toggle that stops does.
    auto [capture, audio] = runtime::make_channel<transcription::AudioChunk>(256);
    // Nothing reads the channel yet. Five chunks fit well within its capacity of 256, so try_send
    // has no reason to report it full.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(capture.try_send(loud_chunk(1600)), runtime::TrySend::Sent);
    // Dropping the only sender closes the channel, and that is how the pipeline learns that the
    // audio is over. The test itself leaves the stop flag at false.
    capture = {};
    parlox::testing::LogCapture logs;
    auto outcome = rt_.block_on(dictation_pipeline(settings(backend, std::move(audio))));
    ASSERT_TRUE(outcome) << outcome.error().message();
    const std::string expected = "Hello world how are you";
    EXPECT_EQ(outcome->text, expected);
    EXPECT_EQ(typed_line(client, expected.size()), expected) << logs.joined_messages();

    const auto sessions = server.sessions();
    ASSERT_EQ(sessions.size(), 1u);
    std::size_t binary = 0;
    // Audio travels in binary frames and control messages such as CloseStream in text frames.
    // Counting the binary ones shows that each of the five chunks arrived as a frame of its own.
    for (const auto& f : sessions[0].frames) binary += f.kind == parlox::testing::WsFrame::Kind::Binary ? 1 : 0;
    EXPECT_EQ(binary, 5u);
}

TEST_F(DeepgramDictation, ABatchDictationIsTypedFromOneUpload) {
    parlox::testing::XTestClient client(xvfb_->display());
    parlox::testing::FakeHttpServer server(ca_.server());
    // The transcript has a space at both ends, which must be gone from the typed text.
    server.reply_with({.body = R"({"results":{"channels":[{"alternatives":[{"transcript":" Hello world how are you "}]}]}})"});
    transcription::HttpBackendDeps deps;
    deps.pool = &rt_.blocking();
    deps.env = [](const std::string&) { return std::optional<std::string>(); };
    // The upload client is given the test CA here, unlike the WebSocket, which finds it through
    // the environment variable set in SetUp.
    deps.ca_file = ca_.ca_file();
    // The batch path takes no backend argument, so it has to be in the context before
    // finish_batch_dictation runs.
    ctx_->backend = std::make_shared<transcription::DeepgramBackend>("k", transcription::DeepgramSwitches{}, deps,
                                                                     "127.0.0.1:" + std::to_string(server.port()));

    parlox::testing::FakeAudio audio;
    audio.add_source({.name = "mic"});
    auto started = rt_.block_on(audio::start_capture(rt_.blocking(), "mic", std::nullopt, audio.devices()));
    ASSERT_TRUE(started) << started.error().full_text();
    const auto clip = loud_chunk(16000);
    // Pushes the clip in ten blocks of 1600, starting at 0 and ending with the one at 14400. The
    // clip's length must be a multiple of 1600, or the last slice would run past its end.
    for (std::size_t at = 0; at < clip.size(); at += 1600) {
        audio.push("mic", std::vector<std::int16_t>(clip.begin() + at, clip.begin() + at + 1600));
    }
    parlox::testing::LogCapture logs;
    // Hands the running capture over by move, so it must not be used here afterwards.
    auto outcome = rt_.block_on(finish_batch_dictation(std::move(*started), std::nullopt, "en", ctx_));
    ASSERT_TRUE(outcome) << outcome.error().full_text() << logs.joined_messages();
    const std::string expected = "Hello world how are you";
    EXPECT_EQ(typed_line(client, expected.size()), expected) << logs.joined_messages();

    const auto requests = server.requests();
    // The ten blocks must leave as a single WAV upload, not as one request per block.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/v1/listen");
    EXPECT_EQ(requests[0].header("Content-Type"), "audio/wav");
    EXPECT_EQ(requests[0].header("Authorization"), "Token k");
}

}  // namespace
