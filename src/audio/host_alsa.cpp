// The ALSA host over libasound: PCM names as `arecord -L` lists them, and a
// thread per stream that reads or writes in whole periods. Devices are opened
// non-blocking, so a busy device fails at once instead of hanging a build.
#include <alsa/asoundlib.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

#include "audio/host.hpp"
#include "log/log.hpp"
#include "util/unique_fd.hpp"

namespace parlox::audio {

namespace {

// ALSA prints its own complaints to stderr; they belong in the log.
void alsa_error_to_log(const char* file, int line, const char* function, int err, const char* format, ...) {
    // A message longer than 511 characters is cut; vsnprintf still ends it with a null.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (err != 0) {
        log::debug("alsa", "{}:{}:({}) {}: {}", file ? file : "", line, function ? function : "", text, snd_strerror(err));
    } else {
        log::debug("alsa", "{}:{}:({}) {}", file ? file : "", line, function ? function : "", text);
    }
}

void route_alsa_errors_to_log() {
    // The handler is one setting for the whole process, so it is installed once however many hosts
    // are opened, from whichever threads.
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(&alsa_error_to_log); });
}

snd_pcm_format_t alsa_format(SampleFormat f) { return f == SampleFormat::F32 ? SND_PCM_FORMAT_FLOAT : SND_PCM_FORMAT_S16; }

// Takes the negative errno that ALSA calls return, so -ENODEV becomes Disconnected, which
// HostError counts as a connection error. A busy device (-EBUSY) falls through to Other.
HostErrorKind classify(int err) {
    switch (-err) {
        case ENODEV:
        case ENXIO:
        case EBADFD:
        case EIO:
            return HostErrorKind::Disconnected;
        case ENOENT:
            return HostErrorKind::NotFound;
        case EINVAL:
            return HostErrorKind::Unsupported;
        default:
            return HostErrorKind::Other;
    }
}

HostError alsa_error(int err, std::string_view what) {
    return HostError{classify(err), fmt::format("{}: {}", what, snd_strerror(err))};
}

// ALSA keeps the configuration it parsed (a few hundred kB of heap) for the
// next open. Parsing it again takes under a millisecond and the daemon opens
// a device about once a dictation, so it goes whenever no PCM is open (one
// that is open may still use its plugins).
std::mutex g_pcm_mutex;
// Guarded by g_pcm_mutex. Counts opens still in progress as well as PCMs already open.
int g_open_pcms = 0;

// Runs before snd_pcm_open, not after it: otherwise another thread closing the last PCM could free
// the configuration while this open is reading it.
void pcm_opening() {
    const std::lock_guard lk(g_pcm_mutex);
    ++g_open_pcms;
}

// Balances one pcm_opening: open_pcm calls it when the open fails, PcmCloser when an opened PCM is
// closed. A missed call would keep the configuration in memory for good, an extra one would free
// it under an open PCM.
void pcm_gone() {
    const std::lock_guard lk(g_pcm_mutex);
    if (--g_open_pcms == 0) snd_config_update_free_global();
}

// For calls that load the configuration without opening a PCM, such as listing devices; they never
// touch the count, so pcm_gone would not clean up after them.
void release_config_when_idle() {
    const std::lock_guard lk(g_pcm_mutex);
    if (g_open_pcms == 0) snd_config_update_free_global();
}

