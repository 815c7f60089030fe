// The sound-server host over libpulse's threaded main loop. Every wait on the
// server has a limit (libpulse's own waits have none), and a wait that runs
// out counts as the server being unavailable, so a hung server never holds a
// caller.
#include <fmt/format.h>
#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <cstring>
#include <memory>
#include <utility>

#include "audio/host.hpp"

namespace parlox::audio {

namespace {

// A stamp further from now is a wrong figure: no record buffer holds that
// much.
constexpr std::chrono::seconds kStampTrusted{10};

// Both formats are in the machine's own byte order, which lets append_to copy the bytes straight
// into float or int16 vectors. Every format other than F32 is recorded as 16-bit integers, the
// same split that append and deliver make.
pa_sample_format_t pulse_format(SampleFormat f) {
    return f == SampleFormat::F32 ? PA_SAMPLE_FLOAT32NE : PA_SAMPLE_S16NE;
}

// Sorts libpulse codes by what a caller can do next: codes for a connection that was refused or
// never agreed are Unavailable, codes for one that broke are Disconnected. NotFound has a special
// role, since device_by_name then goes on to the sinks and default_device answers with an empty
// optional. A code not listed, PA_ERR_UNKNOWN for example, becomes Other.
HostErrorKind classify_pulse_error(int err) {
    switch (err) {
        case PA_ERR_CONNECTIONREFUSED:
        case PA_ERR_TIMEOUT:
        case PA_ERR_INVALIDSERVER:
        case PA_ERR_ACCESS:
        case PA_ERR_AUTHKEY:
        case PA_ERR_VERSION:
            return HostErrorKind::Unavailable;
        case PA_ERR_CONNECTIONTERMINATED:
        case PA_ERR_KILLED:
        case PA_ERR_IO:
        case PA_ERR_PROTOCOL:
        case PA_ERR_BADSTATE:
            return HostErrorKind::Disconnected;
        case PA_ERR_NOENTITY:
            return HostErrorKind::NotFound;
        case PA_ERR_NOTSUPPORTED:
        case PA_ERR_NOTIMPLEMENTED:
        case PA_ERR_INVALID:
            return HostErrorKind::Unsupported;
        default:
            return HostErrorKind::Other;
    }
}

// Cuts off fractions: 2500 ms reads as "2", and a limit below one second as "0".
std::string seconds_text(Clock::duration d) {
    return fmt::format("{}", std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Holds the main loop's lock for a scope. libpulse runs its callbacks on the loop's thread with
// this lock already held and forbids taking it there, so code reached from a callback must not
// create a LoopLock.
class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

// What an operation's callback fills in; the waiter reads it under the lock.
struct Pending {
    pa_threaded_mainloop* loop = nullptr;
    bool done = false;
    int error = 0;  // a pulse error code when the operation failed

    // Runs on the loop's thread with the lock held, so the waiter sees `error` and `done` change
    // together. The signal only wakes the waiter, which then tests `done` itself, because state
    // callbacks signal the same loop.
    void finish(int err) {
        error = err;
        done = true;
        pa_threaded_mainloop_signal(loop, 0);
    }
};

// One connection to the server: the main loop thread and its context.
class PulseConnection {
public:
    PulseConnection() = default;
    // Copes with a connect that stopped halfway, when either pointer may still be null. The state
    // callback is removed first so that the disconnect does not call it. The lock is released
    // before the stop, which waits for the loop's thread to end and would deadlock if that thread
    // could not get the lock. The context is released before the loop whose API it uses.
    ~PulseConnection() {
        if (!loop_) return;
        if (ctx_) {
            LoopLock lock(loop_);
            pa_context_set_state_callback(ctx_, nullptr, nullptr);
            pa_context_disconnect(ctx_);
        }
        pa_threaded_mainloop_stop(loop_);
        if (ctx_) pa_context_unref(ctx_);
        pa_threaded_mainloop_free(loop_);
    }
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // `server` empty: libpulse's default socket.
    HostResult<void> connect(const std::string& server) {
        // The loop and the context are set up before the thread starts, so no lock is needed until
        // then. Each early return leaves what was created in the members, for the destructor to
        // release.
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) return host_fail(HostErrorKind::Other, "cannot create the PulseAudio main loop");
        ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "parlox");
        if (!ctx_) return host_fail(HostErrorKind::Other, "cannot create a PulseAudio context");
        // Only wakes whoever sits in wait_until; that waiter reads the new state for itself. It
        // stays registered after connect, which is how a later loss of the connection ends a wait
        // in finish.
        pa_context_set_state_callback(
            ctx_, [](pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
            loop_);
        // Never start a sound server of our own.
        if (pa_context_connect(ctx_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            return host_fail(HostErrorKind::Unavailable, pa_strerror(pa_context_errno(ctx_)));
        }
        if (pa_threaded_mainloop_start(loop_) < 0) {
            return host_fail(HostErrorKind::Other, "cannot start the PulseAudio main loop");
        }
        // The thread is already running, so the state may have changed before the lock is taken.
        // No wakeup is lost, because wait_until tests the condition before it sleeps.
        LoopLock lock(loop_);
        // `settled` is true for a failed context as well as for a ready one, so the state is read
        // again below. Ready wins, then a timeout is reported, and only what remains is explained
        // by the context's error code.
        const bool settled = wait_until(
            [&] {
                const auto s = pa_context_get_state(ctx_);
                return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
            },
            Clock::now() + kPulseWaitLimit);
        if (pa_context_get_state(ctx_) == PA_CONTEXT_READY) return {};
        if (!settled) return host_fail(HostErrorKind::Unavailable, no_answer_text("connecting"));
        return host_fail(HostErrorKind::Unavailable, pa_strerror(pa_context_errno(ctx_)));
    }

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return ctx_; }

    // With the lock held.
    bool ready_locked() const { return pa_context_get_state(ctx_) == PA_CONTEXT_READY; }
    // The error code can be 0 when the connection has ended without a recorded reason; the fixed
    // text then stands in for libpulse's message.
    HostError lost_locked(std::string_view what) const {
        const int err = pa_context_errno(ctx_);
        return HostError{HostErrorKind::Disconnected,
                         fmt::format("{}: {}", what, err ? pa_strerror(err) : "the connection to the sound server was lost")};
    }

    // With the lock held: waits until `ready()` or the deadline, whichever
    // comes first; the main loop runs meanwhile.
    template <typename Ready>
    bool wait_until(Ready ready, Clock::time_point deadline) {
        if (ready()) return true;
        const auto left = deadline - Clock::now();
        // A limit of zero or a deadline already past makes this a plain test of the condition,
        // with no timer created.
        if (left <= Clock::duration::zero()) return false;
        // Lives in this stack frame, so the timer must be freed before the function returns. The
        // timer's callback runs under the lock held here, which rules out its firing between the
        // free and the return.
        struct Alarm {
            pa_threaded_mainloop* loop;
            bool rang = false;
        } alarm{loop_};
        // The deadline is on Clock and libpulse's timer on its own clock, so only the time left is
        // carried over: 1.5 s left becomes 1,500,000 microseconds added to pa_rtclock_now().
        const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
        pa_time_event* event = pa_context_rttime_new(
            ctx_, pa_rtclock_now() + static_cast<pa_usec_t>(usec),
            [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* u) {
                auto* a = static_cast<Alarm*>(u);
                a->rang = true;
                pa_threaded_mainloop_signal(a->loop, 0);
            },
            &alarm);
        // Without a timer there is nothing to end the wait: give up at once.
        if (!event) return ready();
        while (!ready() && !alarm.rang) pa_threaded_mainloop_wait(loop_);
        pa_threaded_mainloop_get_api(loop_)->time_free(event);
        // The condition has the last word: an answer that arrives together with the alarm still
        // counts as an answer.
        return ready();
    }

    // With the lock held: waits for `op` to be answered through `p`.
    HostResult<void> finish(pa_operation* op, Pending& p, std::string_view what,
                            Clock::duration limit = kPulseWaitLimit) {
        // A null operation means the request was never issued, so there is nothing to wait for or
        // release, and the reason is in the context's error code.
        if (!op) {
            const int err = pa_context_errno(ctx_);
            return host_fail(classify_pulse_error(err), fmt::format("{}: {}", what, pa_strerror(err)));
        }
        // A lost connection ends the wait too, so a request that can no longer be answered does
        // not use up the whole limit.
        const bool settled = wait_until([&] { return p.done || !ready_locked(); }, Clock::now() + limit);
        // `done` is looked at before anything else: an answer that came just before the connection
        // dropped is still used. Without one, the operation is cancelled before returning, because
        // `p` usually lives in the caller's frame and a late callback would write into it.
        if (!p.done) {
            pa_operation_cancel(op);
            pa_operation_unref(op);
            // Not settled means the time ran out with the connection still up. Settled without an
            // answer leaves only one cause, the lost connection.
            if (!settled) return host_fail(HostErrorKind::Unavailable, no_answer_text(what, limit));
            return std::unexpected(lost_locked(what));
        }
        // Drops the reference that the request call handed to us; both ways out of the wait do
        // this exactly once.
        pa_operation_unref(op);
        // The answer itself can be a refusal: PA_ERR_NOENTITY from a lookup by name comes back as
        // NotFound with `what` in front of the message.
        if (p.error != 0) return host_fail(classify_pulse_error(p.error), fmt::format("{}: {}", what, pa_strerror(p.error)));
        return {};
    }

    static std::string no_answer_text(std::string_view what, Clock::duration limit = kPulseWaitLimit) {
        return fmt::format("{}: the sound server did not answer within {} s", what, seconds_text(limit));
    }

private:
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* ctx_ = nullptr;
};

using Connection = std::shared_ptr<PulseConnection>;

// Own copies of what the server said about a source or sink, since libpulse's info structures are
// valid only while their callback runs.
struct Entry {
    std::string name;
    std::string description;
    bool is_source = true;
    std::uint32_t rate = 0;  // the source's or sink's own sample rate
    std::uint16_t channels = 0;
};

// Deriving from Pending lets a single user pointer carry both the results and the completion mark.
// Each request needs a fresh list, as `done` is never set back.
struct EntryList : Pending {
    std::vector<Entry> entries;
};

// Serves sources and sinks alike, because the two info structures name these fields the same way.
// libpulse calls it once per item with eol 0 and once more to close the list: two sources give the
// calls 0, 0 and a positive value, leaving two entries and `done` set. A negative value closes the
// list with an error. `info` is read only when eol is 0.
template <typename Info, bool IsSource>
void on_info(pa_context* c, const Info* info, int eol, void* u) {
    auto* list = static_cast<EntryList*>(u);
    if (eol < 0) return list->finish(pa_context_errno(c));
    if (eol > 0) return list->finish(0);
    // A missing name or description becomes an empty string, since a std::string must not be built
    // from a null pointer.
    list->entries.push_back(Entry{info->name ? info->name : "", info->description ? info->description : "", IsSource,
                                  info->sample_spec.rate, info->sample_spec.channels});
}

// Either name stays empty when the server reports no such default, and default_device turns that
// into an empty optional.
struct ServerInfo : Pending {
    std::string default_sink;
    std::string default_source;
};

// A record stream in three steps: the constructor only stores its arguments, connect opens the
// stream paused, and play lets the audio flow. From then on on_read collects what has arrived,
// stamps it and passes it to the data callback in periods. Both user callbacks run on the loop's
// thread with its lock held, so they should be short and must not destroy the stream, whose
// destructor takes that lock.
class PulseInputStream final : public Stream {
public:
    PulseInputStream(Connection conn, const StreamConfig& config, InputCallback data, StreamErrorCallback error)
        : conn_(std::move(conn)), config_(config), data_(std::move(data)), error_(std::move(error)) {}

    ~PulseInputStream() override {
        {
            // Taking the lock waits out a read or state callback that is running. Both are then
            // removed before the disconnect, so neither is called with this object once it is
            // gone. `stream_` is null when connect failed before creating it.
            LoopLock lock(conn_->loop());
            if (stream_) {
                pa_stream_set_read_callback(stream_, nullptr, nullptr);
                pa_stream_set_state_callback(stream_, nullptr, nullptr);
                pa_stream_disconnect(stream_);
                pa_stream_unref(stream_);
                stream_ = nullptr;
            }
        }
        // Done after the lock is released, so whatever the user callbacks captured is destroyed
        // without the main loop being held up.
        data_ = nullptr;
        error_ = nullptr;
    }

    // With the lock held.
    HostResult<void> connect(const std::string& source, Clock::duration limit) {
        pa_sample_spec spec{};
        spec.format = pulse_format(config_.format);
        spec.rate = config_.sample_rate;
        spec.channels = static_cast<std::uint8_t>(config_.channels);
        // Turns down a zero rate or zero channels before a stream exists, with a message that
        // names the requested figures.
        if (!pa_sample_spec_valid(&spec)) {
            return host_fail(HostErrorKind::Unsupported,
                             fmt::format("the sound server cannot record {} channels at {} Hz", config_.channels,
                                         config_.sample_rate));
        }
        // Not zero from here on, as a spec without channels was refused above; deliver_from
        // divides by it.
        frame_samples_ = config_.channels;
        stream_ = pa_stream_new(conn_->context(), "parlox capture", &spec, nullptr);
        if (!stream_) {
            const int err = pa_context_errno(conn_->context());
            return host_fail(classify_pulse_error(err), fmt::format("cannot create a record stream: {}", pa_strerror(err)));
        }
        // Set before the stream connects, so that no state change goes unnoticed: on_state's
        // signal is what wakes the wait further down.
        pa_stream_set_state_callback(stream_, &PulseInputStream::on_state, this);
        pa_stream_set_read_callback(stream_, &PulseInputStream::on_read, this);
        pa_buffer_attr attr{};
        // The largest value asks the server for its own default. Of these fields a record stream
        // uses maxlength and fragsize; the others concern playback.
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(-1);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(-1);
        // Timing reports let each period be stamped with when it was captured,
        // not when it reached us: a reconnected stream can be handed seconds
        // of backlog, or a monitor's audio before it plays.
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_AUTO_TIMING_UPDATE);
        // The fragment size is in bytes: 480 frames of two-channel F32 are 480 * 8 = 3840. The
        // extra flag lets the server adjust the source's latency towards that size instead of only
        // cutting its larger blocks up.
        if (config_.buffer.fixed_frames) {
            attr.fragsize = static_cast<std::uint32_t>(*config_.buffer.fixed_frames * pa_frame_size(&spec));
            flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_ADJUST_LATENCY);
        }
        // The stream starts corked, so no audio is captured until play, which gives the caller
        // time to get ready.
        if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) {
            const int err = pa_context_errno(conn_->context());
            return host_fail(classify_pulse_error(err), fmt::format("cannot record from {}: {}", source, pa_strerror(err)));
        }
        const bool settled = conn_->wait_until(
            [&] {
                const auto s = pa_stream_get_state(stream_);
                return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
            },
            Clock::now() + limit);
        // Checked before `settled`, so a stream that became ready right at the deadline is
        // accepted. From `ready_` on, failures go to the error callback; before it they are this
        // function's return value, and no failure is reported twice.
        if (pa_stream_get_state(stream_) == PA_STREAM_READY) {
            ready_ = true;
            return {};
        }
        if (!settled) {
            return host_fail(HostErrorKind::Unavailable,
                             fmt::format("the record stream of {} was not ready within {} s", source, seconds_text(limit)));
        }
        const int err = pa_context_errno(conn_->context());
        return host_fail(classify_pulse_error(err), fmt::format("cannot record from {}: {}", source, pa_strerror(err)));
    }

