/*
 * Turns WAV clips into text or timed segments with a model that the constructor loads and later
 * calls share. A call reads the samples, builds a DecodeRequest and hands the decoding to the
 * blocking pool, where the job makes its own state. Plain transcription decodes a short clip in
 * one go and a long one window by window, then joins the texts. Timed transcription uses windows
 * at every length and shifts each segment by its window's start. Failures travel as Result values,
 * and an exception from a job is turned into one where the job is awaited.
 */
#include "transcription/local_whisper.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <thread>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "log/log.hpp"
#include "promptecho/prompt_echo.hpp"
#include "runtime/blocking.hpp"
#include "unitext/utf8.hpp"
#include "util/quoted.hpp"
#include "util/utf8.hpp"

namespace parlox::transcription {

namespace {

constexpr const char* kLocalWhisperLog = "parloxd::transcription";
constexpr std::uint32_t kWhisperRate = 16000;
// Texts below this count skip the echo test, so a short answer that happens to repeat words of the
// prompt is kept.
constexpr std::size_t kEchoMinWords = 6;
// A mean of -1.0 is a typical token probability of about 0.37. This limit and the next work as a
// pair: a segment is dropped only when it crosses both.
constexpr double kMinLogProb = -1.0;
constexpr double kMaxNoSpeech = 0.6;

double seconds(std::uint64_t samples) { return static_cast<double>(samples) / kWhisperRate; }

bool is_letter(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return u_isUAlphabetic(static_cast<UChar32>(c));
}

// Counts runs of alphanumeric characters. An apostrophe or an invalid byte ends a run, so "don't
// stop" counts as 3.
std::size_t word_count(std::string_view text) {
    std::size_t words = 0;
    bool in_word = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const unitext::Step s = unitext::step_at(text, pos);
        const bool part = s.valid && unitext::is_alphanumeric(s.value);
        if (part && !in_word) ++words;
        in_word = part;
        pos += s.size;
    }
    return words;
}

// Cuts the window down to the samples there are. start is limited first because std::clamp needs
// its lower bound to be no greater than its upper one. With 100 samples, 80..120 gives 80..100 and
// 150..200 gives an empty span.
std::span<const std::int16_t> window_samples(std::span<const std::int16_t> samples, const DecodeWindow& w) {
    const std::size_t start = std::min<std::size_t>(w.start, samples.size());
    const std::size_t end = std::clamp<std::size_t>(w.end, start, samples.size());
    return samples.subspan(start, end - start);
}

// Marks tokens such as "[_BEG_]" or "<|en|>", and those without text, which are not spoken words.
// Leaving them out keeps them from shifting a segment's mean log probability.
bool is_special_token(const WhisperToken& t) {
    if (!t.text) return true;
    const std::string& s = *t.text;
    return s.size() >= 2 && (s.starts_with("[_") || s.starts_with("<|"));
}

Result<std::vector<std::int16_t>> read_clip(audio::ByteView wav) {
    auto header = audio::read_wav_header(wav);
    if (!header) return std::unexpected(std::move(header.error()));
    return audio::read_wav_i16(wav, *header);
}

}  // namespace

