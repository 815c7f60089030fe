#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/device.hpp"
#include "runtime/blocking.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"
#include "util/error.hpp"

// Recording one input on a thread of its own (`parlox-audio`) as 16 kHz mono
// 16-bit chunks: one device period each, in capture order.
namespace parlox::audio {

inline constexpr std::uint32_t kCaptureRate = 16000;
inline constexpr std::chrono::milliseconds kCaptureTick{50};
// The one no-audio check runs at the first tick this long after the start.
inline constexpr std::chrono::seconds kNoAudioAfter{1};
// At stop, a period already in flight is waited for one period of the
// stream, or this long when the device chose the period.
inline constexpr std::chrono::milliseconds kLastPeriodWait{250};
// How long a stop waits at most for a stream running behind to catch up
// (or the last period's limit, when that is longer).
inline constexpr std::chrono::seconds kBacklogWait{2};

using AudioChunk = std::vector<std::int16_t>;

// What the texts call the two inputs of a recording.
inline constexpr std::string_view kMicTrackName = "the microphone";
inline constexpr std::string_view kSystemTrackName = "the system audio";

// A stretch in which a capture had lost its stream, filled with silence.
struct CaptureGap {
    std::chrono::steady_clock::time_point lost_at;
    std::chrono::steady_clock::time_point back_at;  // the reopen, or the stop while still lost
    bool server_lost = false;  // the sound server could not be reached meanwhile
    bool until_stop = false;   // the stream was still lost when the capture stopped

    std::chrono::steady_clock::duration length() const { return back_at - lost_at; }
};
// Shorter gaps are filled without a word.
inline constexpr std::chrono::seconds kGapReportAfter{2};

// "the microphone was lost for 3 s (the sound server restarted)", with
// `what` the track as the texts name it ("the microphone", "the system audio").
std::string gap_text(std::string_view what, const CaptureGap& gap);

// The reported gaps of one capture, written by its thread, read by anyone.
class CaptureGapLog {
public:
    void add(const CaptureGap& gap);
    std::vector<CaptureGap> all() const;

private:
    mutable std::mutex mutex_;
    std::vector<CaptureGap> gaps_;
};

// 1 − e^(−18·rms) of the samples as fractions of full scale, 0 to 1; 0 for none.
float period_level(std::span<const std::int16_t> samples);

// A running capture. Dropping it without stop() tells the thread to stop and
// leaves it to end by itself.
class CaptureHandle {
public:
    struct Control;

    CaptureHandle(std::shared_ptr<Control> control, runtime::Receiver<AudioChunk> audio, std::thread thread,
                  std::optional<runtime::Receiver<AudioChunk>> live_copy = std::nullopt,
                  std::optional<runtime::Receiver<CaptureGap>> gap_events = std::nullopt);
    CaptureHandle(CaptureHandle&&) noexcept = default;
    CaptureHandle& operator=(CaptureHandle&& other) noexcept;
    ~CaptureHandle();

    // The chunks as they are captured, for a consumer that reads them while
    // recording; given once. It ends after the last chunk once the capture stops.
    std::optional<runtime::Receiver<AudioChunk>> take_audio();

    // A copy of every chunk as it is captured, for a consumer that listens
    // while stop() still gives every sample (a capture started with
    // `live_copy`); given once. Ends after the last chunk once the capture stops.
    std::optional<runtime::Receiver<AudioChunk>> take_live_copy();

    // Each reported gap as it ends, for a consumer that tells the user at
    // once; given once. Ends with the capture thread.
    std::optional<runtime::Receiver<CaptureGap>> take_gap_events();
    // Every reported gap so far; complete once the capture has stopped. It
    // outlives the handle.
    std::shared_ptr<const CaptureGapLog> gap_log() const;
    // What the opened input itself delivers (its rate and channels before
    // the conversion to 16 kHz mono); none when its host cannot tell.
    std::optional<InputFormat> input_format() const;

    // Asks the capture to end soon, without waiting: its chunks' channel
    // closes after the last period.
    void request_stop();

    // Stops the capture and waits for its thread: the period in flight (one
    // period at most), then the closing of the stream. Returns every sample
    // not yet taken: all of them, in order, unless take_audio() was called.
    // Fails only when the thread ended abnormally.
    Result<std::vector<std::int16_t>> stop_blocking();
    // The same, waiting on the blocking pool.
    runtime::Task<Result<std::vector<std::int16_t>>> stop(runtime::BlockingPool& pool);

private:
    void release();

    std::shared_ptr<Control> control_;
    std::optional<runtime::Receiver<AudioChunk>> audio_;
    std::optional<runtime::Receiver<AudioChunk>> live_copy_;
    std::optional<runtime::Receiver<CaptureGap>> gap_events_;
    std::thread thread_;
};

struct CaptureRequest {
    std::string device;
    // Where the level of every period goes (the overlay's meter).
    std::optional<runtime::Watch<float>> level;
    // A meeting recorder's track: strict device lookup and its own hints.
    bool recording = false;
    std::shared_ptr<AudioDevices> devices = process_audio_devices();
    // Every chunk also goes to the handle's live copy.
    bool live_copy = false;
    // The system-audio track: `device` is the default output's monitor, and
    // the capture moves with the default output, keeping wall-clock time.
    bool follow_default_output = false;
    // How long a stop waits for the period in flight, and for each period
    // of a backlog after it; none: one period.
    std::optional<std::chrono::milliseconds> last_period_limit;
    // What the log and gap texts call the input.
    std::string track_name = std::string(kMicTrackName);
};

// Starts the thread and waits up to kCaptureStartLimit for it to report a
// playing stream; blocks. The errors are sentences for the user. A stream
// that breaks later (a sound server that restarts, a device that fails) is
// opened again at once and then every 2 s, the gap filled with
// silence, so a capture keeps wall-clock time; gaps over kGapReportAfter are
// logged and reported through the handle.
Result<CaptureHandle> spawn_capture(CaptureRequest request);

// The dictation capture: `[audio] device`, resolved leniently. With
// `live_copy` the handle also gives a copy of the chunks as they come.
runtime::Task<Result<CaptureHandle>> start_capture(runtime::BlockingPool& pool, std::string device,
                                                   std::optional<runtime::Watch<float>> level,
                                                   std::shared_ptr<AudioDevices> devices = process_audio_devices(),
                                                   bool live_copy = false);
// A meeting recorder's track from a fixed device; strict lookup, no level.
// `track_name` is what the texts call it.
runtime::Task<Result<CaptureHandle>> start_track_capture(runtime::BlockingPool& pool, std::string device,
                                                         std::shared_ptr<AudioDevices> devices = process_audio_devices(),
                                                         std::string track_name = std::string(kMicTrackName));
// The recorder's system-audio track from the default output's monitor
// `source`, following that output; strict lookup, no level.
runtime::Task<Result<CaptureHandle>> start_system_capture(runtime::BlockingPool& pool, std::string source,
                                                          std::shared_ptr<AudioDevices> devices = process_audio_devices());

}  // namespace parlox::audio