    // Uncorks the stream and waits for the server's answer. The wait gives up the lock, so the
    // first periods can reach the data callback before play has returned.
    HostResult<void> play() override {
        LoopLock lock(conn_->loop());
        if (!conn_->ready_locked()) return std::unexpected(conn_->lost_locked("starting the record stream"));
        Pending p{conn_->loop()};
        pa_operation* op = pa_stream_cork(
            stream_, 0,
            [](pa_stream*, int success, void* u) {
                // libpulse passes only a success flag here, so a refusal gets the general code,
                // which classifies as Other.
                static_cast<Pending*>(u)->finish(success ? 0 : PA_ERR_UNKNOWN);
            },
            &p);
        auto started = conn_->finish(op, p, "starting the record stream");
        if (!started) return started;
        // The timing the stream was created with is from before the start:
        // periods are stamped from timing that is not.
        timing_since_start_ = false;
        // Nobody waits for this answer: releasing the reference lets the operation carry on, and
        // its callback sets the flag on the loop's thread. Until then, or if the request could not
        // be issued, read_end_at answers with the current time.
        if (pa_operation* update = pa_stream_update_timing_info(
                stream_,
                [](pa_stream*, int success, void* u) {
                    if (success) static_cast<PulseInputStream*>(u)->timing_since_start_ = true;
                },
                this)) {
            pa_operation_unref(update);
        }
        return {};
    }

private:
    // Signals first, on every change, because connect may be waiting for this one. The rest is for
    // a stream that was ready and then failed or was ended: `failed_` is set before the error
    // callback is called, so it is told at most once.
    static void on_state(pa_stream* s, void* u) {
        auto* self = static_cast<PulseInputStream*>(u);
        pa_threaded_mainloop_signal(self->conn_->loop(), 0);
        const auto state = pa_stream_get_state(s);
        if (!self->ready_ || PA_STREAM_IS_GOOD(state) || self->failed_) return;
        self->failed_ = true;
        if (self->error_) {
            const int err = pa_context_errno(self->conn_->context());
            self->error_(HostError{HostErrorKind::Disconnected,
                                   fmt::format("the sound server ended the record stream: {}",
                                               err ? pa_strerror(err) : "stream terminated")});
        }
    }

