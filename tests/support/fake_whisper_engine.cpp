/*
 * Stands in for the speech engine with scripted decodes. The engine loads a model, the model makes
 * states, and a state's full() takes the next scripted answer and keeps its segments for
 * segments(). They all hold the same Shared, which carries both the script and the record of what
 * was asked, so models and states keep working after the engine object is gone. Its mutex guards
 * each access, as decodes may run on other threads than the test.
 */
#include "support/fake_whisper_engine.hpp"

#include <algorithm>
#include <stdexcept>

namespace parlox::testing {

using transcription::DecodeRequest;
using transcription::WhisperModel;
using transcription::WhisperSegment;
using transcription::WhisperState;

struct FakeWhisperEngine::Shared {
    mutable std::mutex mutex;
    bool multilingual = false;
    bool available = true;
    std::optional<std::string> load_error;
    std::size_t states_before_failure = 0;
    std::size_t state_failures = 0;
    std::string state_error;
    std::deque<FakeDecode> answers;
    std::function<FakeDecode(const RecordedDecode&)> fallback;
    bool keep_audio = false;
    std::vector<RecordedDecode> decodes;
    std::vector<std::pair<std::string, bool>> loads;
    int states = 0;
};

namespace {

class FakeState final : public WhisperState {
public:
    FakeState(std::shared_ptr<FakeWhisperEngine::Shared> shared, int id) : shared_(std::move(shared)), id_(id) {}

    Status full(const DecodeRequest& request, std::span<const float> samples) override {
        RecordedDecode r;
        r.request = request;
        r.samples = samples.size();
        // Searches from the back for the last non-zero sample, so the distance is the length of
        // the silent tail: 0.5, 0, 0 gives 2. Input that is empty or wholly zero gives its full
        // size.
        const auto last = std::find_if(samples.rbegin(), samples.rend(), [](float s) { return s != 0.0f; });
        r.trailing_zeros = static_cast<std::size_t>(last - samples.rbegin());
        r.state = id_;
        FakeDecode answer;
        {
            std::lock_guard lk(shared_->mutex);
            if (shared_->keep_audio) r.audio.assign(samples.begin(), samples.end());
            // Scripted answers go first, in order, then the fallback; with neither, a default
            // FakeDecode is used.
            if (!shared_->answers.empty()) {
                answer = std::move(shared_->answers.front());
                shared_->answers.pop_front();
            } else if (shared_->fallback) {
                // Runs with the shared mutex held, so the fallback must not call the engine's
                // methods, which would lock it again. It sees the audio only if keep_audio is on.
                answer = shared_->fallback(r);
            }
            // Recorded before the outcome is acted on, so decodes that fail or throw are listed
            // too. r is moved from here, hence after the fallback has read it.
            shared_->decodes.push_back(std::move(r));
        }
        // Cleared first, so that after a failed decode segments() is empty instead of showing the
        // previous result.
        segments_.clear();
        if (answer.throws) throw std::runtime_error("scripted throw");
        if (answer.error) return fail(*answer.error);
        segments_ = std::move(answer.segments);
        return {};
    }

    std::vector<WhisperSegment> segments() const override { return segments_; }

private:
    std::shared_ptr<FakeWhisperEngine::Shared> shared_;
    int id_;
    std::vector<WhisperSegment> segments_;
};

class FakeModel final : public WhisperModel {
public:
    explicit FakeModel(std::shared_ptr<FakeWhisperEngine::Shared> shared) : shared_(std::move(shared)) {}

    // Read from the shared script at each call, so set_multilingual also affects models that are
    // already loaded.
    bool is_multilingual() const override {
        std::lock_guard lk(shared_->mutex);
        return shared_->multilingual;
    }

    Result<std::unique_ptr<WhisperState>> new_state() const override {
        std::lock_guard lk(shared_->mutex);
        // The successes are used up before the failures: with after 1 and count 2, the first state
        // is made, the next two requests fail, and later ones succeed again.
        if (shared_->states_before_failure > 0) {
            --shared_->states_before_failure;
        } else if (shared_->state_failures > 0) {
            --shared_->state_failures;
            return fail(shared_->state_error);
        }
        // Ids start at 1 and a failed request takes none, so states_made() counts successes only.
        return std::make_unique<FakeState>(shared_, ++shared_->states);
    }

private:
    std::shared_ptr<FakeWhisperEngine::Shared> shared_;
};

}  // namespace

FakeDecode FakeDecode::text(std::string text) {
    FakeDecode d;
    WhisperSegment s;
    s.text = std::move(text);
    d.segments.push_back(std::move(s));
    return d;
}

FakeDecode FakeDecode::failure(std::string error) {
    FakeDecode d;
    d.error = std::move(error);
    return d;
}

FakeDecode FakeDecode::exception() {
    FakeDecode d;
    d.throws = true;
    return d;
}

FakeWhisperEngine::FakeWhisperEngine() : shared_(std::make_shared<Shared>()) {}

Result<std::shared_ptr<const WhisperModel>> FakeWhisperEngine::load(const std::string& path, bool flash_attn) const {
    std::lock_guard lk(shared_->mutex);
    // Noted before the error check, so failed loads show up in loads() as well.
    shared_->loads.emplace_back(path, flash_attn);
    // The error is not used up: once set, it fails each later load.
    if (shared_->load_error) return fail(*shared_->load_error);
    return std::make_shared<FakeModel>(shared_);
}

bool FakeWhisperEngine::available() const {
    std::lock_guard lk(shared_->mutex);
    return shared_->available;
}

void FakeWhisperEngine::set_multilingual(bool multilingual) {
    std::lock_guard lk(shared_->mutex);
    shared_->multilingual = multilingual;
}

void FakeWhisperEngine::set_available(bool available) {
    std::lock_guard lk(shared_->mutex);
    shared_->available = available;
}

void FakeWhisperEngine::fail_loads(std::string error) {
    std::lock_guard lk(shared_->mutex);
    shared_->load_error = std::move(error);
}

void FakeWhisperEngine::fail_states(std::size_t count, std::string error, std::size_t after) {
    std::lock_guard lk(shared_->mutex);
    // Replaces what is left of an earlier plan instead of adding to it.
    shared_->states_before_failure = after;
    shared_->state_failures = count;
    shared_->state_error = std::move(error);
}

void FakeWhisperEngine::script(std::vector<FakeDecode> answers) {
    std::lock_guard lk(shared_->mutex);
    // Added behind answers not yet used, so several calls make one longer script.
    for (auto& a : answers) shared_->answers.push_back(std::move(a));
}

void FakeWhisperEngine::set_fallback(std::function<FakeDecode(const RecordedDecode&)> fallback) {
    std::lock_guard lk(shared_->mutex);
    shared_->fallback = std::move(fallback);
}

void FakeWhisperEngine::keep_audio(bool keep) {
    std::lock_guard lk(shared_->mutex);
    // Takes effect from the next decode; records already made do not change.
    shared_->keep_audio = keep;
}

std::vector<RecordedDecode> FakeWhisperEngine::decodes() const {
    std::lock_guard lk(shared_->mutex);
    // Returns a copy, so the test can look through it while further decodes are recorded.
    return shared_->decodes;
}

std::size_t FakeWhisperEngine::states_made() const {
    std::lock_guard lk(shared_->mutex);
    return static_cast<std::size_t>(shared_->states);
}

std::vector<std::pair<std::string, bool>> FakeWhisperEngine::loads() const {
    std::lock_guard lk(shared_->mutex);
    return shared_->loads;
}

}  // namespace parlox::testing
