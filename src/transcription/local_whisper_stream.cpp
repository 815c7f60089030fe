/*
 * Decodes audio chunks as they arrive and sends the text to a channel. There are three ways:
 * phrases cut at pauses, windows that may overlap with repeated words removed, or one pass after
 * the input closes. An empty answer from the receiver marks the end of the input. decode() needs a
 * successful renew() before the first call and another after a failure if more audio follows. In
 * the two live ways a failed decode loses only its own piece of audio, and the stream ends early
 * only when no new state can be made.
 */
#include "transcription/local_whisper_stream.hpp"

#include <algorithm>

#include "asrdedup/asr_dedup.hpp"
#include "log/log.hpp"
#include "runtime/blocking.hpp"
#include "silencegate/vad.hpp"
#include "transcription/local_whisper.hpp"
#include "util/quoted.hpp"
#include "util/utf8.hpp"

namespace parlox::transcription {

namespace {

constexpr const char* kLocalWhisperStreamLog = "parloxd::transcription";
constexpr std::uint32_t kStreamRate = 16000;
constexpr std::size_t kOverlapContextBytes = 500;

using runtime::Receiver;
using runtime::Sender;
using runtime::Task;

// Failed is an error returned by the decoding, Threw an exception that escaped the job. Callers
// get no transcript from either and only log them differently.
struct WhisperDecoded {
    enum class Outcome { Text, Failed, Threw };
    Outcome outcome = Outcome::Text;
    std::string text;  // the transcript, the error or what the job threw
};

// The one decoding state of a stream: each decode runs on the pool while
// the stream waits, so decodes never overlap.
class StreamDecoder {
public:
    StreamDecoder(std::shared_ptr<const WhisperModel> model, runtime::BlockingPool& pool, DecodeRequest request)
        : model_(std::move(model)), pool_(pool), request_(std::move(request)) {}

    // Drops the state there is and makes a new one.
    Task<Status> renew() {
        // Freeing the old state first means that two are not held at once. If making the new one
        // fails, state_ stays null and decode() must not be called.
        state_.reset();
        auto job = runtime::run_blocking(pool_, [model = model_] { return fresh_state(*model); });
        std::exception_ptr failure;
        try {
            auto state = co_await std::move(job);
            if (!state) co_return std::unexpected(std::move(state.error()));
            state_ = std::move(*state);
            co_return Status{};
        } catch (...) {
            failure = std::current_exception();
        }
        // Opens with the same words as the error from fresh_state, so both kinds of failure read
        // alike.
        co_return fail("failed to create whisper state: " + describe_task_failure(failure));
    }

    // Uses state_ without a check, so renew() must have succeeded before. The job borrows this
    // object and `input`, and both have to last until the await returns.
    Task<WhisperDecoded> decode(std::vector<float> input) {
        auto job = runtime::run_blocking(pool_, [this, &input] { return decode_text(*state_, input, request_); });
        std::exception_ptr failure;
        try {
            Result<std::string> text = co_await std::move(job);
            if (!text) co_return WhisperDecoded{WhisperDecoded::Outcome::Failed, text.error().full_text()};
            co_return WhisperDecoded{WhisperDecoded::Outcome::Text, std::move(*text)};
        } catch (...) {
            failure = std::current_exception();
        }
        co_return WhisperDecoded{WhisperDecoded::Outcome::Threw, describe_task_failure(failure)};
    }