    static void on_read(pa_stream* s, size_t, void* u) {
        auto* self = static_cast<PulseInputStream*>(u);
        const void* data = nullptr;
        size_t bytes = 0;
        // Takes everything that is readable before delivering, so a backlog of several fragments
        // is stamped with one common end time.
        while (pa_stream_readable_size(s) > 0) {
            // Zero bytes means the buffer is empty, and then there is nothing to drop. A null
            // pointer with a size is different: it is a hole, which append fills with silence and
            // which must be dropped like any other fragment.
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
            self->append(data, bytes);
            // Dropping ends the life of `data`, so it comes after the copy. It also moves the
            // stream's read index forward, which read_end_at relies on when it is called after the
            // loop.
            pa_stream_drop(s);
        }
        self->deliver(self->read_end_at(s));
    }

    // When the last sample read so far was captured, from the server's last
    // timing report: the sample at its write position then was captured the
    // source's latency (and the transport) before the report, or plays the
    // sink's latency after it for a monitor, whose sink renders ahead; what
    // was read since sits at the stream's rate from there. The report is not
    // interpolated, so a reader held up (a loaded machine) stamps what it then
    // reads in a burst at its pace all the same. Now itself until a report
    // from after the start has come, or when the figure is further from now
    // than any buffer holds.
    Clock::time_point read_end_at(pa_stream* s) const {
        const auto now = Clock::now();
        const pa_timing_info* ti = timing_since_start_ ? pa_stream_get_timing_info(s) : nullptr;
        if (!ti || ti->read_index_corrupt || ti->write_index_corrupt) return now;
        const auto reported = std::chrono::system_clock::time_point(std::chrono::seconds(ti->timestamp.tv_sec) +
                                                                     std::chrono::microseconds(ti->timestamp.tv_usec));
        // The report is stamped with wall-clock time, so its age is measured on the system clock
        // and only that age is applied to Clock's time.
        const auto since_report = std::chrono::system_clock::now() - reported;
        const double bytes_per_second = static_cast<double>(pa_bytes_per_second(pa_stream_get_sample_spec(s)));
        // Example at 48000 Hz mono S16, 96000 bytes per second: a read index 9600 bytes behind the
        // write index gives -0.1 s. With a source latency of 20 ms and a transport time of 5 ms
        // the offset is -0.125 s, so for a report 50 ms old the last sample read was captured 175
        // ms ago.
        const double read_ahead = static_cast<double>(ti->read_index - ti->write_index) / bytes_per_second;
        const double offset = read_ahead + (static_cast<double>(ti->sink_usec) - static_cast<double>(ti->source_usec) -
                                            static_cast<double>(ti->transport_usec)) / 1e6;
        const auto end = now - std::chrono::duration_cast<Clock::duration>(since_report) +
                         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(offset));
        // Catches, among other things, a wall clock that was set during the stream: a jump of an
        // hour ahead would put the stamp an hour into the past, and the current time is used
        // instead.
        if (end > now + kStampTrusted || end < now - kStampTrusted) return now;
        return end;
    }

    // Adds samples behind those left from the previous read. T has to match the format connect
    // asked for: 1920 bytes are 960 samples as int16 but 480 as float.
    template <typename T>
    static void append_to(std::vector<T>& buf, const void* data, size_t bytes) {
        const size_t n = bytes / sizeof(T);
        const size_t at = buf.size();
        buf.resize(at + n);
        // A hole in the stream reads as silence.
        if (data) {
            std::memcpy(buf.data() + at, data, n * sizeof(T));
        } else {
            std::fill(buf.begin() + static_cast<std::ptrdiff_t>(at), buf.end(), T{});
        }
    }

    // The format is fixed for the life of the stream, so just one of the two buffers is ever
    // filled, and deliver has to pick the same one.
    void append(const void* data, size_t bytes) {
        if (config_.format == SampleFormat::F32) {
            append_to(f32_, data, bytes);
        } else {
            append_to(i16_, data, bytes);
        }
    }

    // Cuts the buffer into periods, hands them out oldest first and keeps what does not fill one.
    // Without a fixed size there is a single period of all whole frames: five samples of a
    // two-channel stream give a period of four and leave one for the next read.
    template <typename T>
    void deliver_from(std::vector<T>& buf, Clock::time_point end_at) {
        // A fixed request gets periods of exactly that size.
        const size_t period = config_.buffer.fixed_frames ? *config_.buffer.fixed_frames * frame_samples_
                                                          : buf.size() - buf.size() % frame_samples_;
        // Less than one whole frame gives a period of zero, and so would a fixed request of zero
        // frames; the loop below would then never end.
        if (period == 0) return;
        size_t done = 0;
        // Example: 1000 mono samples at 48000 Hz with a fixed size of 480. The first period has
        // 520 samples after it and is stamped 10.8 ms before `end_at`, the second has 40 after it
        // and is stamped 0.8 ms before. Those 40 stay for next time.
        while (buf.size() - done >= period) {
            InputPeriod p;
            p.channels = config_.channels;
            // What is read after this period lasts from its end to `end_at`.
            const auto after = static_cast<double>((buf.size() - done - period) / frame_samples_) / config_.sample_rate;
            p.captured_at = end_at - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(after));
            if constexpr (std::is_same_v<T, float>) {
                p.f32 = std::span<const float>(buf.data() + done, period);
            } else {
                p.i16 = std::span<const std::int16_t>(buf.data() + done, period);
            }
            // The spans point into `buf`, which is erased from below, so the callback must copy
            // whatever it wants to keep.
            if (data_) data_(p);
            done += period;
        }
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(done));
    }

    void deliver(Clock::time_point end_at) {
        if (config_.format == SampleFormat::F32) {
            deliver_from(f32_, end_at);
        } else {
            deliver_from(i16_, end_at);
        }
    }

    // Shared, so the connection lives at least as long as the stream, and declared first, so it is
    // the last member to be destroyed.
    Connection conn_;
    StreamConfig config_;
    InputCallback data_;
    StreamErrorCallback error_;
    pa_stream* stream_ = nullptr;
    size_t frame_samples_ = 1;
    std::vector<std::int16_t> i16_;
    std::vector<float> f32_;
    bool ready_ = false;
    bool failed_ = false;
    bool timing_since_start_ = false;  // on the loop's thread
};