Segmentation parse_segmentation(std::string_view text) {
    std::string value(utf8::trim(text));
    // Changes only A to Z, whatever the locale; std::tolower would depend on it and is undefined
    // for a negative char.
    std::transform(value.begin(), value.end(), value.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (value == "silence") return Segmentation::Silence;
    if (value == "window") return Segmentation::Window;
    if (value == "none") return Segmentation::None;
    log::warn(kLocalWhisperLog, "unknown local-whisper segmentation {}, using \"silence\"", value);
    return Segmentation::Silence;
}

int decode_threads() {
    const unsigned n = std::thread::hardware_concurrency();
    if (n == 0) return 4;
    return static_cast<int>(std::min(n, 8u));
}

DecodeRequest decode_params(std::string_view language, bool multilingual, const std::optional<std::string>& prompt) {
    DecodeRequest r;
    r.n_threads = decode_threads();
    const std::string_view lang = utf8::trim(language);
    if (utf8::equals_ascii_nocase(lang, "auto")) {
        // On a multilingual model r.language keeps its default, just as it does for an empty
        // setting.
        if (!multilingual) r.language = "en";
    } else if (!lang.empty()) {
        r.language = std::string(lang);
    }
    // An empty prompt counts as none. decode_windows tests request.prompt before its echo check,
    // so without a prompt no window is dropped as an echo.
    if (prompt && !prompt->empty()) r.prompt = *prompt;
    return r;
}

std::vector<float> decode_input(std::span<const std::int16_t> samples) {
    // Under about a second whisper.cpp answers with no text at all, or
    // decodes badly; zeros after the speech let a short "yes" through.
    std::vector<float> out(std::max(samples.size(), kMinDecodeSamples), 0.0f);
    // Writes only the first samples.size() elements and leaves the zeros behind them: 8,000
    // samples give 17,600 floats, the last 9,600 of them silent. 32767 becomes 1.0, and -32768
    // lands just below -1.0.
    std::transform(samples.begin(), samples.end(), out.begin(),
                   [](std::int16_t s) { return static_cast<float>(s) / 32767.0f; });
    return out;
}

// What an exception_ptr holds can be read only by throwing it again. The pointer must not be null,
// since rethrowing a null one is undefined; callers fill it in a catch block first.
std::string describe_task_failure(std::exception_ptr failure) {
    try {
        std::rethrow_exception(std::move(failure));
    } catch (const std::exception& e) {
        return fmt::format("the decoding task failed: {}", e.what());
    } catch (...) {
        return "the decoding task failed";
    }
}

Result<std::unique_ptr<WhisperState>> fresh_state(const WhisperModel& model) {
    auto state = model.new_state();
    if (!state) return fail("failed to create whisper state: " + state.error().full_text());
    return state;
}

Result<std::string> decode_text(WhisperState& state, std::span<const float> samples, const DecodeRequest& request) {
    if (auto ok = state.full(request, samples); !ok) {
        return fail("whisper inference failed: " + ok.error().full_text());
    }
    std::string text;
    // Whisper's segments bring their own leading spaces, so they are joined without a separator
    // and the final trim removes the outer ones. A segment without text adds nothing.
    for (const WhisperSegment& s : state.segments()) {
        if (s.text) text += utf8::decode_lossy(*s.text);
    }
    return std::string(utf8::trim(text));
}

// Finds the phrases first, then groups them so that one full() call can cover several. Both
// long-clip paths, in transcribe and stream_whole, call this from inside their pool job.
std::vector<DecodeWindow> plan_decode_windows(std::span<const std::int16_t> samples, std::uint64_t phrase_silence_ms,
                                              config::VadKind vad) {
    const auto phrases = split_phrases(samples, phrase_silence_ms, true, split_gate_config(vad, true));
    auto windows = group_phrases(phrases, kWhisperRate, {}, true);
    log::debug(kLocalWhisperLog, "local whisper: {} phrase(s) in {} decode window(s) (whisper full() calls) for a {:.1f}s dictation",
               phrases.size(), windows.size(), seconds(samples.size()));
    return windows;
}

// Works in two passes: every window is decoded with the same state, then the texts are filtered
// and joined. An error in a late window therefore also gives up the texts decoded before it.
Result<std::string> decode_windows(WhisperState& state, std::span<const std::int16_t> samples,
                                   std::span<const DecodeWindow> windows, const DecodeRequest& request) {
    std::vector<std::string> texts;
    texts.reserve(windows.size());
    for (const DecodeWindow& w : windows) {
        const auto piece = window_samples(samples, w);
        auto text = decode_text(state, decode_input(piece), request);
        if (!text) return text;
        log::debug(kLocalWhisperLog, "batch window at {:.2f}s ({:.1f}s): {}", seconds(w.start), seconds(piece.size()),
                   quoted_form(*text));
        texts.push_back(std::move(*text));
    }
    std::string joined;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const std::string_view text = utf8::trim(texts[i]);
        if (text.empty()) continue;
        // Whisper can return the prompt as if it had been spoken. The cheap tests come first, and
        // only the suspect window is dropped while its neighbours stay.
        if (request.prompt && word_count(text) >= kEchoMinWords && promptecho::is_prompt_echo(text, *request.prompt)) {
            log::warn(kLocalWhisperLog, "discarding likely prompt-echo window at {:.2f}s ({} chars)", seconds(windows[i].start),
                      utf8::char_count(text));
            continue;
        }
        if (!joined.empty()) joined += ' ';
        // A continued window carries on the sentence before it: "We went home" followed by a
        // continued "And slept" gives "We went home and slept".
        joined += windows[i].continued ? lower_first_letter(text) : std::string(text);
    }
    return joined;
}

