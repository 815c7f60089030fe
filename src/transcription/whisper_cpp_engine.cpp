/*
 * Runs whisper.cpp on the CPU behind the engine, model and state interfaces. The engine loads a
 * file into a context, the model creates states from it, and a state decodes samples with full()
 * before segments() copies the result out. Model and states share ownership of the context, so it
 * is freed when the last of them goes. Error texts come from the library's log, gathered per
 * thread while an ErrorScope is alive.
 */
#include "transcription/whisper_cpp_engine.hpp"

#include <mutex>
#include <optional>
#include <string>

#include "log/log.hpp"

namespace parlox::transcription {

namespace {

constexpr const char* kWhisperCppEngineLog = "parloxd::transcription::whisper";
constexpr float kEntropyThreshold = 2.6f;

// The library reports why a call failed only in its log, on the calling
// thread: the first error line of a call is its cause (a failed load adds a
// generic "failed to load model" after the reason).
thread_local std::optional<std::string> t_first_error;

void forward_log(ggml_log_level level, const char* text, void*) {
    std::string line = text ? text : "";
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.empty()) return;
    if (level == GGML_LOG_LEVEL_ERROR && !t_first_error) {
        // "whisper_model_load: invalid model data (bad magic)": the
        // reason without the function that logged it.
        const auto colon = line.find(": ");
        // The prefix is cut only if no blank comes before the colon, as in a function name.
        // "failed to open: x" has one, so that line is kept whole.
        t_first_error = colon != std::string::npos && line.find(' ') > colon ? line.substr(colon + 2) : line;
    }
    log::debug(kWhisperCppEngineLog, "{}", line);
}

// The library keeps one log callback for the whole process, so it is installed once even when
// several threads load models.
void route_library_log() {
    static std::once_flag once;
    std::call_once(once, [] { whisper_log_set(forward_log, nullptr); });
}

// Collects the error text of one library call on this thread.
class ErrorScope {
public:
    // Clears anything left by an earlier call on this thread, so an old error cannot be reported
    // for a new failure. Scopes must not be nested, since an inner one would wipe what the outer
    // one collected.
    ErrorScope() { t_first_error.reset(); }
    ~ErrorScope() { t_first_error.reset(); }
    ErrorScope(const ErrorScope&) = delete;
    ErrorScope& operator=(const ErrorScope&) = delete;

    std::string text(std::string_view fallback) const { return t_first_error.value_or(std::string(fallback)); }
};

using SharedContext = std::shared_ptr<whisper_context>;

// Owns the raw state. The destructor body frees it before the context member is released, so the
// context outlives it.
class CppState final : public WhisperState {
public:
    CppState(SharedContext context, whisper_state* state) : context_(std::move(context)), state_(state) {}
    ~CppState() override { whisper_free_state(state_); }
    CppState(const CppState&) = delete;
    CppState& operator=(const CppState&) = delete;

    Status full(const DecodeRequest& request, std::span<const float> samples) override {
        // The parameters point into the strings of `request`, which therefore has to stay alive
        // and unchanged until the call returns.
        const whisper_full_params params = whisper_cpp_full_params(request);
        ErrorScope errors;
        const int rc = whisper_full_with_state(context_.get(), state_, params, samples.data(),
                                               static_cast<int>(samples.size()));
        if (rc != 0) return fail(errors.text("whisper_full_with_state returned " + std::to_string(rc)));
        return {};
    }

    // Reads what the last full() left in the state. Texts are copied, so the result stays valid
    // after another decode or after the state is gone. The times t0 and t1 stay in the library's
    // units of 10 ms.
    std::vector<WhisperSegment> segments() const override {
        std::vector<WhisperSegment> out;
        const int n = whisper_full_n_segments_from_state(state_);
        for (int i = 0; i < n; ++i) {
            WhisperSegment s;
            if (const char* text = whisper_full_get_segment_text_from_state(state_, i)) s.text = text;
            s.t0 = whisper_full_get_segment_t0_from_state(state_, i);
            s.t1 = whisper_full_get_segment_t1_from_state(state_, i);
            s.no_speech_prob = whisper_full_get_segment_no_speech_prob_from_state(state_, i);
            const int tokens = whisper_full_n_tokens_from_state(state_, i);
            for (int t = 0; t < tokens; ++t) {
                WhisperToken token;
                if (const char* text = whisper_full_get_token_text_from_state(context_.get(), state_, i, t)) {
                    token.text = text;
                }
                token.p = whisper_full_get_token_p_from_state(state_, i, t);
                s.tokens.push_back(std::move(token));
            }
            out.push_back(std::move(s));
        }
        return out;
    }

private:
    SharedContext context_;  // the state reads the model's weights
    whisper_state* state_;
};

class CppModel final : public WhisperModel {
public:
    explicit CppModel(SharedContext context) : context_(std::move(context)) {}

    bool is_multilingual() const override { return whisper_is_multilingual(context_.get()) != 0; }

    // The new state gets its own share of the context and may outlive this model.
    Result<std::unique_ptr<WhisperState>> new_state() const override {
        ErrorScope errors;
        whisper_state* state = whisper_init_state(context_.get());
        if (!state) return fail(errors.text("whisper_init_state failed"));
        return std::make_unique<CppState>(context_, state);
    }

private:
    SharedContext context_;
};

class CppEngine final : public WhisperEngine {
public:
    Result<std::shared_ptr<const WhisperModel>> load(const std::string& path, bool flash_attn) const override {
        // Must come before loading, or the reason for a failed load would not reach forward_log.
        route_library_log();
        ErrorScope errors;
        // Loads the model without a decoding state; each new_state() call allocates its own.
        whisper_context* context =
            whisper_init_from_file_with_params_no_state(path.c_str(), whisper_cpp_context_params(flash_attn));
        if (!context) return fail(errors.text("the model could not be loaded"));
        return std::make_shared<CppModel>(SharedContext(context, whisper_free));
    }
};

}  // namespace

whisper_context_params whisper_cpp_context_params(bool flash_attn) {
    whisper_context_params p = whisper_context_default_params();
    p.use_gpu = false;
    p.flash_attn = flash_attn;
    p.gpu_device = 0;
    p.dtw_token_timestamps = false;
    return p;
}

// The result borrows the language and prompt strings, so it must not be used after `request` is
// gone.
whisper_full_params whisper_cpp_full_params(const DecodeRequest& request) {
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.greedy.best_of = 1;
    p.n_threads = request.n_threads;
    // The library's default is "en"; none asks it to detect the language.
    p.language = request.language ? request.language->c_str() : nullptr;
    p.initial_prompt = request.prompt ? request.prompt->c_str() : nullptr;
    p.no_context = true;
    p.print_special = false;
    p.print_progress = false;
    p.print_realtime = false;
    p.print_timestamps = false;
    p.suppress_nst = true;
    p.entropy_thold = kEntropyThreshold;
    // no_context above concerns text from earlier calls; a limit of 0 also stops text decoded
    // within this call from guiding its next window.
    if (request.recording_window) p.n_max_text_ctx = 0;
    return p;
}

std::shared_ptr<const WhisperEngine> built_in_whisper_engine() {
    // Created on first use, which the language makes thread-safe; the engine has no members, so
    // all callers can share it.
    static const auto engine = std::make_shared<const CppEngine>();
    return engine;
}

}  // namespace parlox::transcription