// A snapshot of a source or sink plus a share of the connection, so a device remains usable after
// its host is gone. The source may have disappeared since the snapshot was taken; that shows only
// when a stream is opened.
class PulseDevice final : public Device {
public:
    PulseDevice(Connection conn, Entry entry) : conn_(std::move(conn)), entry_(std::move(entry)) {}

    HostResult<std::string> name() const override { return entry_.name; }
    std::optional<std::string> description() const override {
        if (entry_.description.empty()) return std::nullopt;
        return entry_.description;
    }
    std::string display_name() const override { return entry_.description.empty() ? entry_.name : entry_.description; }
    bool can_capture() const override { return entry_.is_source; }
    bool can_play() const override { return !entry_.is_source; }

    HostResult<std::vector<SupportedConfig>> supported_input_configs() const override {
        if (!entry_.is_source) return std::vector<SupportedConfig>{};
        // The server converts to whatever a record stream asks for.
        std::vector<SupportedConfig> out;
        // One wide range for each of the two formats that pulse_format maps, up to PulseAudio's
        // own limits. The source's actual rate and channel count are in native_input_format.
        for (auto f : {SampleFormat::I16, SampleFormat::F32}) {
            out.push_back(SupportedConfig{1, PA_CHANNELS_MAX, 1, PA_RATE_MAX, f});
        }
        return out;
    }