    const std::shared_ptr<const WhisperModel>& model() const { return model_; }
    runtime::BlockingPool& pool() const { return pool_; }
    const DecodeRequest& request() const { return request_; }

private:
    std::shared_ptr<const WhisperModel> model_;
    runtime::BlockingPool& pool_;
    DecodeRequest request_;
    std::unique_ptr<WhisperState> state_;
};

// A receiver that went away has no use for the text; the stream goes on.
Task<void> deliver(Sender<std::string>& text, std::string piece) {
    auto sent = text.send(std::move(piece));
    co_await std::move(sent);
}

// The callers treat every verdict but Accepted as silence and spend no decode on it.
bool accepted(std::span<const std::int16_t> samples, const silencegate::GateConfig& gate) {
    return silencegate::analyze_clip(samples, kStreamRate, 0, gate).verdict == silencegate::ClipVerdict::Accepted;
}

// Fails only when no new state can be made after a failed decode.
Task<Status> decode_phrase(const Phrase& phrase, StreamDecoder& decoder, Sender<std::string>& text) {
    log::debug(kLocalWhisperStreamLog, "decoding phrase of {:.2f}s", static_cast<double>(phrase.samples.size()) / kStreamRate);
    auto job = decoder.decode(decode_input(phrase.samples));
    WhisperDecoded d = co_await std::move(job);
    if (d.outcome != WhisperDecoded::Outcome::Text) {
        if (d.outcome == WhisperDecoded::Outcome::Threw) {
            log::warn(kLocalWhisperStreamLog, "whisper phrase task panicked: {}", d.text);
        } else {
            log::warn(kLocalWhisperStreamLog, "whisper phrase inference failed: {}", d.text);
        }
        // The phrase is not tried again. Its state is replaced so that the next phrase starts on a
        // fresh one, and the result of that replacement becomes this function's result.
        auto renewed = decoder.renew();
        co_return co_await std::move(renewed);
    }
    const std::string_view trimmed = utf8::trim(d.text);
    // A phrase without words is no error; nothing is sent for it.
    if (trimmed.empty()) co_return Status{};
    std::string piece = phrase.continued ? lower_first_letter(trimmed) : std::string(trimmed);
    log::debug(kLocalWhisperStreamLog, "phrase produced: {}", quoted_form(piece));
    auto sent = deliver(text, std::move(piece));
    co_await std::move(sent);
    co_return Status{};
}

Task<Status> stream_silence(Receiver<AudioChunk>& chunks, Sender<std::string>& text, StreamDecoder& decoder,
                            const silencegate::GateConfig& gate, std::uint64_t phrase_silence_ms) {
    PhraseSplitter splitter(kStreamRate, gate, phrase_silence_ms);
    // Making the state before the first chunk is awaited reports a failure at once and spares the
    // first phrase the wait.
    auto opened = decoder.renew();
    if (auto ok = co_await std::move(opened); !ok) co_return ok;
    for (;;) {
        auto next = chunks.recv();
        std::optional<AudioChunk> chunk = co_await std::move(next);
        if (!chunk) break;
        // One chunk may complete no phrase or several. They are decoded in order, and no further
        // chunk is taken until the last of them is done.
        const std::vector<Phrase> phrases = splitter.push(*chunk);
        for (const Phrase& phrase : phrases) {
            auto step = decode_phrase(phrase, decoder, text);
            if (auto ok = co_await std::move(step); !ok) co_return ok;
        }
    }
    // Speech may still be open when the input closes; finish() hands over that remainder, if there
    // is one.
    if (auto last = splitter.finish()) {
        auto step = decode_phrase(*last, decoder, text);
        co_return co_await std::move(step);
    }
    co_return Status{};
}

Task<Status> stream_windows(Receiver<AudioChunk>& chunks, Sender<std::string>& text, StreamDecoder& decoder,
                            const silencegate::GateConfig& gate) {
    auto opened = decoder.renew();
    if (auto ok = co_await std::move(opened); !ok) co_return ok;
    // Holds the whole stream from its first sample and is not trimmed, so the window bounds below
    // are plain indexes into it.
    std::vector<std::int16_t> buffer;
    std::uint64_t next_end = kFirstWindowEnd;
    std::uint64_t prev_end = 0;
    asrdedup::OverlapContext overlap{std::string(), kOverlapContextBytes};
    bool closed = false;
    for (;;) {
        // A large chunk can fill several windows, and then this loop takes nothing from the
        // channel. The close is noticed only while samples are short of next_end, so windows that
        // are already full are decoded first.
        while (buffer.size() < next_end) {
            auto next = chunks.recv();
            std::optional<AudioChunk> chunk = co_await std::move(next);
            if (!chunk) {
                closed = true;
                break;
            }
            buffer.insert(buffer.end(), chunk->begin(), chunk->end());
        }
        if (closed) break;
        const auto [start, end] = stream_window(next_end, buffer.size(), prev_end);
        // Only a view: a later insert may move the buffer's storage, but decode_input has copied
        // the samples by then.
        const std::span<const std::int16_t> window(buffer.data() + start, end - start);
        if (!accepted(window, gate)) {
            log::debug(kLocalWhisperStreamLog, "skipping silent window at samples {}..{}", start, end);
        } else {
            auto job = decoder.decode(decode_input(window));
            WhisperDecoded d = co_await std::move(job);
            if (d.outcome == WhisperDecoded::Outcome::Text) {
                // A window may reach back over audio that an earlier one covered, so its text can
                // begin with words already sent. `overlap` lives outside the loop to serve all
                // windows, the last one included.
                std::string fresh = asrdedup::dedupe_overlap(overlap, d.text);
                if (!utf8::trim(fresh).empty()) {
                    log::debug(kLocalWhisperStreamLog, "streaming window produced: {}", quoted_form(fresh));
                    auto sent = deliver(text, std::move(fresh));
                    co_await std::move(sent);
                }
            } else {
                if (d.outcome == WhisperDecoded::Outcome::Threw) {
                    log::warn(kLocalWhisperStreamLog, "whisper task panicked: {}", d.text);
                } else {
                    log::warn(kLocalWhisperStreamLog, "whisper window inference failed: {}", d.text);
                }
                auto renewed = decoder.renew();
                if (auto ok = co_await std::move(renewed); !ok) co_return ok;
            }
        }
        // Moves on after silent and failed windows as well, so neither holds up the stream.
        prev_end = next_end;
        next_end += kWindowStep;
    }
    const auto last = final_stream_window(buffer.size(), prev_end);
    if (!last) co_return Status{};
    const std::span<const std::int16_t> window(buffer.data() + last->first, last->second - last->first);
    if (!accepted(window, gate)) co_return Status{};
    auto job = decoder.decode(decode_input(window));
    WhisperDecoded d = co_await std::move(job);
    // No decode follows this one, so a failure is logged without making a new state and the stream
    // still ends normally.
    if (d.outcome == WhisperDecoded::Outcome::Threw) {
        log::warn(kLocalWhisperStreamLog, "whisper final task panicked: {}", d.text);
    } else if (d.outcome == WhisperDecoded::Outcome::Failed) {
        log::warn(kLocalWhisperStreamLog, "whisper final inference failed: {}", d.text);
    } else if (std::string fresh = asrdedup::dedupe_overlap(overlap, d.text); !utf8::trim(fresh).empty()) {
        auto sent = deliver(text, std::move(fresh));
        co_await std::move(sent);
    }
    co_return Status{};
}

Task<Status> stream_whole(Receiver<AudioChunk>& chunks, Sender<std::string>& text, StreamDecoder& decoder,
                          const silencegate::GateConfig& gate, std::uint64_t phrase_silence_ms, config::VadKind vad) {
    std::vector<std::int16_t> buffer;
    for (;;) {
        auto next = chunks.recv();
        std::optional<AudioChunk> chunk = co_await std::move(next);
        if (!chunk) break;
        buffer.insert(buffer.end(), chunk->begin(), chunk->end());
    }
    auto check = runtime::run_blocking(decoder.pool(), [&buffer, &gate] { return accepted(buffer, gate); });
    // A recording judged silent ends the stream successfully, with no text and before a state is
    // made.
    if (!co_await std::move(check)) co_return Status{};
    if (buffer.size() <= kWholeClipSamples) {
        auto opened = decoder.renew();
        if (auto ok = co_await std::move(opened); !ok) co_return ok;
        // The buffer can be given away because this branch returns. The phrase is not a
        // continuation, so its first letter stays as decoded.
        const Phrase whole{std::move(buffer), 0, false};
        auto step = decode_phrase(whole, decoder, text);
        co_return co_await std::move(step);
    }
    // Long audio makes its own state inside the job and takes only the model and the request from
    // the decoder, whose renew() is not needed here. Unlike the branch above, a failed decode ends
    // the stream with an error, and no text is sent.
    auto job = runtime::run_blocking(decoder.pool(), [&buffer, &decoder, phrase_silence_ms, vad]() -> Result<std::string> {
        const auto windows = plan_decode_windows(buffer, phrase_silence_ms, vad);
        auto state = fresh_state(*decoder.model());
        if (!state) return std::unexpected(std::move(state.error()));
        return decode_windows(**state, buffer, windows, decoder.request());
    });
    std::exception_ptr failure;
    try {
        Result<std::string> whole = co_await std::move(job);
        if (!whole) co_return std::unexpected(std::move(whole.error()));
        if (!whole->empty()) {
            auto sent = deliver(text, std::move(*whole));
            co_await std::move(sent);
        }
        co_return Status{};
    } catch (...) {
        failure = std::current_exception();
    }
    co_return fail(describe_task_failure(failure));
}

}  // namespace

// The window ends at next_end and reaches back by at most kFirstWindowEnd for the first one and
// kLongestWindow for later ones. If a later next_end lies 1,000 samples past kLongestWindow, with
// that much audio buffered, the window starts at 1,000. The comparison keeps the unsigned
// subtraction from wrapping below 0.
SampleRange stream_window(std::uint64_t next_end, std::uint64_t buffered, std::uint64_t prev_end) {
    const std::uint64_t len = std::min(buffered, prev_end == 0 ? kFirstWindowEnd : kLongestWindow);
    return {next_end > len ? next_end - len : 0, next_end};
}

std::optional<SampleRange> final_stream_window(std::uint64_t buffered, std::uint64_t prev_end) {
    if (buffered <= prev_end) return std::nullopt;
    // A tail of at least kShortestTail is decoded alone from prev_end. A shorter one starts up to
    // kWindowStep earlier to give the decoder more to hear, but not before 0. When no window came
    // before, prev_end is 0 and both branches start at 0, so the whole recording is one window.
    const std::uint64_t start =
        buffered - prev_end >= kShortestTail ? prev_end : (prev_end > kWindowStep ? prev_end - kWindowStep : 0);
    return SampleRange{start, buffered};
}

Task<Status> LocalWhisperBackend::transcribe_stream(Receiver<AudioChunk> chunks, Sender<std::string> text,
                                                    TranscribeOptions options) const {
    if (!model_) co_return fail(not_loaded(false));
    const silencegate::GateConfig gate = silencegate::dictation_gate_config(options.vad == config::VadKind::Rms);
    // request_for reads the model, so this has to follow the check above. The decoder, both
    // channel ends and the gate live in this coroutine; the functions below borrow them and are
    // awaited here.
    StreamDecoder decoder(model_, *pool_, request_for(options));
    switch (settings_.segmentation) {
        case Segmentation::Silence: {
            auto run = stream_silence(chunks, text, decoder, gate, settings_.phrase_silence_ms);
            co_return co_await std::move(run);
        }
        case Segmentation::Window: {
            auto run = stream_windows(chunks, text, decoder, gate);
            co_return co_await std::move(run);
        }
        // Leaves the switch for the call below it, which would also take a value outside the enum.
        case Segmentation::None:
            break;
    }
    auto run = stream_whole(chunks, text, decoder, gate, settings_.phrase_silence_ms, options.vad);
    co_return co_await std::move(run);
}

}  // namespace parlox::transcription