Result<std::vector<Segment>> decode_recording_windows(const WhisperModel& model, std::span<const std::int16_t> samples,
                                                      std::span<const DecodeWindow> windows, DecodeRequest request) {
    std::vector<Segment> out;
    // Besides saving a state, this return keeps an empty list away from the last check, where 0
    // failures out of 0 windows would count as a total failure.
    if (windows.empty()) return out;
    auto state = fresh_state(model);
    if (!state) return std::unexpected(std::move(state.error()));
    // The request is this function's own copy, so the flag does not reach the caller's.
    request.recording_window = true;
    std::size_t failed = 0;
    for (const DecodeWindow& w : windows) {
        const auto piece = window_samples(samples, w);
        // Multiplying before dividing keeps the milliseconds: 8,000 samples give 500, while
        // dividing first would give 0.
        const std::uint64_t window_start_ms = w.start * 1000 / kWhisperRate;
        const std::uint64_t window_len_ms = piece.size() * 1000 / kWhisperRate;
        if (auto ok = (*state)->full(request, decode_input(piece)); !ok) {
            log::warn(kLocalWhisperLog, "whisper recording window at {} ms failed: whisper inference failed: {}", window_start_ms,
                      ok.error().full_text());
            // The old state is freed before the new one is made, so the two are not held at once.
            // If no new one can be made, the segments gathered so far are given up as well.
            state->reset();
            state = fresh_state(model);
            if (!state) return std::unexpected(std::move(state.error()));
            ++failed;
            continue;
        }
        // Stays true until a segment is kept. When the window's opening segment is dropped, the
        // next kept one takes its place and gets the lower-case start.
        bool first = true;
        for (const WhisperSegment& s : (*state)->segments()) {
            double logprob = 0.0;
            std::size_t counted = 0;
            for (const WhisperToken& t : s.tokens) {
                if (is_special_token(t)) continue;
                // The floor keeps the logarithm finite for a probability of 0, which then counts
                // as about -23.
                logprob += std::log(std::max(static_cast<double>(t.p), 1e-10));
                ++counted;
            }
            const std::string text = s.text ? utf8::decode_lossy(*s.text) : std::string();
            const std::string_view trimmed = utf8::trim(text);
            if (trimmed.empty()) continue;
            // Two tokens at 0.2 and 0.3 average about -1.41, below the limit; with a no-speech
            // probability of 0.7 the segment is dropped, with 0.5 it is kept. A segment with no
            // counted token is kept whatever its no-speech probability.
            if (counted > 0 && logprob / static_cast<double>(counted) < kMinLogProb &&
                static_cast<double>(s.no_speech_prob) > kMaxNoSpeech) {
                continue;
            }
            // Whisper counts time in steps of 10 ms, so 150 becomes 1,500; a negative time becomes
            // 0.
            const auto ms = [](std::int64_t t) { return static_cast<std::uint64_t>(std::max<std::int64_t>(t, 0)) * 10; };
            // Short windows are padded with zeros, so a segment may end after the real audio. Both
            // times are held within the window, and the end never comes before the start. In a
            // window of 2,000 ms that starts at 5,000 ms, times 150 and 260 give 6,500 and 7,000.
            const std::uint64_t rel_start = std::min(ms(s.t0), window_len_ms);
            const std::uint64_t rel_end = std::max(rel_start, std::min(ms(s.t1), window_len_ms));
            Segment seg;
            seg.text = w.continued && first ? lower_first_letter(trimmed) : std::string(trimmed);
            seg.start_ms = window_start_ms + rel_start;
            seg.end_ms = window_start_ms + rel_end;
            out.push_back(std::move(seg));
            first = false;
        }
    }
    // Only decoding errors count here. A chunk whose windows all decode to no text gives an empty
    // list, not an error.
    if (failed == windows.size()) return fail("whisper failed to decode every window of the chunk");
    return out;
}