    std::optional<InputFormat> native_input_format() const override {
        // A rate or channel count of zero means the figure is not known, and no format is better
        // than half a format.
        if (!entry_.is_source || entry_.rate == 0 || entry_.channels == 0) return std::nullopt;
        return InputFormat{entry_.rate, entry_.channels};
    }

    HostResult<StreamConfig> default_output_config() const override {
        return host_fail(HostErrorKind::Unsupported, "playback goes through ALSA, not the sound server");
    }

    HostResult<std::unique_ptr<Stream>> build_input_stream(const StreamConfig& config, InputCallback data,
                                                            StreamErrorCallback error,
                                                            std::optional<Clock::duration> limit) override {
        if (!entry_.is_source) {
            return host_fail(HostErrorKind::Unsupported, fmt::format("{} is not a source", entry_.name));
        }
        // Declared outside the locked block on purpose: on a failed return the lock is released
        // first and the stream destroyed after it, which matters because the stream's destructor
        // takes the lock itself. The stream handed back is still corked and needs play.
        auto stream = std::make_unique<PulseInputStream>(conn_, config, std::move(data), std::move(error));
        {
            LoopLock lock(conn_->loop());
            if (!conn_->ready_locked()) return std::unexpected(conn_->lost_locked("opening the record stream"));
            if (auto r = stream->connect(entry_.name, limit.value_or(kPulseWaitLimit)); !r) {
                return std::unexpected(r.error());
            }
        }
        return std::unique_ptr<Stream>(std::move(stream));
    }

