/*
 * Starts the microphone capture, then the system capture if there is a device for it, and gives
 * each its own writer task. The two writers share one SystemActivity: the system track's meter
 * records there when it heard something, and the microphone's monitor gets the same object. A
 * microphone that cannot be opened ends the whole call, while a system device that cannot be
 * opened only leaves a note. A capture without a receiver, or a writer that cannot be started, is
 * an error for either track.
 */
#include "recording/tracks.hpp"

#include <utility>

#include "recording/store.hpp"

namespace parlox::recording {

namespace {

// Leaves `open` at its default, open_track_file, so the file is created by the writer and not
// here.
TrackWriterSetup writer_setup(const TrackRuntime& rt, const std::filesystem::path& folder, TrackChannel kind) {
    TrackWriterSetup setup;
    setup.path = track_file_path(folder, kind);
    setup.flush_interval = rt.flush_interval;
    setup.clock = rt.clock;
    return setup;
}

// The file name is kept relative to the recording's folder.
TrackMeta opened_track(TrackChannel kind, std::string device) {
    TrackMeta t;
    t.kind = kind;
    t.file = kind == TrackChannel::Mic ? "audio/mic.wav" : "audio/system.wav";
    t.device = std::move(device);
    return t;
}

}  // namespace

// The parameters are taken by value because the coroutine suspends while a capture starts; the
// group and pool inside `rt` are still references and must outlive it.
runtime::Task<Result<OpenedTracks>> open_tracks(TrackRuntime rt, std::filesystem::path folder, std::string mic_device,
                                                SystemSource system, config::VadKind vad, MicMonitorSettings mic) {
    // Made from the same clock the writers use, so that the times they pass to it share one time
    // base.
    if (!mic.activity) mic.activity = std::make_shared<SystemActivity>(rt.clock());
    const std::shared_ptr<SystemActivity> activity = mic.activity;
    OpenedTracks out;

    auto mic_start = audio::start_track_capture(rt.pool, mic_device, rt.devices);
    auto mic_capture = co_await std::move(mic_start);
    if (!mic_capture) {
        Error e("failed to open the microphone (" + mic_device + ")");
        e.with_cause(std::move(mic_capture.error()));
        co_return std::unexpected(std::move(e));
    }
    auto mic_chunks = mic_capture->take_audio();
    if (!mic_chunks) co_return fail("mic capture has no receiver");
    auto mic_writer = spawn_track_writer(
        rt.group, rt.pool, "mic track writer", std::move(*mic_chunks), writer_setup(rt, folder, TrackChannel::Mic),
        TrackMeter(std::in_place_type<MicMeter>, vad, activity, mic.silence_limit, std::move(mic.on_silence),
                   std::move(mic.on_finding)));
    if (!mic_writer) co_return std::unexpected(std::move(mic_writer.error()));
    // A capture and its track entry are added together, and only once the writer has started, so
    // both lists keep the same length and order.
    out.captures.push_back(TrackCapture{std::move(*mic_writer), std::make_shared<std::atomic<bool>>(false),
                                        std::move(*mic_capture), TrackChannel::Mic});
    out.tracks.push_back(opened_track(TrackChannel::Mic, mic_device));

    // Without a system track nothing can be heard on it, so the microphone
    // never calls it silent.
    const auto without_system = [&](std::optional<std::string> note) {
        // The microphone's writer may already be running and holds this same object, so the change
        // reaches it there.
        activity->heard.store(true, std::memory_order_relaxed);
        out.system_note = std::move(note);
    };
    switch (system.kind) {
        case SystemSource::Kind::Off:
            without_system(std::nullopt);
            break;
        case SystemSource::Kind::Failed:
            // A failed source may come without an error; the note then gets a fixed text, so it is
            // set either way.
            without_system(system.error ? system.error->full_text() : std::string("the system audio is not available"));
            break;
        case SystemSource::Kind::Device: {
            // A name that stands for the default output goes through the system capture; another
            // device is opened like a microphone, but under the system track's name.
            auto start = system.follows_default_output ? audio::start_system_capture(rt.pool, system.name, rt.devices)
                                                       : audio::start_track_capture(rt.pool, system.name, rt.devices,
                                                                                    std::string(audio::kSystemTrackName));
            auto capture = co_await std::move(start);
            if (!capture) {
                // Not an error for the caller: the microphone track is already in `out` and the
                // recording goes on with it alone.
                without_system(capture.error().full_text());
                break;
            }
            auto chunks = capture->take_audio();
            if (!chunks) co_return fail("system capture has no receiver");
            auto writer = spawn_track_writer(rt.group, rt.pool, "system track writer", std::move(*chunks),
                                             writer_setup(rt, folder, TrackChannel::System),
                                             TrackMeter(std::in_place_type<SystemMeter>, vad, activity));
            if (!writer) co_return std::unexpected(std::move(writer.error()));
            out.captures.push_back(TrackCapture{std::move(*writer), std::make_shared<std::atomic<bool>>(false),
                                                std::move(*capture), TrackChannel::System});
            out.tracks.push_back(opened_track(TrackChannel::System, system.name));
            break;
        }
    }
    co_return out;
}

}  // namespace parlox::recording