std::string lower_first_letter(std::string_view text) {
    if (text.empty()) return {};
    const unitext::Step first = unitext::step_at(text, 0);
    // Text that opens with an invalid byte is returned as it is.
    if (!first.valid) return std::string(text);
    const std::string_view rest = text.substr(first.size);
    if (first.value == 'I') {
        // "I" or "I'm" keep the pronoun's capital; "It" and "In" do not.
        if (rest.empty()) return std::string(text);
        const unitext::Step next = unitext::step_at(rest, 0);
        return next.valid && is_letter(next.value) ? "i" + std::string(rest) : std::string(text);
    }
    if (first.value < 0x80) {
        if (first.value < 'A' || first.value > 'Z') return std::string(text);
        return static_cast<char>(first.value - 'A' + 'a') + std::string(rest);
    }
    if (!is_letter(first.value) || !unitext::is_upper_case(first.value)) return std::string(text);
    // Builds a new string because the lower-case form may take a different number of bytes. "Élan"
    // becomes "élan".
    return unitext::to_lower(text.substr(0, first.size)) + std::string(rest);
}

LocalWhisperBackend::LocalWhisperBackend(LocalWhisperSettings settings, std::shared_ptr<const WhisperEngine> engine,
                                         runtime::BlockingPool& pool)
    : settings_(std::move(settings)), engine_(std::move(engine)), pool_(&pool) {
    settings_.phrase_silence_ms = std::max<std::uint64_t>(settings_.phrase_silence_ms, 1);
    const std::string& path = settings_.model_path;
    std::string error;
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file passes the next check.
    if (::stat(path.c_str(), &st) != 0) {
        error = "model file not found: " + path + ". Run 'parlox setup' to download a model.";
    } else if (!S_ISREG(st.st_mode)) {
        // The model loads before the daemon listens: a FIFO would hold the
        // start for good and a device would be read without end.
        error = "model file is not a regular file: " + path + ". Run 'parlox setup' to download a model.";
    } else if (auto model = engine_->load(path, settings_.flash_attn)) {
        // `model` stays in scope in the two branches below, which read its error. model_ stays
        // null there, and that is what later calls test.
        model_ = std::move(*model);
    } else if (engine_->available()) {
        error = "failed to initialize whisper context: " + model.error().full_text();
    } else {
        error = model.error().full_text();
    }
    if (model_) {
        log::info(kLocalWhisperLog, "loaded whisper model from {}", path);
    } else {
        log::warn(kLocalWhisperLog, "failed to load whisper model from {}: {}", path, error);
    }
}

std::string LocalWhisperBackend::not_loaded(bool hint) const {
    std::string text = "whisper model not loaded from " + settings_.model_path;
    // This comes before the hint: without whisper.cpp in the build, downloading a model would not
    // help.
    if (!engine_->available()) {
        return text + ". This parloxd was built without whisper.cpp: rebuild it after scripts/build-whisper or "
                      "choose another [general] backend.";
    }
    if (hint) text += ". Run 'parlox setup' to download a model.";
    return text;
}