    HostResult<std::unique_ptr<Stream>> build_output_stream(const StreamConfig&, OutputCallback, StreamErrorCallback,
                                                             std::optional<Clock::duration>) override {
        return host_fail(HostErrorKind::Unsupported, "playback goes through ALSA, not the sound server");
    }

private:
    Connection conn_;
    Entry entry_;
};

// Turns each question into a request to the server made under the loop's lock, with its answer
// collected in a local structure. The devices it returns share its connection.
class PulseHost final : public Host {
public:
    explicit PulseHost(Connection conn) : conn_(std::move(conn)) {}

    std::string_view host_name() const override { return "PulseAudio"; }

    HostResult<std::vector<DeviceHandle>> devices() override {
        LoopLock lock(conn_->loop());
        if (!conn_->ready_locked()) return std::unexpected(conn_->lost_locked("listing devices"));
        EntryList list;
        list.loop = conn_->loop();
        {
            pa_operation* op = pa_context_get_source_info_list(conn_->context(), &on_info<pa_source_info, true>, &list);
            if (auto r = conn_->finish(op, list, "listing sources"); !r) return std::unexpected(r.error());
        }
        // A second list is needed: the first one has `done` set, and waiting on it again would
        // return at once with no sinks.
        EntryList sinks;
        sinks.loop = conn_->loop();
        {
            pa_operation* op = pa_context_get_sink_info_list(conn_->context(), &on_info<pa_sink_info, false>, &sinks);
            if (auto r = conn_->finish(op, sinks, "listing sinks"); !r) return std::unexpected(r.error());
        }
        std::vector<DeviceHandle> out;
        // Sources come before sinks, and a failure in either listing fails the whole call, so a
        // caller never gets half a list.
        for (auto& e : list.entries) out.push_back(std::make_shared<PulseDevice>(conn_, std::move(e)));
        for (auto& e : sinks.entries) out.push_back(std::make_shared<PulseDevice>(conn_, std::move(e)));
        return out;
    }

