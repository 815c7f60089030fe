// One small request that tells whether an API key works, or a look at the
// whisper model file: a verdict in a few words, never an exception. Blocking:
// it runs on a job thread, at most one request, within the endpoints'
// time-out (plus connecting).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/types.hpp"
#include "util/env.hpp"

namespace parlox::config::setup {

// Where the tests send their request, and how long they wait. Tests point
// these at 127.0.0.1.
struct KeyTestEndpoints {
    std::string groq_url = "https://api.groq.com/openai/v1/models";
    std::string openai_url = "https://api.openai.com/v1/models";
    std::string deepgram_url = "https://api.deepgram.com/v1/projects";
    std::string openrouter_url = "https://openrouter.ai/api/v1/key";
    std::chrono::nanoseconds timeout = std::chrono::seconds(5);
};

// What is tested: a transcription back end (by name), the [llm] key or the
// [tts] key.
struct KeyTarget {
    enum class Kind : std::uint8_t { Backend, Llm, Speech };
    Kind kind = Kind::Backend;
    std::string backend;
};

// Where the tested key came from.
struct KeyOrigin {
    enum class Kind : std::uint8_t { Environment, ConfigFile, None };
    Kind kind = Kind::None;
    std::string variable;  // Environment
    friend bool operator==(const KeyOrigin&, const KeyOrigin&) = default;
};

struct KeyVerdict {
    enum class Kind : std::uint8_t {
        Valid, Rejected, Limited, Unreachable, Unexpected, NoKey, NotAKey, ModelFile, NotAModelFile, ModelProblem,
        NotTestable,
    };
    Kind kind = Kind::NoKey;
    std::uint64_t number = 0;  // Valid: milliseconds; Unexpected: the status; ModelFile: bytes
    std::string text;          // Unreachable, ModelProblem, NotTestable: the reason
    friend bool operator==(const KeyVerdict&, const KeyVerdict&) = default;
};

struct KeyTestResult {
    KeyOrigin source;
    KeyVerdict verdict;
};

// 0 Groq, 1 OpenAI, 2 Deepgram, 3 none (exact, case-sensitive names).
std::uint8_t backend_key_provider(std::string_view backend);

KeyTestResult key_test(const Config& config, const KeyTarget& target, const EnvLookup& env,
                       const KeyTestEndpoints& endpoints);
// GET `url` with the key: "Token " for Deepgram (provider 2), bearer else.
KeyVerdict key_test_request(std::string_view url, std::uint8_t provider, std::string_view key,
                            std::chrono::nanoseconds timeout);
// The file local-whisper would load: a ggml model, or why not.
KeyVerdict model_file_check(const std::string& path);
std::string key_verdict_text(const KeyVerdict& verdict);

}  // namespace parlox::config::setup
