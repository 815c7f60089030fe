// A voice-activity detector that answers a script: one probability per
// frame, then the last one for ever (0 for an empty script).
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "silencegate/voice_activity_detector.hpp"

namespace silencegate::testing {

struct ScriptLog {
    std::size_t predictions = 0;
    std::size_t resets = 0;
};

class ScriptedVad final : public VoiceActivityDetector {
public:
    explicit ScriptedVad(std::vector<float> script, std::shared_ptr<ScriptLog> log = nullptr)
        : script_(std::move(script)), log_(std::move(log)) {}

    float predict(std::span<const std::int16_t, kVadFrameSamples>) override {
        if (log_) log_->predictions += 1;
        if (script_.empty()) return 0.0f;
        const float p = script_[std::min(next_, script_.size() - 1)];
        next_ += 1;
        return p;
    }

    void reset() override {
        if (log_) log_->resets += 1;
        next_ = 0;
    }

private:
    std::vector<float> script_;
    std::size_t next_ = 0;
    std::shared_ptr<ScriptLog> log_;
};

// A factory for the gate, the map and the clip analysis.
inline VadFactory scripted(std::vector<float> script, std::shared_ptr<ScriptLog> log = nullptr) {
    return [script = std::move(script), log = std::move(log)] {
        return std::make_unique<ScriptedVad>(script, log);
    };
}

}  // namespace silencegate::testing