// Reads model_ without a check, so callers test it first.
DecodeRequest LocalWhisperBackend::request_for(const TranscribeOptions& options) const {
    DecodeRequest r = decode_params(options.language, model_->is_multilingual(), options.prompt);
    // A configured count replaces the one from decode_threads() and is not held to its limit of 8.
    // Zero or less leaves that count in place.
    if (settings_.threads > 0) r.n_threads = settings_.threads;
    return r;
}

runtime::Task<Result<std::string>> LocalWhisperBackend::transcribe(audio::ByteView wav,
                                                                   const TranscribeOptions& options) const {
    if (!model_) co_return fail(not_loaded(true));
    auto samples = read_clip(wav);
    if (!samples) co_return std::unexpected(std::move(samples.error()));
    std::shared_ptr<const WhisperModel> model = model_;
    const DecodeRequest request = request_for(options);
    const std::uint64_t silence_ms = settings_.phrase_silence_ms;
    const config::VadKind vad = options.vad;
    // The job owns its samples and request and shares the model, so it borrows nothing from this
    // coroutine or from the back end.
    auto job = [model, clip = std::move(*samples), request, silence_ms, vad]() -> Result<std::string> {
        // The limit is inclusive: exactly 448,000 samples still go through one full() call.
        if (clip.size() <= kWholeClipSamples) {
            auto state = fresh_state(*model);
            if (!state) return std::unexpected(std::move(state.error()));
            return decode_text(**state, decode_input(clip), request);
        }
        const auto windows = plan_decode_windows(clip, silence_ms, vad);
        auto state = fresh_state(*model);
        if (!state) return std::unexpected(std::move(state.error()));
        return decode_windows(**state, clip, windows, request);
    };
    auto work = runtime::run_blocking(*pool_, std::move(job));
    std::exception_ptr failure;
    try {
        // An exception thrown in the job surfaces at this await. It is kept and returned as an
        // error text instead of leaving the task.
        co_return co_await std::move(work);
    } catch (...) {
        failure = std::current_exception();
    }
    co_return fail(describe_task_failure(failure));
}

runtime::Task<Result<std::vector<Segment>>> LocalWhisperBackend::transcribe_timed(
    audio::ByteView wav, const TranscribeOptions& options) const {
    if (!model_) co_return fail(not_loaded(true));
    auto samples = read_clip(wav);
    if (!samples) co_return std::unexpected(std::move(samples.error()));
    const std::uint64_t silence_ms = settings_.phrase_silence_ms;
    // The caller's soft_voices choice counts here, where plan_decode_windows passes a fixed true.
    const silencegate::GateConfig gate = split_gate_config(options.vad, options.soft_voices);
    // Scanning a long recording takes time, so it runs on the pool too. The phrase count comes
    // back only for the log line.
    auto cut = runtime::run_blocking(*pool_, [&samples, silence_ms, &gate] {
        const auto phrases = split_phrases(*samples, silence_ms, false, gate);
        return std::make_pair(phrases.size(), recording_windows(*samples, phrases, kWhisperRate));
    });
    std::exception_ptr failure;
    try {
        const auto [phrases, windows] = co_await std::move(cut);
        log::debug(kLocalWhisperLog,
                   "local whisper: {} phrase(s) in {} decode window(s) (whisper full() calls) for a {:.1f}s recording "
                   "chunk",
                   phrases, windows.size(), seconds(samples->size()));
        // samples and windows are borrowed from this coroutine's frame. Awaiting the job inside
        // this block keeps them alive until it is done.
        auto decode = runtime::run_blocking(*pool_, [model = model_, &samples, &windows, request = request_for(options)] {
            return decode_recording_windows(*model, *samples, windows, request);
        });
        co_return co_await std::move(decode);
    } catch (...) {
        failure = std::current_exception();
    }
    co_return fail(describe_task_failure(failure));
}

}  // namespace parlox::transcription
