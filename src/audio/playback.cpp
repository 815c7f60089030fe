/*
 * Plays spoken answers on the default ALSA output, either while they arrive or as a whole clip.
 * Chunks are collected until a WAV header can be read; if it allows streaming, each further chunk
 * is decoded, resampled and queued for the output callback, and otherwise the body is gathered and
 * played by play_clip once it has ended. The producing thread and the callback share the queue or
 * the clip cursor, the stop flag and the level channel. Deadlines are measured on the clock in
 * PlaybackEnv, which must outlive the playback.
 */
#include "audio/playback.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>

#include "log/log.hpp"

namespace parlox::audio {

namespace {

constexpr const char* kPlaybackLog = "parloxd::audio";

// The level channel is optional; without one this does nothing.
void publish(const LevelSender& level, float value) {
    if (level) level->send_if_listened(value);
}

double seconds_of(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The shared ring the output callback drains. The callback only tries the
// lock, so the audio thread never waits for the producer.
struct PlaybackQueue {
    // At least one slot, because the positions are taken modulo the ring's size.
    explicit PlaybackQueue(std::size_t capacity) : ring(std::max<std::size_t>(capacity, 1)) {}

    // The caller holds the mutex. Takes only what fits and returns that number, 0 when the ring is
    // full. With 8 slots, head 6 and count 1, pushing 3 samples writes slots 7, 0 and 1 and makes
    // count 4.
    std::size_t push_locked(const float* p, std::size_t n) {
        n = std::min(n, ring.size() - count);
        for (std::size_t k = 0; k < n; ++k) ring[(head + count + k) % ring.size()] = p[k];
        count += n;
        return n;
    }
    // The caller holds the mutex. Going on from the example above, popping 3 reads slots 6, 7 and
    // 0, then leaves head at 1 and count at 1. Fewer samples than asked for is a normal result;
    // the caller fills the gap.
    std::size_t pop_locked(float* out, std::size_t n) {
        n = std::min(n, count);
        for (std::size_t k = 0; k < n; ++k) out[k] = ring[(head + k) % ring.size()];
        head = (head + n) % ring.size();
        count -= n;
        return n;
    }

    std::mutex mutex;
    std::vector<float> ring;
    // The oldest sample's slot. The write position is worked out as head + count, so a full and an
    // empty ring, where both positions coincide, are told apart by `count`.
    std::size_t head = 0;
    std::size_t count = 0;
};

void on_playback_stream_error(const HostError& e) { log::warn(kPlaybackLog, "TTS playback stream error: {}", e.message); }

OutputCallback feed_queue_output(std::shared_ptr<PlaybackQueue> queue, StopFlag stop, LevelSender level) {
    return [queue = std::move(queue), stop = std::move(stop), level = std::move(level)](OutputPeriod& p) {
        std::fill(p.i16.begin(), p.i16.end(), std::int16_t{0});
        std::span<float> buf = p.f32;
        // Read on every period, so an interruption silences the output within one period, whatever
        // is still queued.
        if (stop->load()) {
            std::fill(buf.begin(), buf.end(), 0.0f);
            publish(level, 0.0f);
            return;
        }
        std::size_t got = 0;
        {
            // When the producer has the lock, this period is silent but nothing is lost: the
            // samples stay queued for the next one.
            std::unique_lock lock(queue->mutex, std::try_to_lock);
            if (lock.owns_lock()) got = queue->pop_locked(buf.data(), buf.size());
        }
        std::fill(buf.begin() + static_cast<std::ptrdiff_t>(got), buf.end(), 0.0f);
        // Measured after the padding, so a period that ran partly dry shows a lower level.
        publish(level, output_level(buf));
    };
}

OutputCallback feed_clip_output(std::shared_ptr<ClipCursor> clip, StopFlag stop, LevelSender level) {
    return [clip = std::move(clip), stop = std::move(stop), level = std::move(level)](OutputPeriod& p) {
        std::fill(p.i16.begin(), p.i16.end(), std::int16_t{0});
        if (stop->load()) {
            std::fill(p.f32.begin(), p.f32.end(), 0.0f);
            // Lets the wait in play_clip end, since the cursor will not move any further.
            clip->finished = true;
            publish(level, 0.0f);
            return;
        }
        clip->fill(p.f32);
        publish(level, output_level(p.f32));
    };
}

// Opens the device for F32 and returns a stream that is already playing, so the callback may run
// before the caller has the stream in hand. What the callback uses must therefore be complete
// beforehand. If play fails, the stream is closed on the way out.
Result<std::unique_ptr<Stream>> start_output(const OutputTarget& target, OutputCallback data) {
    StreamConfig config{target.channels, target.sample_rate, SampleFormat::F32, target.buffer};
    auto stream = target.device->build_output_stream(config, std::move(data), on_playback_stream_error, std::nullopt);
    if (!stream) return fail("failed to build output stream: " + stream.error().message);
    if (auto played = (*stream)->play(); !played) return fail("failed to start playback: " + played.error().message);
    return std::move(*stream);
}

// Reports the first audio once: the sender is dropped after use, which makes later calls do
// nothing.
void fire(std::optional<FirstAudioSender>& first_audio) {
    if (!first_audio) return;
    first_audio->send(std::monostate{});
    first_audio.reset();
}

// A streamed answer from its header on: the device's stream, the converter
// and the producer's side of the queue.
class StreamPlayer {
public:
    // The queue holds ten seconds of output, 960,000 samples at 48000 Hz stereo, so a fast server
    // can run well ahead of the device. Samples are pushed in slices of 5 ms, 480 samples at that
    // rate, to keep each hold of the lock short.
    StreamPlayer(const StreamFormat& format, const OutputTarget& target, StopFlag stop, const PlaybackEnv& env)
        : resampler_(format.channels, format.sample_rate, target.channels, target.sample_rate),
          queue_(std::make_shared<PlaybackQueue>(std::size_t{target.sample_rate} * target.channels * 10)),
          stop_(std::move(stop)),
          env_(env),
          slice_(std::max<std::size_t>(1, static_cast<std::size_t>(target.sample_rate * target.channels * 0.005))),
          samples_per_second_(static_cast<double>(target.sample_rate) * target.channels) {}

    Status start(const OutputTarget& target, const LevelSender& level) {
        auto stream = start_output(target, feed_queue_output(queue_, stop_, level));
        if (!stream) return std::unexpected(std::move(stream.error()));
        stream_ = std::move(*stream);
        return {};
    }

    // The resampler appends to `out_` and enqueue always leaves it empty, so nothing is queued
    // twice. This blocks while the queue is full, which slows the reading of the body to the pace
    // of playback.
    Status play(std::span<const float> decoded, std::optional<FirstAudioSender>& first_audio) {
        resampler_.convert(decoded, out_);
        return enqueue(first_audio);
    }
    // Brings out the last frames, which the resampler holds back while it waits for a following
    // input frame. Call it once, after the last play.
    Status finish(std::optional<FirstAudioSender>& first_audio) {
        resampler_.flush(out_);
        return enqueue(first_audio);
    }

    void drain() {
        const auto& limits = env_.limits;
        // The time the queued samples need, plus a margin: 96,000 samples at 48000 Hz stereo are
        // one second. A device that has stopped taking samples therefore cannot hold the caller
        // for good.
        const auto limit = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(static_cast<double>(queued()) / samples_per_second_) + limits.end_margin);
        const auto deadline = env_.clock.now() + limit;
        for (;;) {
            if (stop_->load()) {
                log::debug(kPlaybackLog, "TTS playback interrupted");
                break;
            }
            // An empty queue only means that the callback has taken the last samples; the device
            // may still hold them, so play_out gets a limit of its own.
            if (queued() == 0) {
                stream_->play_out(limits.play_out);
                break;
            }
            if (env_.clock.now() > deadline) {
                log::debug(kPlaybackLog, "TTS playback drain timed out after {:.1f}s", seconds_of(limit));
                break;
            }
            env_.clock.sleep(limits.poll);
        }
    }

    void close() { stream_.reset(); }

private:
    std::size_t queued() {
        std::lock_guard lock(queue_->mutex);
        return queue_->count;
    }

    // Writes `out_` to the queue one slice at a time; the rest is dropped
    // when the stop flag is set.
    Status enqueue(std::optional<FirstAudioSender>& first_audio) {
        auto wait_start = env_.clock.now();
        std::size_t done = 0;
        while (done < out_.size()) {
            // Stopping is not an error here: the function returns success, and the caller finds
            // the flag set on its next check.
            if (stop_->load()) break;
            std::size_t n = 0;
            {
                // Locked for one slice at a time, so the callback's attempt at the lock seldom
                // fails.
                std::lock_guard lock(queue_->mutex);
                n = queue_->push_locked(out_.data() + done, std::min(slice_, out_.size() - done));
            }
            if (n == 0) {
                // The time counts from the last slice accepted, not from the start. A long chunk
                // that plays slowly is fine; only a queue that stays full for the whole limit is a
                // stall.
                if (env_.clock.now() - wait_start >= env_.limits.full_queue) {
                    out_.clear();
                    return fail("audio output stalled: device stopped consuming samples");
                }
                env_.clock.sleep(env_.limits.poll);
                continue;
            }
            done += n;
            wait_start = env_.clock.now();
            // Told only once samples are really in the queue, not when they are decoded.
            if (first_audio) {
                log::debug(kPlaybackLog, "TTS first audio queued");
                fire(first_audio);
            }
        }
        out_.clear();
        return {};
    }

    StreamResampler resampler_;
    std::shared_ptr<PlaybackQueue> queue_;
    StopFlag stop_;
    // Held by reference, so the environment must outlive the player; TtsPlayback does the same.
    const PlaybackEnv& env_;
    std::size_t slice_;
    double samples_per_second_;
    std::vector<float> out_;
    std::unique_ptr<Stream> stream_;
};

// One answer, from its first byte to the end of its playback.
class TtsPlayback {
public:
    TtsPlayback(StopFlag stop, LevelSender level, std::optional<FirstAudioSender> first_audio, const PlaybackEnv& env)
        : stop_(std::move(stop)), level_(std::move(level)), first_audio_(std::move(first_audio)), env_(env) {
        header_.reserve(128);
    }