struct PcmCloser {
    // The close comes first, since pcm_gone may free the configuration that the PCM's plugins
    // still use until then.
    void operator()(snd_pcm_t* p) const {
        snd_pcm_close(p);
        pcm_gone();
    }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmCloser>;

struct HwParamsFree {
    void operator()(snd_pcm_hw_params_t* p) const { snd_pcm_hw_params_free(p); }
};
using HwParams = std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree>;

HostResult<Pcm> open_pcm(const std::string& name, bool capture) {
    snd_pcm_t* raw = nullptr;
    pcm_opening();
    // The non-blocking mode stays with the PCM: later reads and writes return -EAGAIN instead of
    // waiting, which the stream loops expect.
    const int r = snd_pcm_open(&raw, name.c_str(), capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK,
                               SND_PCM_NONBLOCK);
    if (r < 0) {
        auto error = alsa_error(r, fmt::format("cannot open {}", name));
        pcm_gone();
        return std::unexpected(std::move(error));
    }
    return Pcm(raw);
}

// Returns the device's whole configuration space; the set calls made on it afterwards narrow it
// step by step, so their order decides which setting wins.
HostResult<HwParams> any_params(snd_pcm_t* pcm) {
    snd_pcm_hw_params_t* raw = nullptr;
    if (snd_pcm_hw_params_malloc(&raw) < 0) return host_fail(HostErrorKind::Other, "out of memory");
    HwParams hw(raw);
    if (int r = snd_pcm_hw_params_any(pcm, hw.get()); r < 0) return std::unexpected(alsa_error(r, "cannot read the device's configurations"));
    return hw;
}

// Owns an open, configured PCM and the thread that moves its periods. While the thread runs, it
// alone reads, writes and recovers the PCM; play() prepares it beforehand, and play_out() and the
// destructor touch it only after joining. stop_ is never cleared, so a stream runs once.
class AlsaStream final : public Stream {
public:
    AlsaStream(Pcm pcm, const StreamConfig& config, std::size_t period, InputCallback in, OutputCallback out,
               StreamErrorCallback error)
        : pcm_(std::move(pcm)),
          config_(config),
          period_(period),
          in_(std::move(in)),
          out_(std::move(out)),
          error_(std::move(error)) {}

    // The join must come before the PCM is closed and before the members go, because the thread
    // uses the PCM, the callbacks and the buffers of this object.
    ~AlsaStream() override {
        stop_thread();
        // Dropped, not drained: a stopped playback is silent at once.
        snd_pcm_drop(pcm_.get());
        pcm_.reset();
    }

    HostResult<void> play() override {
        // A second call does nothing. This also holds after the thread has ended on a device
        // failure, since it stays joinable until it is joined.
        if (thread_.joinable()) return {};
        if (int r = snd_pcm_prepare(pcm_.get()); r < 0) return std::unexpected(alsa_error(r, "cannot prepare the device"));
        // Capture needs an explicit start, because the loop waits for data before its first read.
        // Playback starts by itself once the start threshold set in build() is queued.
        if (in_) {
            if (int r = snd_pcm_start(pcm_.get()); r < 0) return std::unexpected(alsa_error(r, "cannot start the device"));
        }
        // Wakes the thread's wait for the device at a stop.
        wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        try {
            // The thread starts last, so it sees the prepared device and wake_ without any lock.
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error& e) {
            return host_fail(HostErrorKind::Other, fmt::format("cannot start the stream's thread: {}", e.what()));
        }
        return {};
    }

