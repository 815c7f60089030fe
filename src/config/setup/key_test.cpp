/*
 * Finds the key that a target would use, tries it with one HTTP request and sums up the outcome as
 * a KeyVerdict, or inspects a model file without any network. key_test picks the route; the
 * per-target helpers choose the key, note its origin and choose the URL. Requests all pass through
 * send, which runs them to the end on a runtime of its own, and judge, which maps the status or
 * failure to a verdict. A small provider number, 0 to 3, ties together the variable, URL, config
 * section and authorization scheme. A default-constructed result means that no key was found.
 */
#include "config/setup/key_test.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "audio/wav.hpp"
#include "config/validate_backend.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "util/duration.hpp"
#include "util/file_bytes.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"

namespace parlox::config::setup {

namespace {

using Kind = KeyVerdict::Kind;

KeyVerdict verdict(Kind kind, std::uint64_t number = 0, std::string text = {}) {
    return KeyVerdict{kind, number, std::move(text)};
}

// Bytes 33 to 126 only: a pasted line feed or a space is no key.
bool key_bytes_ok(std::string_view key) {
    if (key.empty()) return false;
    for (const char c : key) {
        const auto byte = static_cast<unsigned char>(c);
        // Letters outside ASCII fail as well: their UTF-8 bytes are 128 or more. A line feed is 10
        // and falls under the lower bound, so it cannot end up in the Authorization header.
        if (byte < 33 || byte > 126) return false;
    }
    return true;
}

std::optional<std::string> host_of(std::string_view url) {
    auto parsed = parse_url(utf8::trim(url));
    if (!parsed || !parsed->host || parsed->host->empty()) return std::nullopt;
    return utf8::ascii_lower(*parsed->host);
}

// The verdict of an answer, or of the failure to get one.
KeyVerdict judge(const Result<net::Response>& answer, std::chrono::steady_clock::time_point sent,
                 std::string_view url, std::chrono::nanoseconds timeout) {
    if (answer) {
        const std::uint16_t status = answer->status;
        if (status >= 200 && status <= 299) {
            // Cut down to whole milliseconds, so 249.9 ms shows as 249.
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
            return verdict(Kind::Valid, static_cast<std::uint64_t>(ms.count()));
        }
        if (status == 401) return verdict(Kind::Rejected);
        if (status == 403) return verdict(Kind::Limited);
        // A redirect is never followed: the key goes to no other host.
        return verdict(Kind::Unexpected, status);
    }
    const Error& error = answer.error();
    const auto* failure = error.find_detail<net::HttpFailure>();
    // A time-out can show up as the error's own kind or as the category of the HTTP failure in its
    // details; both must give the same text.
    if (error.kind() == ErrorKind::Timeout || (failure && failure->category == net::FailureCategory::Timeout)) {
        return verdict(Kind::Unreachable, 0, "no answer in " + seconds_text(timeout) + " s");
    }
    // Certificate failures are kept out of this short text and fall through to the error's own
    // message, which would otherwise be lost.
    if (failure && failure->category == net::FailureCategory::Connect && !failure->certificate) {
        const auto host = host_of(url);
        return verdict(Kind::Unreachable, 0, host ? "cannot connect to " + *host : std::string("cannot connect"));
    }
    return verdict(Kind::Unreachable, 0, error.message());
}

// Blocks the calling thread until the request ends or the time-out passes, and turns exceptions
// derived from std::exception into an Unreachable verdict.
KeyVerdict send(net::Request request, std::chrono::nanoseconds timeout) {
    // Copied now because the request is moved into the client below, while judge still needs the
    // URL afterwards.
    const std::string url = request.url;
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
    // The client's separate limits each get the full time-out, and with_timeout below bounds the
    // send as a whole.
    request.limits = net::Limits{limit, limit, limit};
    request.headers.add("User-Agent", "parlox");
    try {
        runtime::Runtime rt;
        net::HttpClient client;
        auto sent = std::chrono::steady_clock::now();
        // The closure is a temporary that lives until the end of this statement, and the coroutine
        // reaches its captures through it. block_on finishes the task within the same statement;
        // storing the task and running it later would leave the captures dangling.
        auto outcome = rt.block_on([&]() -> runtime::Task<Result<net::Response>> {
            // Taken again inside the task, so that starting the runtime is not counted in the
            // reported milliseconds.
            sent = std::chrono::steady_clock::now();
            auto within = co_await runtime::with_timeout(timeout, client.send(std::move(request)));
            if (!within) co_return std::unexpected(within.error());
            co_return std::move(*within);
        }());
        return judge(outcome, sent, url, timeout);
    } catch (const std::exception& e) {
        return verdict(Kind::Unreachable, 0, "cannot build an HTTP client: " + std::string(e.what()));
    }
}

// The default branch here and in the two switches below would also take 3, the number for no
// provider, as Deepgram. Callers must sort out 3 beforehand, as speech_test and key_test do.
const char* provider_variable(std::uint8_t provider) {
    switch (provider) {
    case 0: return "PARLOX_GROQ_API_KEY";
    case 1: return "PARLOX_OPENAI_API_KEY";
    default: return "PARLOX_DEEPGRAM_API_KEY";
    }
}

const std::string& provider_url(std::uint8_t provider, const KeyTestEndpoints& endpoints) {
    switch (provider) {
    case 0: return endpoints.groq_url;
    case 1: return endpoints.openai_url;
    default: return endpoints.deepgram_url;
    }
}

// Returns a pointer into the config, valid only as long as that config lives, or null when the
// section is absent. The key it points at may still be empty.
const std::string* section_key(std::uint8_t provider, const Config& config) {
    switch (provider) {
    case 0: return config.groq ? &config.groq->api_key : nullptr;
    case 1: return config.openai ? &config.openai->api_key : nullptr;
    default: return config.deepgram ? &config.deepgram->api_key : nullptr;
    }
}

// The environment wins over the config section, and the origin records which one was used. An
// empty key in the section counts as none.
KeyTestResult provider_test(std::uint8_t provider, const Config& config, const EnvLookup& env,
                            const KeyTestEndpoints& endpoints) {
    KeyOrigin origin;
    std::string key;
    if (auto value = env_value(env, provider_variable(provider))) {
        key = *value;
        origin = {KeyOrigin::Kind::Environment, provider_variable(provider)};
    } else if (const std::string* configured = section_key(provider, config); configured && !configured->empty()) {
        key = *configured;
        origin = {KeyOrigin::Kind::ConfigFile, {}};
    } else {
        return {};
    }
    return {origin, key_test_request(provider_url(provider, endpoints), provider, key, endpoints.timeout)};
}

// The host of the configured URL decides which provider is meant, but the request goes to the
// matching endpoint, not to that URL. Unlike in provider_test, a key in the config wins over the
// environment.
KeyTestResult llm_test(const Config& config, const EnvLookup& env, const KeyTestEndpoints& endpoints) {
    // A missing section is read as the defaults, so the default URL then picks the provider.
    const LlmConfig llm = config.llm.value_or(LlmConfig{});
    const std::optional<std::string> host = host_of(llm.api_url);
    enum { Groq, OpenAi, OpenRouter } provider;
    if (host == "api.groq.com") {
        provider = Groq;
    } else if (host == "api.openai.com") {
        provider = OpenAi;
    } else if (host == kOpenRouterHost) {
        provider = OpenRouter;
    } else {
        return {{}, verdict(Kind::NotTestable, 0, "only OpenAI, Groq and OpenRouter LLM keys are tested")};
    }
    KeyOrigin origin;
    std::string key;
    if (!llm.api_key.empty()) {
        key = llm.api_key;
        origin = {KeyOrigin::Kind::ConfigFile, {}};
    } else {
        // A variable is only sent to its own provider's host, so one
        // provider's secret never reaches another; OpenRouter has none.
        const char* variable = provider == Groq ? "PARLOX_GROQ_API_KEY" : provider == OpenAi ? "PARLOX_OPENAI_API_KEY" : nullptr;
        std::optional<std::string> value = variable ? env_value(env, variable) : std::nullopt;
        // With no key in the config, OpenRouter always ends here, as it has no variable.
        if (!value) return {};
        key = *value;
        origin = {KeyOrigin::Kind::Environment, variable};
    }
    const std::string& url = provider == Groq     ? endpoints.groq_url
                             : provider == OpenAi ? endpoints.openai_url
                                                  : endpoints.openrouter_url;
    // The 1 only selects the bearer scheme. The local enum must not be passed instead: its
    // OpenRouter equals 2, which key_test_request takes for Deepgram and would send with "Token ".
    return {origin, key_test_request(url, 1, key, endpoints.timeout)};
}

KeyTestResult speech_test(const Config& config, const EnvLookup& env, const KeyTestEndpoints& endpoints) {
    // Without a [tts] section the Groq key is tested.
    if (!config.tts) return provider_test(0, config, env, endpoints);
    const TtsConfig& tts = *config.tts;
    const bool configured = tts.api_key && !tts.api_key->empty();
    // When check_url yields a true result for the URL, the key is tried at the OpenRouter
    // endpoint. Only the key in the [tts] section counts on this path; the environment is not
    // read.
    if ((tts.backend == "openai-compat" || tts.backend == "tts-sidecar") && tts.url && check_url(*tts.url)) {
        if (!configured) return {};
        return {{KeyOrigin::Kind::ConfigFile, {}},
                key_test_request(endpoints.openrouter_url, 1, *tts.api_key, endpoints.timeout)};
    }
    const std::uint8_t provider = backend_key_provider(tts.backend);
    // Covers every name that backend_key_provider does not list, including the two above when they
    // have no URL or check_url turns it down.
    if (provider == 3) return {{}, verdict(Kind::NotTestable, 0, "a local TTS server needs no key")};
    // A key in the [tts] section comes before the provider's variable and section, which are only
    // consulted when it is missing or empty.
    if (configured) {
        return {{KeyOrigin::Kind::ConfigFile, {}},
                key_test_request(provider_url(provider, endpoints), provider, *tts.api_key, endpoints.timeout)};
    }
    return provider_test(provider, config, env, endpoints);
}

// Here a missing key need not end the test: outside the check_url case the request is sent without
// an Authorization header, and the origin stays None. Keys are trimmed first, so one made of
// blanks only counts as absent and the next source is tried.
KeyTestResult sidecar_test(const Config& config, const EnvLookup& env, const KeyTestEndpoints& endpoints) {
    const AsrSidecarConfig sidecar = config.asr_sidecar.value_or(AsrSidecarConfig{});
    KeyOrigin origin;
    std::string key;
    if (auto value = env("PARLOX_ASR_SIDECAR_API_KEY"); value && !utf8::trim(*value).empty()) {
        key = std::string(utf8::trim(*value));
        origin = {KeyOrigin::Kind::Environment, "PARLOX_ASR_SIDECAR_API_KEY"};
    } else if (sidecar.api_key && !utf8::trim(*sidecar.api_key).empty()) {
        key = std::string(utf8::trim(*sidecar.api_key));
        origin = {KeyOrigin::Kind::ConfigFile, {}};
    }
    if (check_url(sidecar.url)) {
        if (key.empty()) return {};
        return {origin, key_test_request(endpoints.openrouter_url, 1, key, endpoints.timeout)};
    }
    // This path builds its own request and bypasses key_test_request, so the check of the key's
    // bytes has to be made here as well.
    if (!key.empty() && !key_bytes_ok(key)) return {origin, verdict(Kind::NotAKey)};
    // A real transcription request needs audio, so 8000 zero samples are encoded as a WAV file in
    // memory.
    const std::vector<std::int16_t> silence(8000, 0);
    auto wav = audio::encode_wav(silence);
    if (!wav) return {origin, verdict(Kind::Unreachable, 0, "cannot make the test audio: " + wav.error().message())};
    // Trailing slashes are cut, so a path ending in /asr// becomes /asr.
    std::string url = sidecar.url;
    while (!url.empty() && url.back() == '/') url.pop_back();
    net::Request request;
    request.method = net::Method::Post;
    request.url = url;
    net::MultipartBody body;
    body.parts.push_back(net::Part::file("file", std::move(*wav), "audio.wav", "audio/wav"));
    body.parts.push_back(net::Part::text("model", sidecar.model));
    // "auto" is a setting of this program and is not sent as a language; the part is left out
    // instead.
    if (config.general.language != "auto") body.parts.push_back(net::Part::text("language", config.general.language));
    request.body = std::move(body);
    if (!key.empty()) request.headers.add("Authorization", "Bearer " + key);
    return {origin, send(std::move(request), endpoints.timeout)};
}

}  // namespace

std::uint8_t backend_key_provider(std::string_view backend) {
    if (backend == "groq") return 0;
    if (backend == "openai" || backend == "openai-realtime") return 1;
    if (backend == "deepgram" || backend == "deepgram-streaming") return 2;
    return 3;
}

KeyVerdict key_test_request(std::string_view url, std::uint8_t provider, std::string_view key,
                            std::chrono::nanoseconds timeout) {
    // Checked before anything is built, so a malformed key never leaves the machine.
    if (!key_bytes_ok(key)) return verdict(Kind::NotAKey);
    net::Request request;
    request.url = std::string(url);
    request.headers.add("Authorization", (provider == 2 ? "Token " : "Bearer ") + std::string(key));
    return send(std::move(request), timeout);
}

KeyVerdict model_file_check(const std::string& path) {
    std::error_code ec;
    // Only a clear "does not exist" ends here. If the lookup itself failed, the code goes on to
    // the open, and that first error is preferred in the message below.
    if (!std::filesystem::exists(path, ec) && !ec) return verdict(Kind::ModelProblem, 0, "no model at " + path);
    // Opened without blocking: a FIFO named as the model never holds the check.
    auto file = open_regular_file(path, LinkRule::Follow);
    if (!file) {
        const std::string why = ec ? ec.message() : file.error().code.message();
        return verdict(Kind::ModelProblem, 0, "cannot read " + path + ": " + why);
    }
    unsigned char magic[4] = {};
    ssize_t got = 0;
    // A read interrupted by a signal is started again instead of being taken for a bad file.
    do {
        got = ::read(file->get(), magic, sizeof magic);
    } while (got < 0 && errno == EINTR);
    // Covers a failed read (-1) as well as files shorter than four bytes, such as an empty one.
    if (got < 4) return verdict(Kind::NotAModelFile);
    // The first byte is the lowest, whatever the byte order of the machine: 6C 6D 67 67 in the
    // file gives 0x67676D6C.
    const std::uint32_t value = std::uint32_t{magic[0]} | std::uint32_t{magic[1]} << 8 | std::uint32_t{magic[2]} << 16 |
                                std::uint32_t{magic[3]} << 24;
    if (value != 0x67676D6C) return verdict(Kind::NotAModelFile);
    // On success this call clears ec, so an error left over from the existence check cannot fail
    // the test below.
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) return verdict(Kind::ModelProblem, 0, "cannot read " + path + ": " + ec.message());
    return verdict(Kind::ModelFile, size);
}

