#pragma once

// A whisper engine that answers each decode as scripted and records what it
// was asked: the request, the sample count, the zeros at the end and the
// state that ran it.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "transcription/whisper_engine.hpp"

namespace parlox::testing {

// One scripted answer of full().
struct FakeDecode {
    std::vector<transcription::WhisperSegment> segments;
    std::optional<std::string> error;  // full() fails with it
    bool throws = false;               // full() throws

    static FakeDecode text(std::string text);
    static FakeDecode failure(std::string error);
    static FakeDecode exception();
};

struct RecordedDecode {
    transcription::DecodeRequest request;
    std::size_t samples = 0;
    std::size_t trailing_zeros = 0;
    int state = 0;             // 1 for the first state made, counting up
    std::vector<float> audio;  // only while keep_audio is set
};

class FakeWhisperEngine final : public transcription::WhisperEngine {
public:
    FakeWhisperEngine();

    Result<std::shared_ptr<const transcription::WhisperModel>> load(const std::string& path,
                                                                    bool flash_attn) const override;
    bool available() const override;

    // Script, read by every model of this engine.
    void set_multilingual(bool multilingual);
    void set_available(bool available);
    void fail_loads(std::string error);
    // After `after` more successful new_state() calls, the next `count` fail
    // with `error`.
    void fail_states(std::size_t count, std::string error, std::size_t after = 0);
    // Answers in order; once they run out, `fallback` (when set) answers,
    // else no segments.
    void script(std::vector<FakeDecode> answers);
    void set_fallback(std::function<FakeDecode(const RecordedDecode&)> fallback);
    void keep_audio(bool keep);

    std::vector<RecordedDecode> decodes() const;
    std::size_t states_made() const;
    std::vector<std::pair<std::string, bool>> loads() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace parlox::testing