    void play_out(Clock::duration limit) override {
        // Only a playback stream that was started has anything to wait for. Joining the thread
        // first means that no new frames are queued, so the delay read below can only run down.
        if (in_ || !thread_.joinable()) return;
        stop_thread();
        // The delay counts the frames written and not yet heard, the sound
        // server's share included.
        const auto deadline = Clock::now() + limit;
        // Running dry after the last frame takes the PCM out of RUNNING, which ends the wait just
        // as a delay of zero does.
        while (Clock::now() < deadline && snd_pcm_state(pcm_.get()) == SND_PCM_STATE_RUNNING) {
            snd_pcm_sframes_t delay = 0;
            if (snd_pcm_delay(pcm_.get(), &delay) < 0 || delay <= 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

private:
    // stop_ is set before the wake-up is written, so the woken thread finds it set. Calling this
    // again is harmless: play_out() may have joined already when the destructor comes. It must not
    // run on the stream's own thread, which cannot join itself, so a callback must not drop its
    // own stream.
    void stop_thread() {
        stop_ = true;
        if (static_cast<bool>(wake_)) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
        }
        if (thread_.joinable()) thread_.join();
    }

    // The thread's body. The buffer is allocated once for a whole period of interleaved samples,
    // for example 800 frames of 2 channels make 1600 samples, and the loops reuse it.
    void run() {
        pthread_setname_np(pthread_self(), "parlox-alsa");
        if (config_.format == SampleFormat::F32) {
            std::vector<float> buf(period_ * config_.channels);
            in_ ? capture_loop(buf) : playback_loop(buf);
        } else {
            std::vector<std::int16_t> buf(period_ * config_.channels);
            in_ ? capture_loop(buf) : playback_loop(buf);
        }
    }

    // After an overrun or underrun the device is prepared again; anything
    // else ends the stream with an error report.
    bool recover(int err) {
        // snd_pcm_recover deals with an interrupted call, an overrun or underrun and a suspend,
        // and hands other errors back. It leaves the device prepared but not running, so capture
        // is started again here; playback restarts when enough is written.
        if (snd_pcm_recover(pcm_.get(), err, 1) == 0) {
            if (in_) snd_pcm_start(pcm_.get());
            return true;
        }
        // Runs on the stream's thread. The false makes the loop return, so a failure is reported
        // once and no rest of a period is delivered after it.
        if (error_) error_(alsa_error(err, "the ALSA device failed"));
        return false;
    }

    // Waits for the device in short slices, so that a drop is noticed soon,
    // or until the stop wakes it. An error state shows in the next read or
    // write, which recovers from it.
    bool wait_ready() {
        // A true result does not promise that the device is ready, as the wait may have timed out
        // or been woken by a stop. Callers must handle -EAGAIN and check stop_ again.
        const int n = snd_pcm_poll_descriptors_count(pcm_.get());
        // Without descriptors to poll or a wake-up to add to them, ALSA's own wait is used; a stop
        // is then noticed after 50 ms at the latest instead of at once.
        if (n <= 0 || !static_cast<bool>(wake_)) {
            const int w = snd_pcm_wait(pcm_.get(), 50);
            if (w < 0) return recover(w);
            return true;
        }
        // One slot more than the device needs: with n = 1 the device has index 0 and the wake-up
        // index 1.
        fds_.resize(static_cast<std::size_t>(n) + 1);
        if (snd_pcm_poll_descriptors(pcm_.get(), fds_.data(), static_cast<unsigned>(n)) != n) {
            const int w = snd_pcm_wait(pcm_.get(), 50);
            if (w < 0) return recover(w);
            return true;
        }
        // Nothing reads the eventfd, so once a stop has written to it, this and later polls return
        // at once.
        fds_[static_cast<std::size_t>(n)] = pollfd{wake_.get(), POLLIN, 0};
        ::poll(fds_.data(), fds_.size(), 50);
        return true;
    }

    // At a stop: the period being filled still reaches the callback with
    // what the device holds of it now, as a last shorter period (one read:
    // a device without a clock of its own would never run dry).
    template <typename T>
    void deliver_rest(std::vector<T>& buf, std::size_t filled) {
        // The offset is in samples and the length in frames: with 300 of 800 stereo frames filled,
        // reading goes on at sample 600 for at most 500 frames.
        const auto n = snd_pcm_readi(pcm_.get(), buf.data() + filled * config_.channels, period_ - filled);
        if (n > 0) filled += static_cast<std::size_t>(n);
        // An error from the read is not reported, as the stream is ending anyway; frames gathered
        // earlier still go out, and with none at all the callback is not called.
        if (filled > 0) deliver(buf, filled);
    }

    template <typename T>
    void deliver(std::vector<T>& buf, std::size_t frames) {
        InputPeriod p;
        p.channels = config_.channels;
        // What the device already holds beyond this period was captured
        // after its last sample: a reader running behind stamps it earlier.
        p.captured_at = Clock::now();
        // With 1600 frames still waiting at 16000 Hz, the last sample of this period is taken to
        // be 100 ms old.
        if (const auto waiting = snd_pcm_avail_update(pcm_.get()); waiting > 0) {
            p.captured_at -= std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(static_cast<double>(waiting) / config_.sample_rate));
        }
        // Spans count samples, not frames. The span of the other format stays empty.
        const std::size_t count = frames * config_.channels;
        if constexpr (std::is_same_v<T, float>) {
            p.f32 = std::span<const float>(buf.data(), count);
        } else {
            p.i16 = std::span<const std::int16_t>(buf.data(), count);
        }
        in_(p);
    }

    // Plugins without a clock of their own (`null`) give and take frames at
    // once: such a stream is held to its rate. The lead allowed grows with the
    // stream (1 %), far beyond any real clock's drift, so a device with a clock
    // is never slowed into an overrun on a long recording.
    void pace(std::uint64_t frames_done) {
        // With periods of 800 frames at 16000 Hz the lead is 3200 frames, so after 4000 frames the
        // stream may go on 50 ms after its start. Beyond 320000 frames the 1 % is larger: after
        // 1600000 frames the lead is 16000, and the due time is 99 s instead of 100 s.
        const std::uint64_t lead = std::max<std::uint64_t>(static_cast<std::uint64_t>(period_) * 4, frames_done / 100);
        // Also keeps the unsigned subtraction below from wrapping around.
        if (frames_done <= lead) return;
        const auto due = started_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                        static_cast<double>(frames_done - lead) / config_.sample_rate));
        if (Clock::now() < due) std::this_thread::sleep_until(due);
    }

