// The setup wizard's read-aloud test: the sample sentence synthesised with
// the wizard's speech answers and played on the default output, stopped
// within about 50 ms when asked.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/playback.hpp"
#include "cli/tui/env_snapshot.hpp"
#include "cli/tui/requests.hpp"
#include "config/types.hpp"
#include "tts/backend.hpp"
#include "util/error.hpp"

namespace parlox::cli::tui {

inline constexpr const char* kSampleSentence = "This is how parlox reads your text aloud.";

struct SetupTestResult {
    enum class Kind : std::uint8_t { Done, Cancelled, Failed };
    Kind kind = Kind::Done;
    std::string error;  // Failed: one line
    friend bool operator==(const SetupTestResult&, const SetupTestResult&) = default;
};

// How the test reaches the speech service and the speakers; tests replace both.
struct SampleSpeech {
    std::function<Result<std::unique_ptr<tts::TtsBackend>>(const config::TtsConfig&, std::optional<std::string> key)>
        backend;
    audio::PlaybackEnv playback;
};
SampleSpeech real_sample_speech();

// The key the test sends: [tts] api_key, else the provider's variable, else
// the provider's section in the answers; none for the back ends that need none.
std::optional<std::string> sample_key(const SetupTestRequest& answers, const EnvSnapshot& env);

// Builds the back end and a runtime of its own for one test, on the calling
// thread; `cancel` is looked at every 50 ms.
SetupTestResult worker_setup_test(const SetupTestRequest& answers, const EnvSnapshot& env,
                                  const std::shared_ptr<std::atomic<bool>>& cancel, const SampleSpeech& speech);

}  // namespace parlox::cli::tui