    HostResult<DeviceHandle> device_by_name(const std::string& name) override {
        LoopLock lock(conn_->loop());
        auto source = find_locked(name, true);
        // A source wins when a sink has the same name. Only NotFound leads on to the sinks; a lost
        // connection or a timeout is returned as it is rather than hidden behind a second failure.
        if (source || source.error().kind != HostErrorKind::NotFound) return source;
        return find_locked(name, false);
    }

    HostResult<std::optional<DeviceHandle>> default_input_device() override { return default_device(true); }
    HostResult<std::optional<DeviceHandle>> default_output_device() override { return default_device(false); }

private:
    // With the lock held: a source (or sink) of that name.
    HostResult<DeviceHandle> find_locked(const std::string& name, bool source) {
        // Checked here even though default_device has checked already: its wait gave up the lock,
        // and the connection may have gone in the meantime.
        if (!conn_->ready_locked()) return std::unexpected(conn_->lost_locked("looking up a device"));
        EntryList list;
        list.loop = conn_->loop();
        pa_operation* op =
            source ? pa_context_get_source_info_by_name(conn_->context(), name.c_str(), &on_info<pa_source_info, true>, &list)
                   : pa_context_get_sink_info_by_name(conn_->context(), name.c_str(), &on_info<pa_sink_info, false>, &list);
        // An unknown name normally ends here, as the server's "no such entity" is classified as
        // NotFound. The empty-list test below gives the same kind of error when the listing closes
        // without an entry.
        if (auto r = conn_->finish(op, list, fmt::format("looking up {}", name)); !r) return std::unexpected(r.error());
        if (list.entries.empty()) return host_fail(HostErrorKind::NotFound, fmt::format("no device named {}", name));
        return std::make_shared<PulseDevice>(conn_, std::move(list.entries.front()));
    }