    // Gathers reads of any size into whole periods, so the callback gets exactly period_ frames
    // even when the device works in other portions. Only a stop leads to deliver_rest; a failed
    // device returns directly.
    template <typename T>
    void capture_loop(std::vector<T>& buf) {
        const std::size_t ch = config_.channels;
        std::size_t filled = 0;
        std::uint64_t done = 0;
        started_ = Clock::now();
        while (!stop_) {
            if (!wait_ready()) return;
            const auto n = snd_pcm_readi(pcm_.get(), buf.data() + filled * ch, period_ - filled);
            // Nothing was there to read: go round again, which also checks stop_.
            if (n == -EAGAIN || n == 0) continue;
            if (n < 0) {
                if (!recover(static_cast<int>(n))) return;
                // What was read before the overrun stays in buf, and the period is filled up from
                // there.
                continue;
            }
            filled += static_cast<std::size_t>(n);
            if (filled < period_) continue;
            // Reset before the callback runs, so a stop during it leaves deliver_rest an empty
            // period rather than the same frames again.
            filled = 0;
            deliver(buf, period_);
            done += period_;
            pace(done);
        }
        deliver_rest(buf, filled);
    }

    template <typename T>
    void playback_loop(std::vector<T>& buf) {
        const std::size_t ch = config_.channels;
        std::uint64_t done = 0;
        started_ = Clock::now();
        while (!stop_) {
            // Paced before the callback is asked, so that it is not called for audio long before
            // it is due.
            pace(done);
            // Zero is silence in both formats, so whatever the callback leaves unfilled plays as
            // silence and not as the previous period.
            std::fill(buf.begin(), buf.end(), T{});
            OutputPeriod p;
            p.channels = config_.channels;
            if constexpr (std::is_same_v<T, float>) {
                p.f32 = std::span<float>(buf);
            } else {
                p.i16 = std::span<std::int16_t>(buf);
            }
            out_(p);
            std::size_t written = 0;
            // The device may take a period in several pieces. A stop gives up the part not yet
            // written, so the thread can be joined soon.
            while (written < period_ && !stop_) {
                if (!wait_ready()) return;
                const auto n = snd_pcm_writei(pcm_.get(), buf.data() + written * ch, period_ - written);
                if (n == -EAGAIN || n == 0) continue;
                if (n < 0) {
                    if (!recover(static_cast<int>(n))) return;
                    continue;
                }
                written += static_cast<std::size_t>(n);
            }
            done += written;
        }
    }

