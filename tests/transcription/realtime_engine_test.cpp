/*
 * Checks realtime transcription over WebSocket against a local fake server that answers by rule.
 * Most tests build a session configuration, feed audio chunks through a channel, run one session
 * to its end and then compare the error, the text pieces, the elapsed time or the frames the
 * server recorded. A session sends its settings, then an append for each chunk, and commits once
 * the audio channel closes; what ends the wait after that depends on the profile, the timeouts and
 * the server. The last tests cover two back ends that build such configurations from keys,
 * languages, models and URLs.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "audio/wav.hpp"
#include "daemon/dictation/friendly_error.hpp"
#include "runtime/runtime.hpp"
#include "support/env_map.hpp"
#include "support/fake_ws_server.hpp"
#include "support/raw_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/test_ca.hpp"
#include "transcription/openai_compatible_realtime.hpp"
#include "transcription/openai_realtime.hpp"
#include "transcription/openai_realtime_protocol/messages.hpp"
#include "transcription/realtime_fixture.hpp"
#include "transcription/retry.hpp"

using namespace parlox;
using namespace parlox::transcription;
using namespace std::chrono_literals;
using parlox::testing::env_of;
using parlox::testing::EnvMap;
using parlox::testing::FakeWsServer;
using parlox::testing::TestCa;
using parlox::testing::WsAction;
using parlox::testing::WsRule;
using parlox::transcription::testing::completed_event;
using parlox::transcription::testing::delta_event;

namespace {

constexpr const char* kCommit = "input_audio_buffer.commit";
constexpr const char* kAppend = "input_audio_buffer.append";

// Short limits let the timeout cases end quickly. The time bounds in HowTheWaitAfterTheCommitEnds
// follow from these values, and grace must stay well below completion for them to tell the two
// apart.
RealtimeTimings quick() {
    RealtimeTimings t;
    t.completion = 2000ms;
    t.grace = 700ms;
    t.socket.connect = 2s;
    return t;
}

RealtimeSessionConfig config_for(const FakeWsServer& server, RealtimeProfile profile = RealtimeProfile::OpenAi) {
    RealtimeSessionConfig c;
    c.url = server.url("/v1/realtime?intent=transcription");
    c.endpoint = realtime_endpoint_label(c.url);
    c.profile = profile;
    return c;
}

TranscribeOptions realtime_options(std::string model = "gpt-4o-transcribe") {
    TranscribeOptions o;
    o.language = "auto";
    o.model = std::move(model);
    return o;
}

struct SessionRun {
    Status status;
    std::vector<std::string> pieces;
    std::chrono::milliseconds took{};
};

// One session fed `chunks`; the audio stays open (a capture still running)
// when `keep_open`, until the session ends.
SessionRun run_session(RealtimeSessionConfig config, std::vector<AudioChunk> chunks, TranscribeOptions o = realtime_options(),
                RealtimeTimings timings = quick(), bool keep_open = false) {
    runtime::Runtime rt;
    // Neither channel is drained while it fills: chunks go in before the session starts, and text
    // is read after it ends. Each holds 256 items, so a case has to stay within that.
    auto [audio_tx, audio_rx] = runtime::make_channel<AudioChunk>(256);
    auto [text_tx, text_rx] = runtime::make_channel<std::string>(256);
    for (auto& c : chunks) audio_tx.try_send(std::move(c));
    // Dropping the only sender closes the audio, which makes the session commit and wait for the
    // final text. With keep_open the sender lives until this function returns, so no commit is
    // due.
    if (!keep_open) audio_tx = {};
    SessionRun run;
    const auto start = std::chrono::steady_clock::now();
    run.status = rt.block_on(run_realtime_session(std::move(config), std::move(audio_rx), std::move(text_tx), o, timings));
    run.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    while (auto p = text_rx.try_recv()) run.pieces.push_back(*p);
    return run;
}

std::string error_of(const SessionRun& r) { return r.status ? "(success)" : r.status.error().message(); }

TEST(RealtimeEngine, UpgradeFieldsInOrder) {
    struct Case {
        const char* name;
        std::optional<std::string> key;
        std::optional<std::string> host;
        std::vector<std::string> tail;  // after Key, Version, Connection, Upgrade
    };
    const std::string derived = "Host: 127.0.0.1:{port}";
    const std::vector<Case> cases = {
        {"key and derived host", "sk-1", std::nullopt, {"Authorization: Bearer sk-1", derived}},
        {"no key, given host", std::nullopt, "api.example.test", {"Host: api.example.test"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server closes at the first commit, so the session ends fast and fails; only the
        // upgrade request matters here.
        FakeWsServer server({.rules = {{kCommit, 1, {WsAction::close()}}}});
        auto config = config_for(server);
        config.api_key = c.key;
        config.host = c.host;
        const SessionRun r = run_session(config, {});
        EXPECT_FALSE(r.status);  // closed before any completion
        const auto s = server.sessions();
        ASSERT_EQ(s.size(), 1u);
        // Four fixed fields come first. The key is random for each connection, so only its name is
        // compared, while the rest must match in order and spelling.
        ASSERT_EQ(s[0].header_lines.size(), 4 + c.tail.size());
        EXPECT_TRUE(s[0].header_lines[0].starts_with("Sec-WebSocket-Key: "));
        EXPECT_EQ(std::vector<std::string>(s[0].header_lines.begin() + 1, s[0].header_lines.begin() + 4),
                  (std::vector<std::string>{"Sec-WebSocket-Version: 13", "Connection: Upgrade", "Upgrade: websocket"}));
        auto tail = c.tail;
        for (auto& line : tail) {
            if (auto at = line.find("{port}"); at != std::string::npos) line.replace(at, 6, std::to_string(server.port()));
        }
        EXPECT_EQ(std::vector<std::string>(s[0].header_lines.begin() + 4, s[0].header_lines.end()), tail);
        EXPECT_EQ(s[0].target, "/v1/realtime?intent=transcription");
    }
    // The default port 443 of wss is left out of the Host field, while 9000 is kept. The label
    // drops user, password, query and fragment, which may hold secrets, since it appears in error
    // texts.
    EXPECT_EQ(realtime_host_header("wss://h.test:443/x"), "h.test");
    EXPECT_EQ(realtime_host_header("wss://h.test/x"), "h.test");
    EXPECT_EQ(realtime_host_header("ws://h.test:9000/x"), "h.test:9000");
    EXPECT_EQ(realtime_host_header("not a url"), std::nullopt);
    EXPECT_EQ(realtime_endpoint_label("ws://u:p@h.test:9000/v1?key=s#f"), "ws://h.test:9000/v1");
    EXPECT_EQ(realtime_endpoint_label("not a url"), "<invalid ws endpoint>");
}

TEST(RealtimeEngine, FramesInOrderAtEachProfilesRate) {
    struct Case {
        RealtimeProfile profile;
        std::vector<AudioChunk> chunks;
        std::vector<std::vector<std::int16_t>> appended;
    };
    // OpenAi audio goes out at 1.5 times the input rate. {0, 300} becomes three samples, read at
    // positions 0, 2/3 and 4/3: 2/3 gives 200, and past the last sample 300 is held. {1000}
    // becomes two samples. Each chunk is converted alone, as the second shows no blend with the
    // 300 before it. LlamaCpp gets the samples unchanged.
    const std::vector<Case> cases = {
        {RealtimeProfile::OpenAi, {{0, 300}, {1000}}, {{0, 200, 300}, {1000, 1000}}},
        {RealtimeProfile::LlamaCpp, {{0, 300}, {1000}}, {{0, 300}, {1000}}},
        {RealtimeProfile::Lemonade, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(realtime_profile_name(c.profile)));
        FakeWsServer server({.rules = {{kCommit, 1, {WsAction::send(completed_event("a", "Hi"))}}}});
        const SessionRun r = run_session(config_for(server, c.profile), c.chunks);
        EXPECT_TRUE(r.status) << error_of(r);
        // The session can return before the server has recorded the closing frame, so the frames
        // are read only once the server marks the session as ended.
        ASSERT_TRUE(server.wait_until([](const auto& s) { return !s.empty() && s[0].ended; }));
        const auto session = server.sessions()[0];
        const auto texts = parlox::testing::text_frames(session);
        // Two messages come besides the appends: the settings first and the commit last. With no
        // audio at all, as in the Lemonade row, both are still sent.
        ASSERT_EQ(texts.size(), 2 + c.appended.size());
        EXPECT_EQ(texts[0], *serialize_session_update(c.profile, "gpt-4o-transcribe", "auto", {}, std::nullopt, false));
        for (std::size_t i = 0; i < c.appended.size(); ++i) EXPECT_EQ(texts[1 + i], audio_append_message(c.appended[i]));
        EXPECT_EQ(texts.back(), audio_commit_message());
        ASSERT_FALSE(session.frames.empty());
        EXPECT_EQ(session.frames.back().kind, parlox::testing::WsFrame::Kind::Close);
        EXPECT_FALSE(session.frames.back().close_has_code);
    }
}

TEST(RealtimeEngine, HowTheWaitAfterTheCommitEnds) {
    using P = RealtimeProfile;
    const std::string typed = delta_event("a", "Hello");
    struct Case {
        const char* name;
        P profile;
        std::vector<WsRule> rules;
        std::optional<std::chrono::milliseconds> completion_timeout;
        std::string error;  // empty: success
        std::vector<std::string> pieces;
        std::chrono::milliseconds at_least;
        std::chrono::milliseconds below;
    };
    const std::string ep_closed = "closed before final completion after commit";
    // Each nonzero lower bound is 50 ms under the expected time. Text starts the 700 ms grace for
    // OpenAi, and the bound of 1900 ms shows that the 2000 ms limit did not end the wait; LlamaCpp
    // waits the full 2000 ms even with text. In the row that counts from the last message, two
    // waits of 300 ms plus the 500 ms limit make 1100 ms. A drop after text ends the wait before
    // the grace could.
    const std::vector<Case> cases = {
        {"grace after text", P::OpenAi, {{kAppend, 1, {WsAction::send(typed)}}}, std::nullopt, "", {"Hello"}, 650ms,
         1900ms},
        {"llamacpp waits the full limit", P::LlamaCpp, {{kAppend, 1, {WsAction::send(typed)}}}, std::nullopt, "",
         {"Hello"}, 1950ms, 4000ms},
        // The limit leaves room for the text to arrive on a loaded machine, and
        // still ends well before the grace would.
        {"limit below the grace applies", P::OpenAi, {{kAppend, 1, {WsAction::send(typed)}}}, 250ms, "", {"Hello"},
         200ms, 650ms},
        {"nothing came", P::OpenAi, {{"", 1, {WsAction::stall()}}}, std::nullopt,
         "timed out waiting for final transcription completion from {ep} after commit", {}, 1950ms, 4000ms},
        {"limit counts from the last message", P::LlamaCpp,
         {{kCommit, 1,
           {WsAction::wait(300ms), WsAction::send(R"({"type":"session.updated"})"), WsAction::wait(300ms),
            WsAction::send(R"({"type":"input_audio_buffer.committed"})")}}},
         500ms, "timed out waiting for final transcription completion from {ep} after commit", {}, 1050ms, 2500ms},
        {"closed without text", P::OpenAi, {{kCommit, 1, {WsAction::close()}}}, std::nullopt,
         "realtime transcription endpoint {ep} " + ep_closed, {}, 0ms, 1000ms},
        {"dropped without text", P::OpenAi, {{kCommit, 1, {WsAction::drop()}}}, std::nullopt,
         "realtime transcription endpoint {ep} " + ep_closed, {}, 0ms, 1000ms},
        {"dropped after text", P::OpenAi,
         {{kAppend, 1, {WsAction::send(typed)}}, {kCommit, 1, {WsAction::drop()}}}, std::nullopt, "", {"Hello"}, 0ms,
         600ms},
        {"error after text", P::OpenAi,
         {{kAppend, 1, {WsAction::send(typed)}},
          {kCommit, 1, {WsAction::send(R"({"type":"error","error":{"message":"x"}})")}}},
         std::nullopt, "realtime transcription failed for {ep}: x", {"Hello"}, 0ms, 1000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWsServer server({.rules = c.rules});
        auto config = config_for(server, c.profile);
        config.completion_timeout = c.completion_timeout;
        const SessionRun r = run_session(config, {{1, 2, 3}});
        std::string expected = c.error;
        if (auto at = expected.find("{ep}"); at != std::string::npos) expected.replace(at, 4, config.endpoint);
        EXPECT_EQ(r.status ? "" : r.status.error().message(), expected);
        // Text already handed out does not turn a server error into success: the last row expects
        // both the message and the piece.
        EXPECT_EQ(r.pieces, c.pieces);
        EXPECT_GE(r.took, c.at_least);
        EXPECT_LT(r.took, c.below);
    }
}

TEST(RealtimeEngine, TheSocketEndingWhileTheCaptureRuns) {
    struct Case {
        WsAction end;
        std::string error;
    };
    // While the audio is still open, an orderly close ends the session well with the text so far,
    // and a dropped connection is an error.
    for (const auto& c : {Case{WsAction::drop(), "closed while audio was still streaming"}, Case{WsAction::close(), ""}}) {
        SCOPED_TRACE(c.error);
        FakeWsServer server({.rules = {{kAppend, 2, {WsAction::send(delta_event("a", "Hi")), c.end}}}});
        const auto config = config_for(server);
        const SessionRun r = run_session(config, {{1}, {2}}, realtime_options(), quick(), true);
        EXPECT_EQ(r.status ? "" : r.status.error().message(),
                  c.error.empty() ? "" : "realtime transcription endpoint " + config.endpoint + " " + c.error);
        EXPECT_EQ(r.pieces, std::vector<std::string>{"Hi"});
        const auto texts = parlox::testing::text_frames(server.sessions()[0]);
        // The last message is the second chunk, {2} resampled to two samples, so no commit went
        // out after the socket ended.
        EXPECT_EQ(texts.back(), audio_append_message(std::vector<std::int16_t>{2, 2}));
    }
}

TEST(RealtimeEngine, RefusedAndStalledServers) {
    FakeWsServer refusing({.refuse_status = 401});
    const auto refused = run_session(config_for(refusing), {});
    ASSERT_FALSE(refused.status);
    const Error& e = refused.status.error();
    EXPECT_NE(e.message().find("401"), std::string::npos) << e.message();
    // The HTTP status is kept as a typed detail besides the text, and the user is told about the
    // API key for this 401.
    ASSERT_NE(e.find_detail<HttpStatusError>(), nullptr);
    EXPECT_EQ(daemon::friendly_transcription_error(e), "Invalid API key. Check your config at ~/.config/parlox/config.toml");

    FakeWsServer stalled({.stall_upgrade = true});
    auto timings = quick();
    // The server takes the connection and only withholds the upgrade answer, so the connect limit
    // has to cover the handshake as well.
    timings.socket.connect = 200ms;
    const auto slow = run_session(config_for(stalled), {}, realtime_options(), timings);
    EXPECT_EQ(error_of(slow), "failed to connect to realtime transcription endpoint " + config_for(stalled).endpoint +
                                  ": WebSocket connection timed out after 200 ms");
    EXPECT_EQ(daemon::friendly_transcription_error(slow.status.error()),
              "Cannot reach API. Check your internet connection");

    // Nothing listens: worded as the HTTP back ends' refused connection.
    RealtimeSessionConfig closed = config_for(stalled);
    {
        // The probe takes a free port and gives it up at the end of this block, so the connection
        // that follows finds nobody listening. Without the inner scope the port would still be in
        // use.
        parlox::testing::RawHttpServer probe({});
        closed.url = "ws://127.0.0.1:" + std::to_string(probe.port()) + "/v1/realtime?intent=transcription";
    }
    closed.endpoint = realtime_endpoint_label(closed.url);
    const auto unreached = run_session(closed, {});
    EXPECT_EQ(error_of(unreached), "failed to connect to realtime transcription endpoint " + closed.endpoint +
                                       ": WebSocket connection failed: Connection refused");
    EXPECT_EQ(daemon::friendly_transcription_error(unreached.status.error()),
              "Cannot reach API. Check your internet connection");

    auto keyed = config_for(refusing);
    // A line break in the key would end its header line and start another. The key is refused
    // before any connection: the server still counts one session, the 401 from the start of the
    // test.
    keyed.api_key = "sk\r\nX-Injected: 1";
    const auto bad_key = run_session(keyed, {});
    EXPECT_EQ(error_of(bad_key), "invalid API key for " + keyed.endpoint + ": it holds a line break or NUL; set it again");
    EXPECT_EQ(refusing.sessions().size(), 1u);
}

TEST(RealtimeEngine, OneShotJoinsPiecesByProfile) {
    const auto wav = *audio::encode_wav(std::vector<std::int16_t>(1600, 7));
    {
        // Pieces of one item join as they are, Hel and lo to Hello, and a new item is set apart by
        // a space. The completed event repeats what the deltas of item a already gave, so it adds
        // nothing.
        FakeWsServer server({.rules = {{kCommit,
                                        1,
                                        {WsAction::send(delta_event("a", "Hel")), WsAction::send(delta_event("a", "lo")),
                                         WsAction::send(delta_event("b", "there")),
                                         WsAction::send(completed_event("a", "Hello"))}}}});
        runtime::Runtime rt;
        auto text = rt.block_on(transcribe_realtime_once(config_for(server), wav, realtime_options(), quick()));
        ASSERT_TRUE(text) << text.error().message();
        EXPECT_EQ(*text, "Hello there");
        // The whole clip is one append.
        EXPECT_EQ(parlox::testing::text_frames(server.sessions()[0]).size(), 3u);
    }
    // Lemonade gets a space between pieces and LlamaCpp none, so the pieces of the latter must
    // bring their own spacing.
    for (const auto& [profile, joined] : {std::pair{RealtimeProfile::Lemonade, "Hello world how are you"},
                                          std::pair{RealtimeProfile::LlamaCpp, "Hello worldhow are you"}}) {
        runtime::Runtime rt;
        auto [tx, rx] = runtime::make_channel<std::string>(4);
        tx.try_send("Hello world");
        tx.try_send("how are you");
        tx = {};
        EXPECT_EQ(rt.block_on(collect_realtime_text(std::move(rx), profile)), joined);
    }

    FakeWsServer server({.rules = {{kCommit, 1, {WsAction::send(completed_event("a", ""))}}}});
    runtime::Runtime rt;
    // A WAV with a header but no samples is still a valid clip: it sends one append with no audio
    // and gives an empty text. No bytes at all is an error found before connecting, so the server
    // still counts one session.
    auto nothing = rt.block_on(
        transcribe_realtime_once(config_for(server), *audio::encode_wav({}), realtime_options(), quick()));
    ASSERT_TRUE(nothing) << nothing.error().message();
    EXPECT_EQ(*nothing, "");
    EXPECT_EQ(parlox::testing::text_frames(server.sessions()[0])[1], audio_append_message({}));
    auto empty = rt.block_on(transcribe_realtime_once(config_for(server), {}, realtime_options(), quick()));
    EXPECT_EQ(empty.error().message(), "cannot transcribe empty audio");
    EXPECT_EQ(server.sessions().size(), 1u);
}

TEST(RealtimeEngine, WssOnlyWithATrustedCertificate) {
    // The first authority stands behind the server's certificate, and SSL_CERT_FILE decides which
    // of the two the client trusts. The variable belongs to the whole process, so it has to be set
    // before the connection it is meant for.
    TestCa ca;
    TestCa stranger;
    ::setenv("SSL_CERT_FILE", stranger.ca_file().c_str(), 1);
    {
        FakeWsServer server({.tls = &ca});
        const SessionRun r = run_session(config_for(server), {});
        EXPECT_NE(error_of(r).find("certificate verify failed"), std::string::npos) << error_of(r);
        // The TLS handshake fails before any HTTP is sent, so the server has either no session or
        // one without header fields.
        EXPECT_TRUE(server.sessions().empty() || server.sessions()[0].header_lines.empty());
    }
    ::setenv("SSL_CERT_FILE", ca.ca_file().c_str(), 1);
    FakeWsServer server({.tls = &ca, .rules = {{kCommit, 1, {WsAction::send(completed_event("a", "Hi"))}}}});
    // The OpenAI back end reaches the fake through its host setting.
    OpenAiRealtimeBackend backend("", {" en ", "", "de"}, "en", env_of({{"PARLOX_OPENAI_API_KEY", "sk-env"}}),
                                  "127.0.0.1:" + std::to_string(server.port()), quick());
    runtime::Runtime rt;
    auto o = realtime_options("gpt-live-transcribe");
    o.language = "en";
    auto text = rt.block_on(backend.transcribe(*audio::encode_wav({}), o));
    ASSERT_TRUE(text) << text.error().message();
    const auto s = server.sessions()[0];
    EXPECT_EQ(s.target, "/v1/realtime?intent=transcription");
    EXPECT_EQ(s.header_lines[4], "Authorization: Bearer sk-env");
    EXPECT_EQ(s.header_lines[5], "Host: 127.0.0.1:" + std::to_string(server.port()));
    // The language en is in the configured list, so the whole list goes out, with the spaces round
    // en trimmed.
    EXPECT_NE(parlox::testing::text_frames(s)[0].find(R"("languages":["en","de"])"), std::string::npos);
}

TEST(OpenAiRealtimeBackend, SessionSettingsFromKeyLanguageAndModel) {
    const auto make = [](std::string key, EnvMap env) {
        return OpenAiRealtimeBackend(std::move(key), {" en ", "", "de"}, "en", env_of(std::move(env)));
    };
    auto b = make("sk-file", {{"PARLOX_OPENAI_API_KEY", "sk-env"}});
    EXPECT_EQ(b.languages(), (std::vector<std::string>{"en", "de"}));
    // Upper case still selects the settings of this model: manual commit and no prompt.
    auto o = realtime_options("GPT-REALTIME-WHISPER");
    o.language = "en";
    auto c = b.session_config(o);
    ASSERT_TRUE(c);
    // The key given to the constructor wins over the one in the environment.
    EXPECT_EQ(c->api_key, "sk-file");
    EXPECT_EQ(c->url, "wss://api.openai.com/v1/realtime?intent=transcription");
    EXPECT_EQ(c->endpoint, "wss://api.openai.com/v1/realtime");
    EXPECT_EQ(c->host, "api.openai.com");
    EXPECT_EQ(c->languages, (std::vector<std::string>{"en", "de"}));
    EXPECT_TRUE(c->manual_commit);
    EXPECT_FALSE(b.supports_prompt(o));
    // Language and model change together, so the checks hold for the pair: fr is not in the
    // configured list, and the new model takes a prompt and does not ask for a manual commit.
    o.language = "fr";
    o.model = "gpt-4o-mini-transcribe";
    c = b.session_config(o);
    EXPECT_TRUE(c->languages.empty());
    EXPECT_FALSE(c->manual_commit);
    EXPECT_TRUE(b.supports_prompt(o));
    EXPECT_TRUE(b.uses_server_turn_detection());

    const std::string no_key =
        "no OpenAI API key configured — set PARLOX_OPENAI_API_KEY or add [openai] to config.toml";
    auto keyless = make("", {});
    runtime::Runtime rt;
    EXPECT_EQ(keyless.session_config(o).error().message(), no_key);
    auto [tx, rx] = runtime::make_channel<AudioChunk>(1);
    auto [text_tx, text_rx] = runtime::make_channel<std::string>(1);
    // The missing key is found before any streaming, and the text sender that was moved in goes
    // away with the call, so a reader of text_rx gets the end of the channel instead of waiting
    // for ever.
    EXPECT_EQ(rt.block_on(keyless.transcribe_stream(std::move(rx), std::move(text_tx), o)).error().message(), no_key);
    EXPECT_EQ(rt.block_on(text_rx.recv()), std::nullopt);  // the text channel closed at once
    EXPECT_EQ(make("", {{"PARLOX_OPENAI_API_KEY", "sk-env"}}).session_config(o)->api_key, "sk-env");
    EXPECT_EQ(rt.block_on(b.transcribe_timed({}, o)).error().message(),
              "the openai-realtime backend only transcribes live audio and cannot transcribe a recording. Set "
              "[recording] backend to a batch backend: groq, openai, deepgram, local-whisper or asr-sidecar");
}

TEST(OpenAiCompatibleRealtime, ConstructorChecksInOrder) {
    struct Case {
        std::string url, model, profile, turn;
        std::string error;
    };
    // Each row spoils one argument and keeps the others valid, so the message shows which check
    // refused it. Profile names are matched with their case: LEMONADE is unknown, while openai is
    // known but not accepted by this back end. The second row's text stops at the colon because
    // only the start of the message is compared.
    const std::vector<Case> cases = {
        {"  ", "m", "lemonade", "server-vad", "openai-compatible realtime URL cannot be empty"},
        {"127.0.0.1:9000", "m", "lemonade", "server-vad", "invalid openai-compatible realtime URL: "},
        {"http://h/x", "m", "lemonade", "server-vad",
         "openai-compatible realtime URL must use ws:// or wss://, got http://"},
        {"ws://h/x", " ", "lemonade", "server-vad", "openai-compatible realtime model cannot be empty"},
        {"ws://h/x", "m", "openai", "server-vad",
         "openai-compatible realtime backend supports only the 'lemonade' and 'llamacpp' profiles"},
        {"ws://h/x", "m", "LEMONADE", "server-vad",
         "unsupported OpenAI-compatible realtime profile 'LEMONADE' (supported: openai, lemonade, llamacpp)"},
        {"ws://h/x", "m", "lemonade", "vad", "unsupported turn detection 'vad' (supported: server-vad, manual-commit)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " " + c.profile);
        auto b = new_openai_compatible_realtime(c.url, c.model, c.profile, c.turn, std::nullopt);
        ASSERT_FALSE(b);
        EXPECT_TRUE(b.error().message().starts_with(c.error)) << b.error().message();
    }

    // All five arguments are trimmed, and a key of nothing but spaces counts as no key. The URL
    // keeps its user, password and query for the connection, while the endpoint label leaves them
    // out.
    auto llama = new_openai_compatible_realtime(" ws://u:p@h:9000/v1/realtime?key=s ", " m ", " llamacpp ",
                                                " manual-commit ", "   ");
    ASSERT_TRUE(llama) << llama.error().message();
    const auto cfg = (*llama)->session_config();
    EXPECT_EQ(cfg.url, "ws://u:p@h:9000/v1/realtime?key=s");
    EXPECT_EQ(cfg.endpoint, "ws://h:9000/v1/realtime");
    EXPECT_EQ(cfg.api_key, std::nullopt);
    EXPECT_TRUE(cfg.manual_commit);
    EXPECT_EQ(cfg.profile, RealtimeProfile::LlamaCpp);
    EXPECT_TRUE((*llama)->uses_server_turn_detection());
    EXPECT_FALSE((*llama)->supports_prompt(realtime_options()));
    // A blank model in the request falls back to the configured m, and a named one wins.
    EXPECT_EQ((*llama)->prepared(realtime_options(" ")).model, "m");
    EXPECT_EQ((*llama)->prepared(realtime_options("other")).model, "other");

    auto lemonade = new_openai_compatible_realtime("wss://h/x", "m", "lemonade", "manual-commit", " k ");
    ASSERT_TRUE(lemonade);
    // Both back ends are set to manual-commit, but lemonade then reports no server turn detection,
    // while llamacpp above still reports it.
    EXPECT_FALSE((*lemonade)->uses_server_turn_detection());
    EXPECT_EQ((*lemonade)->session_config().api_key, "k");
}

}  // namespace