// The backend name is read only when the target is neither Llm nor Speech. The names handled one
// by one must come before the provider lookup, which returns 3 for them and would report them as
// unknown.
KeyTestResult key_test(const Config& config, const KeyTarget& target, const EnvLookup& env,
                       const KeyTestEndpoints& endpoints) {
    if (target.kind == KeyTarget::Kind::Llm) return llm_test(config, env, endpoints);
    if (target.kind == KeyTarget::Kind::Speech) return speech_test(config, env, endpoints);
    const std::string& b = target.backend;
    if (b == "local" || b == "local-whisper") return {{}, model_file_check(whisper_model_path(config, env))};
    if (b == "local-vosk" || b == "local-parakeet") {
        return {{}, verdict(Kind::NotTestable, 0, "this backend is not implemented yet")};
    }
    if (b == "openai-compatible-realtime") {
        return {{}, verdict(Kind::NotTestable, 0, "a realtime server of your own answers only a live session")};
    }
    if (b == "asr" || b == "asr-sidecar" || b == "vibevoice") return sidecar_test(config, env, endpoints);
    const std::uint8_t provider = backend_key_provider(b);
    if (provider == 3) return {{}, verdict(Kind::NotTestable, 0, "parlox does not know this backend")};
    return provider_test(provider, config, env, endpoints);
}

std::string key_verdict_text(const KeyVerdict& v) {
    switch (v.kind) {
    case Kind::Valid: return "valid, " + std::to_string(v.number) + " ms";
    case Kind::Rejected: return "rejected: the provider does not know this key (401)";
    case Kind::Limited: return "limited: a real key, without access to this (403)";
    case Kind::Unreachable: return "unreachable: " + v.text;
    case Kind::Unexpected: return "unexpected answer: HTTP " + std::to_string(v.number);
    case Kind::NoKey: return "no key to test";
    case Kind::NotAKey: return "not a key: it holds a space, a line break or another odd character";
    // Whole millions of bytes, rounded down: 147,900,000 gives 147 MB, and a file under one
    // million bytes shows 0 MB.
    case Kind::ModelFile: return "a whisper.cpp model, " + std::to_string(v.number / 1'000'000) + " MB";
    case Kind::NotAModelFile: return "not a whisper.cpp model file";
    // Printed without a prefix because model_file_check already puts the full phrase and the path
    // in the text.
    case Kind::ModelProblem: return v.text;
    case Kind::NotTestable: return "not testable: " + v.text;
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
    // when a new kind lacks its text.
    return {};
}

}  // namespace parlox::config::setup