    Pcm pcm_;
    StreamConfig config_;
    // Frames per callback, and the size of the loops' buffer. It may differ from the device's own
    // period.
    std::size_t period_;
    // Exactly one of in_ and out_ is set, and in_ tells the direction throughout the class.
    InputCallback in_;
    OutputCallback out_;
    StreamErrorCallback error_;
    // Set by the thread that stops the stream and read by the stream's own, hence atomic.
    std::atomic<bool> stop_{false};
    UniqueFd wake_;
    std::vector<pollfd> fds_;  // the device's and the wake-up's, reused
    Clock::time_point started_;  // of the stream's thread
    std::thread thread_;
};

// Holds a name and no open PCM: each query and each build opens the device anew, so they can fail
// while something else keeps it busy.
class AlsaDevice final : public Device {
public:
    AlsaDevice(std::string name, std::optional<std::string> description, bool capture, bool playback)
        : name_(std::move(name)), description_(std::move(description)), capture_(capture), playback_(playback) {}

    HostResult<std::string> name() const override { return name_; }
    std::optional<std::string> description() const override { return description_; }
    std::string display_name() const override { return name_; }
    bool can_capture() const override { return capture_; }
    bool can_play() const override { return playback_; }

    HostResult<std::vector<SupportedConfig>> supported_input_configs() const override {
        auto pcm = open_pcm(name_, true);
        if (!pcm) return std::unexpected(pcm.error());
        auto hw = any_params(pcm->get());
        if (!hw) return std::unexpected(hw.error());
        unsigned min_ch = 0, max_ch = 0, min_rate = 0, max_rate = 0;
        int dir = 0;
        snd_pcm_hw_params_get_channels_min(hw->get(), &min_ch);
        snd_pcm_hw_params_get_channels_max(hw->get(), &max_ch);
        snd_pcm_hw_params_get_rate_min(hw->get(), &min_rate, &dir);
        snd_pcm_hw_params_get_rate_max(hw->get(), &max_rate, &dir);
        std::vector<SupportedConfig> out;
        // Only the two formats that streams can carry are tested; a device that takes neither
        // gives an empty list, not an error.
        for (auto f : {SampleFormat::I16, SampleFormat::F32}) {
            if (snd_pcm_hw_params_test_format(pcm->get(), hw->get(), alsa_format(f)) != 0) continue;
            // Clamped before the narrowing: 65536 channels become 65535, where a plain cast would
            // give 0.
            out.push_back(SupportedConfig{static_cast<std::uint16_t>(std::min(min_ch, 0xffffu)),
                                          static_cast<std::uint16_t>(std::min(max_ch, 0xffffu)), min_rate, max_rate, f});
        }
        return out;
    }

    // 48000 Hz stereo float when the device takes it, else what it takes
    // nearest to that.
    HostResult<StreamConfig> default_output_config() const override {
        auto pcm = open_pcm(name_, false);
        if (!pcm) return std::unexpected(pcm.error());
        auto hw = any_params(pcm->get());
        if (!hw) return std::unexpected(hw.error());
        StreamConfig c;
        c.buffer = BufferSize::device_default();
        // The format is settled first, then channels, then rate, each chosen from what the earlier
        // choices leave. Float stereo can therefore end up at another rate than 48000 Hz.
        c.format = snd_pcm_hw_params_test_format(pcm->get(), hw->get(), SND_PCM_FORMAT_FLOAT) == 0 ? SampleFormat::F32
                                                                                                  : SampleFormat::I16;
        snd_pcm_hw_params_set_format(pcm->get(), hw->get(), alsa_format(c.format));
        unsigned channels = 2;
        // The call writes back what it chose, so a device with only one channel leaves 1 here. The
        // rate below works the same way: 44100 if that is the nearest.
        if (snd_pcm_hw_params_set_channels_near(pcm->get(), hw->get(), &channels) < 0) {
            return host_fail(HostErrorKind::Unsupported, fmt::format("{} takes no channel count", name_));
        }
        unsigned rate = 48000;
        int dir = 0;
        if (snd_pcm_hw_params_set_rate_near(pcm->get(), hw->get(), &rate, &dir) < 0) {
            return host_fail(HostErrorKind::Unsupported, fmt::format("{} takes no sample rate", name_));
        }
        c.channels = static_cast<std::uint16_t>(channels);
        c.sample_rate = rate;
        return c;
    }

