#pragma once

// The seam between the local whisper back end and whisper.cpp: a loaded
// model shared read-only by every decode, and one decoding state per call.
// Only whisper_cpp_engine.cpp knows the library; tests script a fake.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace parlox::transcription {

// What one decode asks of the library besides the audio. Only the real
// adapter maps it onto whisper_full_params; everything not named here keeps
// the library's default.
struct DecodeRequest {
    int n_threads = 4;
    std::optional<std::string> language;  // none: the library detects it
    std::optional<std::string> prompt;    // none or non-empty
    bool recording_window = false;        // no text context carried between windows

    bool operator==(const DecodeRequest&) const = default;
};

struct WhisperToken {
    std::optional<std::string> text;  // none: the library had no text for it
    float p = 0.0f;

    bool operator==(const WhisperToken&) const = default;
};

// Times in the library's 10-ms units, as it reports them (may be negative).
struct WhisperSegment {
    std::optional<std::string> text;  // raw bytes, possibly invalid UTF-8
    std::int64_t t0 = 0;
    std::int64_t t1 = 0;
    float no_speech_prob = 0.0f;
    std::vector<WhisperToken> tokens;

    bool operator==(const WhisperSegment&) const = default;
};

// One decoding state: used by one thread at a time. It keeps its model alive.
class WhisperState {
public:
    virtual ~WhisperState();
    // Errors carry the library's own words.
    virtual Status full(const DecodeRequest& request, std::span<const float> samples) = 0;
    // The segments of the last successful full().
    virtual std::vector<WhisperSegment> segments() const = 0;
};

class WhisperModel {
public:
    virtual ~WhisperModel();
    virtual bool is_multilingual() const = 0;
    // Callable from any thread at once.
    virtual Result<std::unique_ptr<WhisperState>> new_state() const = 0;
};

class WhisperEngine {
public:
    virtual ~WhisperEngine();
    // Errors carry the library's own words.
    virtual Result<std::shared_ptr<const WhisperModel>> load(const std::string& path, bool flash_attn) const = 0;
    // False for a build without whisper.cpp, whose load always fails.
    virtual bool available() const { return true; }
};

// whisper.cpp when this build has it, else an engine whose load fails with
// "whisper.cpp is not available in this build".
std::shared_ptr<const WhisperEngine> built_in_whisper_engine();
// The engine of a build without whisper.cpp.
std::shared_ptr<const WhisperEngine> unavailable_whisper_engine();
// Whether this build has whisper.cpp, as the engine's available() says,
// without linking the engine: a program that only reports it (parlox) is
// spared whisper.cpp and its tables, built at every start.
bool whisper_built_in();

}  // namespace parlox::transcription