    // Receives with a short timeout, so the stop flag is seen within about one poll even when the
    // server sends nothing. Each way out goes through `ended`, `interrupted` or `on_end`.
    Status run(runtime::Receiver<TtsChunk>& body) {
        auto last_progress = env_.clock.now();
        for (;;) {
            if (stop_->load()) return interrupted();
            auto message = body.recv_for(env_.limits.poll);
            if (!message) {
                if (message.error() == runtime::RecvError::Closed) {
                    // A sender may close because playback was stopped; that counts as an
                    // interruption and not as a broken stream.
                    if (stop_->load()) return interrupted();
                    return ended(fail("TTS audio stream ended unexpectedly"));
                }
                if (env_.clock.now() - last_progress > env_.limits.stall) {
                    return ended(fail(fmt::format("TTS audio stream stalled: no data for {}s", env_.limits.stall.count())));
                }
                continue;
            }
            switch (message->kind) {
                case TtsChunk::Kind::Audio: {
                    last_progress = env_.clock.now();
                    total_ += message->bytes.size();
                    auto handled = on_bytes(message->bytes);
                    if (!handled) return ended(std::unexpected(std::move(handled.error())));
                    // Set again after the samples went out, because queueing can block for seconds
                    // on a full queue. Otherwise that time would be counted as the server's
                    // silence.
                    if (*handled) last_progress = env_.clock.now();
                    break;
                }
                case TtsChunk::Kind::End:
                    log::debug(kPlaybackLog, "TTS stream body ended after {} bytes", total_);
                    return on_end();
                case TtsChunk::Kind::Failure:
                    return ended(fail(message->failure));
            }
        }
    }

private:
    // Begins in Header and moves once, to Streaming or to Buffering, with no way back.
    enum class State { Header, Streaming, Buffering };