    HostResult<std::unique_ptr<Stream>> build_input_stream(const StreamConfig& config, InputCallback data,
                                                            StreamErrorCallback error,
                                                            std::optional<Clock::duration>) override {
        return build(config, true, std::move(data), nullptr, std::move(error));
    }

    HostResult<std::unique_ptr<Stream>> build_output_stream(const StreamConfig& config, OutputCallback data,
                                                             StreamErrorCallback error,
                                                             std::optional<Clock::duration>) override {
        return build(config, false, nullptr, std::move(data), std::move(error));
    }

private:
    // The build limit is not used: the device is local and opened
    // non-blocking, so nothing here waits.
    HostResult<std::unique_ptr<Stream>> build(const StreamConfig& config, bool capture, InputCallback in,
                                              OutputCallback out, StreamErrorCallback error) {
        // The local handle owns the PCM until it moves into the stream, so every refusal below
        // closes it again.
        auto pcm = open_pcm(name_, capture);
        if (!pcm) return std::unexpected(pcm.error());
        snd_pcm_t* p = pcm->get();
        auto hw = any_params(p);
        if (!hw) return std::unexpected(hw.error());
        auto refuse = [&](int r, std::string what) { return std::unexpected(alsa_error(r, std::move(what))); };
        if (int r = snd_pcm_hw_params_set_access(p, hw->get(), SND_PCM_ACCESS_RW_INTERLEAVED); r < 0) {
            return refuse(r, "interleaved access refused");
        }
        if (int r = snd_pcm_hw_params_set_format(p, hw->get(), alsa_format(config.format)); r < 0) {
            return refuse(r, fmt::format("{} samples refused", sample_format_name(config.format)));
        }
        if (int r = snd_pcm_hw_params_set_channels(p, hw->get(), config.channels); r < 0) {
            return refuse(r, fmt::format("{} channels refused", config.channels));
        }
        // Exact, like the channels: a device that only does 48000 Hz refuses 16000 rather than
        // running at another rate than the caller believes.
        if (int r = snd_pcm_hw_params_set_rate(p, hw->get(), config.sample_rate, 0); r < 0) {
            return refuse(r, fmt::format("{} Hz refused", config.sample_rate));
        }
        int dir = 0;
        // A request for 800 frames asks for a period near 800 and a buffer near 3200, which is 200
        // ms at 16000 Hz. Capture without a fixed size sets neither and leaves both to ALSA.
        if (config.buffer.fixed_frames) {
            snd_pcm_uframes_t period = *config.buffer.fixed_frames;
            snd_pcm_hw_params_set_period_size_near(p, hw->get(), &period, &dir);
            snd_pcm_uframes_t buffer = static_cast<snd_pcm_uframes_t>(*config.buffer.fixed_frames) * 4;
            snd_pcm_hw_params_set_buffer_size_near(p, hw->get(), &buffer);
        } else if (!capture) {
            // About 100 ms queued: a stop is heard soon.
            unsigned buffer_us = 100000;
            unsigned period_us = 25000;
            snd_pcm_hw_params_set_buffer_time_near(p, hw->get(), &buffer_us, &dir);
            snd_pcm_hw_params_set_period_time_near(p, hw->get(), &period_us, &dir);
        }
        // Up to here only the parameter set was narrowed; this call applies it to the device.
        if (int r = snd_pcm_hw_params(p, hw->get()); r < 0) return refuse(r, "the device refused the configuration");
        snd_pcm_uframes_t actual = 0;
        snd_pcm_hw_params_get_period_size(hw->get(), &actual, &dir);
        // A fixed request keeps its size even if the device settled on another period, since the
        // loops gather and split the frames themselves.
        std::size_t period = config.buffer.fixed_frames ? *config.buffer.fixed_frames : static_cast<std::size_t>(actual);
        // A period of zero would leave the loops without a buffer; a twentieth of a second stands
        // in, 800 frames at 16000 Hz.
        if (period == 0) period = config.sample_rate / 20;
        if (!capture) {
            snd_pcm_sw_params_t* sw = nullptr;
            if (snd_pcm_sw_params_malloc(&sw) == 0) {
                snd_pcm_sw_params_current(p, sw);
                // Playback begins once one whole period is queued. play() relies on this, as it
                // starts only capture itself.
                snd_pcm_sw_params_set_start_threshold(p, sw, period);
                snd_pcm_sw_params(p, sw);
                snd_pcm_sw_params_free(sw);
            }
        }
        return std::unique_ptr<Stream>(
            std::make_unique<AlsaStream>(std::move(*pcm), config, period, std::move(in), std::move(out), std::move(error)));
    }

