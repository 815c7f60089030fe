// Key tests against loopback fakes: the verdict of each answer, the headers
// sent, keys that never leave, the sidecar's upload and the model-file check.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "config/load.hpp"
#include "config/setup/key_test.hpp"
#include "support/env_map.hpp"
#include "support/fake_http_server.hpp"
#include "support/raw_http_server.hpp"
#include "support/temp_dir.hpp"
#include "tomldoc/parse.hpp"

namespace parlox::config::setup {
namespace {

using parlox::testing::FakeHttpServer;
using Kind = KeyVerdict::Kind;

// Uses EXPECT because the fatal ASSERT macros can't be used in a function that returns a value. A
// table that doesn't decode marks the test as failed and yields a default Config.
Config config_of(const std::string& text) {
    auto table = tomldoc::parse_table(text);
    EXPECT_TRUE(table);
    auto config = decode_config_table(*table);
    EXPECT_TRUE(config) << (config ? "" : config.error());
    return config ? *config : Config{};
}

// All the provider addresses lead to the one fake server, each with its own path, so the path of a
// recorded request tells which provider was asked.
KeyTestEndpoints endpoints_at(const FakeHttpServer& server) {
    KeyTestEndpoints e;
    e.groq_url = server.url("/openai/v1/models");
    e.openai_url = server.url("/v1/models");
    e.deepgram_url = server.url("/v1/projects");
    e.openrouter_url = server.url("/api/v1/key");
    e.timeout = std::chrono::seconds(5);
    return e;
}

FakeHttpServer::Reply status(int code) {
    FakeHttpServer::Reply reply;
    reply.status = code;
    // The target is another port than the fake's, so following the redirect would end in a
    // different verdict than "HTTP 302".
    if (code == 302) reply.headers = {{"Location", "http://127.0.0.1:1/elsewhere"}};
    return reply;
}

TEST(KeyTest, VerdictOfEachAnswer) {
    struct Case {
        int code;
        Kind kind;
        std::string text;
    };
    // 401 and 403 are kept apart: the first means the key is unknown, the second that it is real
    // but lacks access. Other codes, such as 429, say nothing about the key and are reported as
    // they came.
    const Case cases[] = {
        {401, Kind::Rejected, "rejected: the provider does not know this key (401)"},
        {403, Kind::Limited, "limited: a real key, without access to this (403)"},
        {429, Kind::Unexpected, "unexpected answer: HTTP 429"},
        // A redirect is not followed: the key reaches no other host.
        {302, Kind::Unexpected, "unexpected answer: HTTP 302"},
    };
    for (const Case& c : cases) {
        // A new server for each case, so that the count of one request below belongs to this case
        // alone.
        FakeHttpServer server;
        server.reply_with(status(c.code));
        const KeyVerdict v = key_test_request(server.url("/v1/models"), 1, "sk-test", std::chrono::seconds(5));
        EXPECT_EQ(v.kind, c.kind) << c.code;
        EXPECT_EQ(key_verdict_text(v), c.text);
        EXPECT_EQ(server.requests().size(), 1u);
    }
    FakeHttpServer server;
    const KeyVerdict valid = key_test_request(server.url("/v1/models"), 0, "gsk", std::chrono::seconds(5));
    EXPECT_EQ(valid.kind, Kind::Valid);
    // The time varies from run to run, so the expected text is built from the number the verdict
    // itself carries.
    EXPECT_EQ(key_verdict_text(valid), "valid, " + std::to_string(valid.number) + " ms");
}

TEST(KeyTest, NoAnswerAndNoServer) {
    // The server takes the request and stays silent, so only the timeout ends the call. One second
    // keeps the test short, and the same number appears in the message.
    parlox::testing::RawHttpServer silent({.mode = parlox::testing::RawHttpServer::Mode::NeverAnswer});
    const KeyVerdict quiet = key_test_request(silent.url("/v1/models"), 1, "sk", std::chrono::seconds(1));
    EXPECT_EQ(key_verdict_text(quiet), "unreachable: no answer in 1 s");

    // A port nothing listens on: bound, then closed.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port is left at zero, so bind lets the system pick a free one. getsockname then reads
    // back which one it was, and this has to happen before the socket is closed. The socket never
    // listens, so a connection to that port is refused.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // The port is stored in network byte order, hence ntohs before it goes into the address. The
    // message expected below names only the host.
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/v1/models";
    EXPECT_EQ(key_verdict_text(key_test_request(url, 1, "sk", std::chrono::seconds(5))),
              "unreachable: cannot connect to 127.0.0.1");
}

TEST(KeyTest, HeadersByProvider) {
    FakeHttpServer server;
    const KeyTestEndpoints e = endpoints_at(server);
    // No variables are set, so both keys have to come from the config text.
    const auto env = parlox::testing::env_of({});
    key_test(config_of("[deepgram]\napi_key = \"dg-key\"\n"), {KeyTarget::Kind::Backend, "deepgram"}, env, e);
    key_test(config_of("[groq]\napi_key = \"gsk-key\"\n"), {KeyTarget::Kind::Backend, "groq"}, env, e);
    // The calls run one after the other, so the requests are in call order: Deepgram first, Groq
    // second. The two differ in the word before the key, "Token" against "Bearer".
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/v1/projects");
    EXPECT_EQ(requests[0].header("Authorization"), "Token dg-key");
    EXPECT_EQ(requests[1].path, "/openai/v1/models");
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer gsk-key");
    EXPECT_EQ(requests[1].header("User-Agent"), "parlox");
}

TEST(KeyTest, KeysThatNeverLeave) {
    FakeHttpServer server;
    const KeyTestEndpoints e = endpoints_at(server);
    // A pasted key with its line feed.
    const KeyTestResult pasted = key_test(config_of(""), {KeyTarget::Kind::Backend, "groq"},
                                          parlox::testing::env_of({{"PARLOX_GROQ_API_KEY", "gsk-abc\n"}}), e);
    // The line feed alone makes this no key, and it is found before anything is sent. The source
    // is still filled in, so that the user can be told which variable to mend.
    EXPECT_EQ(pasted.verdict.kind, Kind::NotAKey);
    EXPECT_EQ(pasted.source.variable, "PARLOX_GROQ_API_KEY");
    EXPECT_TRUE(server.requests().empty());

    // An empty variable falls back to config.toml.
    const KeyTestResult fallback = key_test(config_of("[deepgram]\napi_key = \"from-file\"\n"),
                                            {KeyTarget::Kind::Backend, "deepgram"},
                                            parlox::testing::env_of({{"PARLOX_DEEPGRAM_API_KEY", ""}}), e);
    // A variable set to an empty text counts as not set.
    EXPECT_EQ(fallback.source.kind, KeyOrigin::Kind::ConfigFile);
    // One request in total: the pasted key sent none, so this one is the fallback's.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("Authorization"), "Token from-file");
}

TEST(KeyTest, LanguageModelKeysGoOnlyToTheirOwnProvider) {
    FakeHttpServer server;
    const KeyTestEndpoints e = endpoints_at(server);
    // The target names no provider. Which one it is follows from api_url in the config, which is
    // why each config below sets a different address.
    const KeyTarget llm{KeyTarget::Kind::Llm, {}};
    const auto both = parlox::testing::env_of({{"PARLOX_OPENAI_API_KEY", "sk-openai"}, {"PARLOX_GROQ_API_KEY", "gsk-groq"}});
    const auto openai_only = parlox::testing::env_of({{"PARLOX_OPENAI_API_KEY", "sk-openai"}});

    const Config groq = config_of("[llm]\napi_url = \"https://api.groq.com/openai/v1\"\n");
    // An OpenAI key is present, but the address is Groq's. The answer is "no key" and nothing is
    // sent, as sending it would hand one provider's key to another.
    EXPECT_EQ(key_test(groq, llm, openai_only, e).verdict.kind, Kind::NoKey);
    EXPECT_TRUE(server.requests().empty());
    // With both variables set, the address decides which is taken.
    EXPECT_EQ(key_test(groq, llm, both, e).source.variable, "PARLOX_GROQ_API_KEY");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer gsk-groq");

    // OpenRouter takes neither variable.
    const Config openrouter = config_of("[llm]\napi_url = \"https://openrouter.ai/api/v1\"\n");
    EXPECT_EQ(key_test(openrouter, llm, both, e).verdict.kind, Kind::NoKey);
    const Config own = config_of("[llm]\napi_url = \"https://openrouter.ai/api/v1\"\napi_key = \"or-key\"\n");
    // A key written in the config's own [llm] section is used where the variables are not. The
    // request goes to the path from the test endpoints rather than to the configured address,
    // which keeps the test on loopback.
    EXPECT_EQ(key_test(own, llm, both, e).verdict.kind, Kind::Valid);
    EXPECT_EQ(server.requests().back().path, "/api/v1/key");

    const Config other = config_of("[llm]\napi_url = \"http://localhost:11434/v1\"\n");
    EXPECT_EQ(key_verdict_text(key_test(other, llm, both, e).verdict),
              "not testable: only OpenAI, Groq and OpenRouter LLM keys are tested");
    // Still two, one for Groq and one for OpenRouter. The runs without a key and the local address
    // added no request.
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST(KeyTest, TheSidecarGetsHalfASecondOfSilence) {
    FakeHttpServer server;
    const KeyTestEndpoints e = endpoints_at(server);
    // The two trailing slashes must be gone from the path that the server sees. The address goes
    // into the config and not into the endpoints, because the sidecar's address is a setting of
    // the user's.
    const std::string url = server.url("/v1/audio/transcriptions//");
    const Config config = config_of("[general]\nlanguage = \"auto\"\n[asr-sidecar]\nurl = \"" + url +
                                    "\"\nmodel = \"whisper-x\"\napi_key = \"side-key\"\n");
    const KeyTestResult result = key_test(config, {KeyTarget::Kind::Backend, "asr-sidecar"}, parlox::testing::env_of({}), e);
    EXPECT_EQ(result.verdict.kind, Kind::Valid);
    ASSERT_EQ(server.requests().size(), 1u);
    // Copied into a local so that the reference taken on the next line stays valid through all the
    // checks.
    const auto requests = server.requests();
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/v1/audio/transcriptions");
    EXPECT_EQ(request.header("Authorization"), "Bearer side-key");
    // Two parts only: with the language on "auto", no language part is sent.
    ASSERT_EQ(request.parts.size(), 2u);
    EXPECT_EQ(request.parts[0].name, "file");
    EXPECT_EQ(request.parts[0].file_name, "audio.wav");
    EXPECT_EQ(request.parts[0].content_type, "audio/wav");
    // A plain WAV header takes 44 bytes, which leaves 16000 bytes of sound. For half a second that
    // fits 16-bit mono at 16 kHz: 8000 samples of two bytes.
    EXPECT_EQ(request.parts[0].data.size(), 16044u);
    EXPECT_EQ(request.parts[1].name, "model");
    EXPECT_EQ(request.parts[1].data, "whisper-x");

    const Config german = config_of("[general]\nlanguage = \"de\"\n[asr-sidecar]\nurl = \"" + url + "\"\n");
    // The name "asr" reaches the same sidecar as "asr-sidecar" did. A fixed language adds a third
    // part after the file and the model, and without an api_key the Authorization header is left
    // out altogether.
    key_test(german, {KeyTarget::Kind::Backend, "asr"}, parlox::testing::env_of({}), e);
    ASSERT_EQ(server.requests().size(), 2u);
    const auto again = server.requests();
    const auto& second = again[1];
    ASSERT_EQ(second.parts.size(), 3u);
    EXPECT_EQ(second.parts[2].name, "language");
    EXPECT_EQ(second.parts[2].data, "de");
    EXPECT_FALSE(second.header("Authorization"));
}

TEST(KeyTest, ModelFiles) {
    parlox::testing::TempDir dir;
    const std::string tiny = (dir / "tiny.bin").string();
    // Three bytes, one short of the four-byte magic. The temporary stream closes at the end of the
    // statement, so the file is complete before it is checked.
    std::ofstream(tiny) << "ggm";
    EXPECT_EQ(model_file_check(tiny).kind, Kind::NotAModelFile);
    const std::string missing = (dir / "missing.bin").string();
    EXPECT_EQ(key_verdict_text(model_file_check(missing)), "no model at " + missing);

    const std::string sparse = (dir / "ggml-base.bin").string();
    {
        // The inner block closes the stream, so the magic is on disk before the file is resized.
        std::ofstream out(sparse, std::ios::binary);
        const unsigned char magic[4] = {0x6C, 0x6D, 0x67, 0x67};
        out.write(reinterpret_cast<const char*>(magic), 4);
    }
    // Growing the file fills it with zeros, so a model-sized file needs no real content beyond the
    // magic. The size in the text is cut and not rounded: 147,964,211 bytes read as 147 MB, not
    // 148.
    std::filesystem::resize_file(sparse, 147'964'211);
    EXPECT_EQ(key_verdict_text(model_file_check(sparse)), "a whisper.cpp model, 147 MB");
    // The file the daemon would load is the one checked.
    const KeyTestResult local = key_test(config_of("[local-whisper]\nmodel_path = \"" + sparse + "\"\n"),
                                         {KeyTarget::Kind::Backend, "local-whisper"}, parlox::testing::env_of({}), {});
    // The verdict comes from the file at model_path, so the endpoints can stay at their defaults.
    EXPECT_EQ(local.verdict.kind, Kind::ModelFile);
}

TEST(KeyTest, ProvidersAndWhatIsNotTestable) {
    // Several backend names share a provider's number, so "openai-realtime" gives 1 and
    // "deepgram-streaming" gives 2. Names are case-sensitive: "Groq" does not match "groq" and
    // gets 3.
    EXPECT_EQ(backend_key_provider("groq"), 0);
    EXPECT_EQ(backend_key_provider("openai-realtime"), 1);
    EXPECT_EQ(backend_key_provider("deepgram-streaming"), 2);
    EXPECT_EQ(backend_key_provider("Groq"), 3);
    const auto env = parlox::testing::env_of({});
    // Both answers follow from the backend's name alone. The config is a default one and no key is
    // set, yet the verdict is "not testable" and not "no key".
    EXPECT_EQ(key_verdict_text(key_test({}, {KeyTarget::Kind::Backend, "local-vosk"}, env, {}).verdict),
              "not testable: this backend is not implemented yet");
    EXPECT_EQ(key_verdict_text(key_test({}, {KeyTarget::Kind::Backend, "openai-compatible-realtime"}, env, {}).verdict),
              "not testable: a realtime server of your own answers only a live session");
}

}  // namespace
}  // namespace parlox::config::setup