    Status interrupted() {
        log::debug(kPlaybackLog, "TTS playback interrupted");
        return ended({});
    }

    // The player closed, 0 on the level channel.
    Status ended(Status result) {
        // The stream is closed before the zero is published, so that a last level from the
        // callback does not come after it.
        if (player_) player_->close();
        publish(level_, 0.0f);
        return result;
    }

    // An answer held whole is bounded, so a server that never ends its body
    // cannot take all memory.
    Status check_buffered(std::size_t size) const {
        if (size <= env_.limits.max_buffered_bytes) return {};
        return fail(fmt::format("TTS answer too large to play (over {} MiB)", env_.limits.max_buffered_bytes >> 20));
    }

    void start_buffering(const std::string& reason) {
        log::debug(kPlaybackLog, "TTS stream not playable incrementally ({}); buffering whole body", reason);
        // `header_` is kept, as the bytes gathered so far are the start of the body that on_end
        // decodes.
        state_ = State::Buffering;
    }

    // True when samples went to the queue.
    Result<bool> on_bytes(const Bytes& bytes) {
        switch (state_) {
            case State::Header: {
                header_.insert(header_.end(), bytes.begin(), bytes.end());
                // Scans all bytes so far each time, since a header may be split over any number of
                // chunks. With neither result the header is still incomplete and the next chunk is
                // awaited.
                const auto scan = scan_wav_header(header_);
                if (const auto* found = std::get_if<HeaderFound>(&scan)) return start_streaming(*found);
                if (const auto* refused = std::get_if<HeaderNotPlayable>(&scan)) {
                    start_buffering(refused->reason);
                } else if (header_.size() > env_.limits.max_header_bytes) {
                    start_buffering(fmt::format("no data chunk in the first {} MiB", env_.limits.max_header_bytes >> 20));
                }
                // Covers both the switch to buffering just made and a header that is still
                // growing.
                if (auto ok = check_buffered(header_.size()); !ok) return std::unexpected(std::move(ok.error()));
                return false;
            }
            case State::Streaming:
                return play_decoded(bytes);
            case State::Buffering:
                // Checked before the copy, so the buffer never grows beyond the limit.
                if (auto ok = check_buffered(header_.size() + bytes.size()); !ok) {
                    return std::unexpected(std::move(ok.error()));
                }
                header_.insert(header_.end(), bytes.begin(), bytes.end());
                return false;
        }
        return false;
    }