    std::string name_;
    std::optional<std::string> description_;
    bool capture_;
    bool playback_;
};

// A hint's text, freed by us.
std::optional<std::string> hint_text(void* hint, const char* id) {
    char* raw = snd_device_name_get_hint(hint, id);
    if (!raw) return std::nullopt;
    std::string s(raw);
    std::free(raw);
    return s;
}

class AlsaHost final : public Host {
public:
    std::string_view host_name() const override { return "ALSA"; }

    HostResult<std::vector<DeviceHandle>> devices() override {
        void** hints = nullptr;
        if (int r = snd_device_name_hint(-1, "pcm", &hints); r < 0) {
            release_config_when_idle();
            return std::unexpected(alsa_error(r, "cannot list the PCM devices"));
        }
        std::vector<DeviceHandle> out;
        // The list ends with a null pointer.
        for (void** h = hints; *h; ++h) {
            auto name = hint_text(*h, "NAME");
            // A hint without a name cannot be opened, so it is left out.
            if (!name) continue;
            auto desc = hint_text(*h, "DESC");
            if (desc) {
                // Several lines ("card, device\nuse"): one line for logs.
                for (auto& c : *desc) {
                    if (c == '\n') c = ' ';
                }
            }
            const auto io = hint_text(*h, "IOID");
            // ALSA gives no IOID for a PCM that works both ways, so a missing one means capture
            // and playback.
            const bool capture = !io || *io == "Input";
            const bool playback = !io || *io == "Output";
            out.push_back(std::make_shared<AlsaDevice>(std::move(*name), std::move(desc), capture, playback));
        }
        snd_device_name_free_hint(hints);
        // Reading the hints loaded the configuration without a PCM being counted.
        release_config_when_idle();
        return out;
    }

    HostResult<DeviceHandle> device_by_name(const std::string& name) override {
        // Tries both directions, as a PCM may have just one, and one that opens is enough. The two
        // probes close when the function returns.
        auto capture = open_pcm(name, true);
        auto playback = open_pcm(name, false);
        if (!capture && !playback) {
            return host_fail(HostErrorKind::NotFound, fmt::format("no ALSA PCM named {} ({})", name, capture.error().message));
        }
        return std::make_shared<AlsaDevice>(name, std::nullopt, capture.has_value(), playback.has_value());
    }

    HostResult<std::optional<DeviceHandle>> default_input_device() override { return default_device(true); }
    HostResult<std::optional<DeviceHandle>> default_output_device() override { return default_device(false); }

private:
    // A default that does not open is no error for the caller: it gets an empty optional, and the
    // reason goes to the debug log.
    HostResult<std::optional<DeviceHandle>> default_device(bool capture) {
        auto pcm = open_pcm("default", capture);
        if (!pcm) {
            log::debug("parloxd::audio", "no ALSA default {}: {}", capture ? "input" : "output", pcm.error().message);
            return std::optional<DeviceHandle>{};
        }
        // Closes the probe before the device is handed out, so it does not stand in the way of the
        // next open.
        pcm->reset();
        return std::optional<DeviceHandle>(std::make_shared<AlsaDevice>("default", std::nullopt, capture, !capture));
    }
};

}  // namespace

// The handler is in place before the host makes its first ALSA call, so complaints from that call
// reach the log too.
HostResult<HostHandle> open_alsa_host() {
    route_alsa_errors_to_log();
    return std::make_shared<AlsaHost>();
}

}  // namespace parlox::audio
