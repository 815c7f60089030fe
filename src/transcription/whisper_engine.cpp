/*
 * Holds the parts of the whisper seam that need no library: the interfaces' destructors, the
 * compile-time answer to whether whisper.cpp is built in, and an engine whose load fails, which
 * built_in_whisper_engine also returns when PARLOX_WHISPER_CPP is off.
 */
#include "transcription/whisper_engine.hpp"

namespace parlox::transcription {

WhisperState::~WhisperState() = default;
WhisperModel::~WhisperModel() = default;
WhisperEngine::~WhisperEngine() = default;

bool whisper_built_in() {
#if PARLOX_WHISPER_CPP
    return true;
#else
    return false;
#endif
}

namespace {

class UnavailableEngine final : public WhisperEngine {
public:
    Result<std::shared_ptr<const WhisperModel>> load(const std::string&, bool) const override {
        return fail("whisper.cpp is not available in this build");
    }
    bool available() const override { return false; }
};

}  // namespace

std::shared_ptr<const WhisperEngine> unavailable_whisper_engine() {
    // Initialised once even when threads race here; sharing it is fine because the engine has no
    // state.
    static const auto engine = std::make_shared<const UnavailableEngine>();
    return engine;
}

#if !PARLOX_WHISPER_CPP
std::shared_ptr<const WhisperEngine> built_in_whisper_engine() { return unavailable_whisper_engine(); }
#endif

}  // namespace parlox::transcription