    Result<bool> start_streaming(const HeaderFound& found) {
        const StreamFormat& f = found.format;
        const auto size = known_data_size(found.data_size);
        log::debug(kPlaybackLog, "TTS stream header parsed: {} Hz, {} ch, {}-bit {}{}", f.sample_rate, f.channels, f.bits,
                   f.is_float() ? "float" : "int",
                   size ? fmt::format(", data size {} bytes", *size) : std::string(", data size unknown"));
        decoder_.emplace(f, found.data_size);
        state_ = State::Streaming;
        // The chunk that completed the header usually carries audio as well. With a data offset of
        // 44 and 1000 bytes gathered, the remaining 956 are copied here, before `header_` is
        // emptied, and are played first below.
        const Bytes rest(header_.begin() + static_cast<std::ptrdiff_t>(found.data_offset), header_.end());
        header_.clear();
        header_.shrink_to_fit();
        auto target = open_default_output(f.sample_rate, f.channels, env_);
        if (!target) return std::unexpected(std::move(target.error()));
        auto player = std::make_unique<StreamPlayer>(f, *target, stop_, env_);
        if (auto started = player->start(*target, level_); !started) return std::unexpected(std::move(started.error()));
        // Stored only after a successful start, so a `player_` that is set always has a running
        // stream.
        player_ = std::move(player);
        return play_decoded(rest);
    }

