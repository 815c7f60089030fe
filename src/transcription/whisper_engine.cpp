#include "transcription/whisper_engine.hpp"

namespace parlox::transcription {

WhisperState::~WhisperState() = default;
WhisperModel::~WhisperModel() = default;
WhisperEngine::~WhisperEngine() = default;

#if !PARLOX_WHISPER_CPP
namespace {

class UnavailableEngine final : public WhisperEngine {
public:
    Result<std::shared_ptr<const WhisperModel>> load(const std::string&, bool) const override {
        return fail("whisper.cpp is not available in this build");
    }
    bool available() const override { return false; }
};

}  // namespace

std::shared_ptr<const WhisperEngine> built_in_whisper_engine() {
    static const auto engine = std::make_shared<const UnavailableEngine>();
    return engine;
}
#endif

}  // namespace parlox::transcription