    HostResult<std::optional<DeviceHandle>> default_device(bool source) {
        LoopLock lock(conn_->loop());
        if (!conn_->ready_locked()) return std::unexpected(conn_->lost_locked("asking for the server's defaults"));
        ServerInfo info;
        info.loop = conn_->loop();
        pa_operation* op = pa_context_get_server_info(
            conn_->context(),
            [](pa_context*, const pa_server_info* i, void* u) {
                auto* s = static_cast<ServerInfo*>(u);
                // The names are copied because `i` is valid only during this callback.
                if (i) {
                    if (i->default_sink_name) s->default_sink = i->default_sink_name;
                    if (i->default_source_name) s->default_source = i->default_source_name;
                }
                s->finish(0);
            },
            &info);
        if (auto r = conn_->finish(op, info, "asking for the server's defaults"); !r) return std::unexpected(r.error());
        const std::string& name = source ? info.default_source : info.default_sink;
        if (name.empty()) return std::optional<DeviceHandle>{};
        // A second request under the same LoopLock, but the waits let other work in, so the device
        // named a moment ago may have gone. That is answered as "no default device", not as an
        // error.
        auto found = find_locked(name, source);
        if (found) return std::optional<DeviceHandle>(std::move(*found));
        if (found.error().kind == HostErrorKind::NotFound) return std::optional<DeviceHandle>{};
        return std::unexpected(found.error());
    }

    Connection conn_;
};

}  // namespace

HostResult<HostHandle> connect_pulse_host(const EnvLookup& env) {
    auto conn = std::make_shared<PulseConnection>();
    // On failure the only reference to the connection goes away here, and its destructor takes
    // down whatever connect had built.
    if (auto r = conn->connect(pulse_server_to_try(env)); !r) return std::unexpected(r.error());
    return std::make_shared<PulseHost>(std::move(conn));
}

}  // namespace parlox::audio