    Result<bool> play_decoded(const Bytes& bytes) {
        decoded_.clear();
        decoder_->feed(bytes, decoded_);
        if (auto queued = player_->play(decoded_, first_audio_); !queued) return std::unexpected(std::move(queued.error()));
        // False when these bytes gave no samples; run then keeps the earlier progress time.
        return !decoded_.empty();
    }

    Status on_end() {
        if (state_ == State::Streaming) {
            // The flush has to come before the drain, so the last frames are included in the time
            // allowed for playing out.
            if (auto queued = player_->finish(first_audio_); !queued) return ended(std::move(queued));
            player_->drain();
            return ended({});
        }
        // Reached from Buffering, and also from Header when the body ended before its header was
        // settled; in both cases `header_` holds the whole body.
        auto clip = decode_wav_bytes(header_);
        // Looked at before the decoding result, so a stopped answer is not reported as a bad one.
        if (stop_->load()) return interrupted();
        if (!clip) return std::unexpected(std::move(clip.error()));
        header_.clear();
        return play_clip(*clip, stop_, level_, std::move(first_audio_), env_);
    }

    StopFlag stop_;
    LevelSender level_;
    std::optional<FirstAudioSender> first_audio_;
    const PlaybackEnv& env_;
    State state_ = State::Header;
    Bytes header_;  // the header so far, then the whole body when buffering
    std::optional<WavStreamDecoder> decoder_;
    std::vector<float> decoded_;
    std::unique_ptr<StreamPlayer> player_;
    std::uint64_t total_ = 0;
};

}  // namespace

PlaybackClock PlaybackClock::real() {
    return PlaybackClock{[] { return Clock::now(); }, [](Clock::duration d) { std::this_thread::sleep_for(d); }};
}

PlaybackEnv default_playback_env() { return PlaybackEnv{[] { return open_alsa_host(); }, {}, PlaybackClock::real()}; }

// Maps loudness to 0..1 on a curve that rises fast for quiet sound: an RMS of 0.05 gives about
// 0.59, and 0.2 already about 0.97. An empty period is 0, which also avoids dividing by zero.
float output_level(std::span<const float> samples) {
    if (samples.empty()) return 0.0f;
    double sum = 0.0;
    for (float v : samples) sum += static_cast<double>(v) * v;
    const double rms = std::sqrt(sum / static_cast<double>(samples.size()));
    return static_cast<float>(std::clamp(1.0 - std::exp(-18.0 * rms), 0.0, 1.0));
}

// `finished` is set by the first slot past the end, not by the last sample. A clip of 1000 samples
// read in periods of 500 is marked in the third call, when all of it has been handed over.
void ClipCursor::fill(std::span<float> out) {
    for (float& slot : out) {
        const std::size_t at = position.fetch_add(1);
        if (at < samples.size()) {
            slot = samples[at];
        } else {
            slot = 0.0f;
            finished = true;
        }
    }
}

// Channel counts of zero are raised to one because they are divided by; rates of zero are handled
// in produce.
StreamResampler::StreamResampler(std::uint16_t in_channels, std::uint32_t in_rate, std::uint16_t out_channels,
                                 std::uint32_t out_rate)
    : in_channels_(std::max<std::uint16_t>(in_channels, 1)),
      out_channels_(std::max<std::uint16_t>(out_channels, 1)),
      in_rate_(in_rate),
      out_rate_(out_rate) {}

void StreamResampler::emit(float v, std::vector<float>& out) const { out.insert(out.end(), out_channels_, v); }

// Averages the channels of each frame into mono; samples that do not fill a frame at the end are
// ignored. emit later repeats the mono value for each output channel.
void StreamResampler::convert(std::span<const float> interleaved, std::vector<float>& out) {
    const std::size_t frames = interleaved.size() / in_channels_;
    for (std::size_t f = 0; f < frames; ++f) {
        float sum = 0.0f;
        for (std::uint16_t c = 0; c < in_channels_; ++c) sum += interleaved[f * in_channels_ + c];
        mono_.push_back(sum / static_cast<float>(in_channels_));
    }
    frames_in_ += frames;
    produce(out, false);
}

void StreamResampler::flush(std::vector<float>& out) { produce(out, true); }

// Linear interpolation with whole-number positions counted from the start of the answer, so chunk
// borders leave no gap and rounding errors do not add up. Output frame n lies at input position n
// * in_rate / out_rate: the quotient picks the frame, the remainder the way to the next one.
void StreamResampler::produce(std::vector<float>& out, bool end) {
    if (in_rate_ == out_rate_ || in_rate_ == 0 || out_rate_ == 0) {
        // With equal rates nothing is held back, so a flush has nothing to add.
        if (end) return;
        for (float v : mono_) emit(v, out);
        mono_.clear();
        base_ = next_out_ = frames_in_;
        return;
    }
    // Without input, `last` below would wrap around to a huge index.
    if (frames_in_ == 0) return;
    const std::uint64_t last = frames_in_ - 1;
    const auto value = [&](std::uint64_t i, std::uint64_t r) {
        const float a = at(std::min(i, last));
        const float b = at(std::min(i + 1, last));
        return a + (b - a) * static_cast<float>(r) / static_cast<float>(out_rate_);
    };
    if (end) {
        // The output gets frames_in * out_rate / in_rate frames in all, and at least one. 100
        // frames from 24000 to 48000 Hz make 200, so the last index is 199; it lies at input
        // position 99.5, and with no frame 100 to go to, the last sample is held.
        const std::uint64_t final_frame = std::max<std::uint64_t>(1, frames_in_ * out_rate_ / in_rate_) - 1;
        for (; next_out_ <= final_frame; ++next_out_) {
            const std::uint64_t q = next_out_ * in_rate_;
            emit(value(q / out_rate_, q % out_rate_), out);
        }
        return;
    }
    while ((next_out_ + 1) * in_rate_ <= frames_in_ * out_rate_) {
        const std::uint64_t q = next_out_ * in_rate_;
        const std::uint64_t i = q / out_rate_;
        // The next input frame has not come yet. In the same example the first call emits frames 0
        // to 197 and stops at 198, which needs input frame 100; a later chunk or the flush
        // supplies it.
        if (i + 1 >= frames_in_) break;
        emit(value(i, q % out_rate_), out);
        ++next_out_;
    }
    // Drops input that no later output needs. `base_` is the index of the first frame still in
    // `mono_`; in the example it becomes 99 and one frame stays. The cap at `last` keeps at least
    // one frame for the flush.
    const std::uint64_t keep_from = std::min(next_out_ * in_rate_ / out_rate_, last);
    if (keep_from > base_) {
        mono_.erase(mono_.begin(), mono_.begin() + static_cast<std::ptrdiff_t>(keep_from - base_));
        base_ = keep_from;
    }
}

std::vector<float> convert_clip(const DecodedClip& clip, std::uint32_t out_rate, std::uint16_t out_channels) {
    const std::size_t c = std::max<std::uint16_t>(clip.channels, 1);
    const std::size_t frames = clip.samples.size() / c;
    std::vector<float> out;
    // An empty result tells play_clip that there is nothing to play.
    if (clip.sample_rate == 0 || out_rate == 0 || frames == 0) return out;
    std::vector<float> mono(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        float sum = 0.0f;
        for (std::size_t k = 0; k < c; ++k) sum += clip.samples[f * c + k];
        mono[f] = sum / static_cast<float>(c);
    }
    const std::size_t ch = std::max<std::uint16_t>(out_channels, 1);
    if (clip.sample_rate == out_rate) {
        out.reserve(frames * ch);
        for (float v : mono) out.insert(out.end(), ch, v);
        return out;
    }
    const std::size_t out_frames =
        std::max<std::size_t>(1, static_cast<std::size_t>(std::uint64_t{frames} * out_rate / clip.sample_rate));
    const double step = static_cast<double>(clip.sample_rate) / static_cast<double>(out_rate);
    out.reserve(out_frames * ch);
    // Three frames from 24000 to 48000 Hz become six, with a step of 0.5. The last one lies at
    // 2.5, where both neighbours are limited to frame 2, so the final sample is held.
    for (std::size_t k = 0; k < out_frames; ++k) {
        const double x = static_cast<double>(k) * step;
        const double fl = std::floor(x);
        const std::size_t i = std::min(static_cast<std::size_t>(fl), frames - 1);
        const std::size_t j = std::min(static_cast<std::size_t>(fl) + 1, frames - 1);
        const float v = mono[i] + (mono[j] - mono[i]) * static_cast<float>(x - fl);
        out.insert(out.end(), ch, v);
    }
    return out;
}

Result<OutputTarget> open_default_output(std::uint32_t clip_rate, std::uint16_t clip_channels, const PlaybackEnv& env) {
    auto host = env.open_alsa();
    if (!host) return fail("ALSA audio host unavailable: " + host.error().message);
    auto device = (*host)->default_output_device();
    if (!device) log::debug(kPlaybackLog, "no ALSA default output: {}", device.error().message);
    // A failed query and a host without a default device give the caller the same error; only the
    // log tells them apart.
    if (!device || !*device) return fail("no default audio output device");
    OutputTarget target;
    target.device = **device;
    target.buffer = BufferSize::device_default();
    // The device's own format is preferred and the audio is converted to it. The clip's format is
    // used only when the device cannot name one.
    if (auto config = target.device->default_output_config()) {
        target.sample_rate = config->sample_rate;
        target.channels = std::max<std::uint16_t>(config->channels, 1);
    } else {
        log::debug(kPlaybackLog, "no default output config ({}); using clip's native format", config.error().message);
        target.sample_rate = clip_rate;
        target.channels = std::max<std::uint16_t>(clip_channels, 1);
    }
    return target;
}

Status play_tts_stream(runtime::Receiver<TtsChunk> body, StopFlag stop, LevelSender level,
                       std::optional<FirstAudioSender> first_audio, const PlaybackEnv& env) {
    TtsPlayback playback(std::move(stop), std::move(level), std::move(first_audio), env);
    return playback.run(body);
}

Status play_clip(const DecodedClip& clip, StopFlag stop, LevelSender level, std::optional<FirstAudioSender> first_audio,
                 const PlaybackEnv& env) {
    // Nothing to play counts as success, without opening the device or reporting first audio.
    if (clip.samples.empty()) return {};
    auto target = open_default_output(clip.sample_rate, clip.channels, env);
    if (!target) return std::unexpected(std::move(target.error()));
    auto samples = convert_clip(clip, target->sample_rate, target->channels);
    if (samples.empty()) return {};
    const std::size_t out_frames = samples.size() / target->channels;
    auto cursor = std::make_shared<ClipCursor>(std::move(samples));
    auto stream = start_output(*target, feed_clip_output(cursor, stop, level));
    if (!stream) return std::unexpected(std::move(stream.error()));
    fire(first_audio);
    // The clip's length plus a margin: 96,000 frames at 48000 Hz allow two seconds and the margin,
    // so a device that stops asking for samples cannot block the caller for ever.
    const auto limit = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(out_frames) / target->sample_rate) + env.limits.end_margin);
    const auto started = env.clock.now();
    bool played = false;
    for (;;) {
        // Tested first, so a clip that ends just as the time runs out still counts as played.
        if (cursor->finished.load()) {
            played = true;
            break;
        }
        if (stop->load()) {
            log::debug(kPlaybackLog, "TTS playback interrupted");
            break;
        }
        if (env.clock.now() - started > limit) {
            log::debug(kPlaybackLog, "TTS playback timed out after {:.1f}s", seconds_of(limit));
            break;
        }
        env.clock.sleep(env.limits.poll);
    }
    // After a timeout this is skipped and the stream is closed at once. The zero is published
    // after closing, for the same reason as in `ended`.
    if (played) (*stream)->play_out(env.limits.play_out);
    stream->reset();
    publish(level, 0.0f);
    return {};
}

}  // namespace parlox::audio
