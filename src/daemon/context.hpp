#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <vector>

#include "agent/display.hpp"
#include "config/types.hpp"
#include "ipc/command.hpp"
#include "daemon/profile_state.hpp"
#include "daemon/state_publisher.hpp"
#include "runtime/blocking.hpp"
#include "runtime/channel.hpp"
#include "runtime/subsystem.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"
#include "util/env.hpp"
#include "util/error.hpp"

namespace parlox::audio {
class AudioDevices;
}
namespace parlox::notify {
class Notifier;
}
namespace parlox::hotkey {
class KeyboardWatch;
}
namespace parlox::transcription {
class TranscriptionBackend;
}
namespace parlox::window {
class WindowTracker;
}
namespace parlox::overlay {
class Overlays;
}
namespace parlox::tray {
class TrayService;
}
namespace parlox::hooks {
class HooksWorker;
}

namespace parlox::daemon {

namespace injection {
class InjectionFront;
}

class AgentContext;
class AgentNoticeQueue;
class CleaningRules;
class ControlServer;
class DictationPipeline;
enum class FeedbackTone : std::uint8_t;
class HotkeyCommands;
class ProfileSwitcher;
class ReadAloud;
class Recorder;
struct SelectionSources;
class VoiceSessions;

// How the daemon ends: 0 after a termination signal; 1 when its start or
// accepting fails (with the error to print), or when a failed restart has
// already stopped it.
struct DaemonExit {
    int status = 0;
    std::optional<Error> error;
    bool remove_socket = true;
};

// The daemon's shared context: built once at start-up, then only read, except
// for its locks, atomic flags and channels. Every task and connection holds a
// reference. The agent registry, window tracker, transcription back end,
// meeting recorder and agent overlay list join it with their subsystems.
struct DaemonContext {
    DaemonContext(config::Config cfg, std::optional<std::string> active_profile,
                  std::optional<std::string> profile_error, std::uint64_t started, runtime::Executor ex,
                  runtime::BlockingPool& pool);
    ~DaemonContext();
    DaemonContext(const DaemonContext&) = delete;
    DaemonContext& operator=(const DaemonContext&) = delete;

    config::Config config;  // as loaded at start; never reloaded
    ProfileState profile;
    // Chosen once at start-up; clones go to the tasks that ask it.
    std::shared_ptr<window::WindowTracker> window_tracker;
    StatePublisher publisher;
    // The agents shown on the agents' overlay; the agent sessions publish it.
    runtime::Watch<std::vector<agent::AgentOverlayRow>> agent_overlay_list{{}};
    // The overlay's level meter; absent when no overlay is on.
    std::optional<runtime::Watch<float>> overlay_level;
    std::uint64_t started_at = 0;  // ms since the Unix epoch
    bool notify = true;
    bool overlay_enabled = false;
    // Where the XDG folders (history, recovery audio) and the desktop are
    // looked up; tests give their own.
    EnvLookup env = process_env_lookup();
    std::atomic<bool> agent_overlay_on_screen{false};

    // The subsystems, each built by its start-up step and registered with
    // `started`, so that the shutdown stops them the last started first.
    std::unique_ptr<notify::Notifier> notifier;  // callers check `notify` first
    std::unique_ptr<ProfileSwitcher> profile_switch;
    std::unique_ptr<HotkeyCommands> hotkey_commands;
    std::unique_ptr<ControlServer> server;
    std::unique_ptr<hotkey::KeyboardWatch> keyboard_watch;
    // The overlays' threads and relays; its handle tells whether the agents'
    // overlay is on screen.
    std::unique_ptr<overlay::Overlays> overlays;
    // Built with the context, so that every context reads aloud; start-up
    // enlists it at its place in the stop order.
    std::unique_ptr<ReadAloud> read_aloud;
    // Command-mode and named-command sessions; built with the context as
    // well, enlisted by start-up.
    std::unique_ptr<VoiceSessions> voice_sessions;
    std::unique_ptr<tray::TrayService> tray;
    std::unique_ptr<hooks::HooksWorker> hooks;
    // Holds on agent speech (the agent registry's reply hold): while above
    // zero no agent reply is read aloud; `speak` takes one while it reads the
    // selection.
    runtime::Watch<std::uint32_t> speech_hold{0};
    // Built once at start-up and shared, unchanged, with every session.
    std::shared_ptr<const transcription::TranscriptionBackend> backend;
    // The filler words and [replacements] of `config`, compiled once.
    std::unique_ptr<CleaningRules> cleaning;
    // The one shared injector and the injection operations, made at start-up.
    std::shared_ptr<injection::InjectionFront> injection;
    // Where selection capture reads and copies; none: the desktop's.
    std::shared_ptr<const SelectionSources> selection;

    // The dictation's microphone is opened through these.
    std::shared_ptr<audio::AudioDevices> audio_devices;
    // The name [audio] device resolved to at start-up, which a recording
    // without [recording] mic_device records from; none: it did not resolve.
    std::optional<std::string> dictation_device;
    // Starts a streaming dictation's session task: the real pipeline from the
    // start; tests may give their own.
    std::shared_ptr<DictationPipeline> dictation_pipeline;
    // The agents, their turns and saved sessions; built by start-up.
    std::shared_ptr<AgentContext> agents;
    // The agents' spoken messages; none while no agent is configured.
    std::shared_ptr<AgentNoticeQueue> agent_notices;
    // Set by the meeting recorder while a recording runs.
    std::atomic<bool> meeting_recording{false};
    // The meeting recorder; none in a context that records nothing.
    std::unique_ptr<Recorder> recorder;
    // Where the feedback tones play; callers check [general] audio_feedback.
    std::function<void(FeedbackTone, float)> play_tone;
    // How long command mode and named commands wait for the language
    // model's answer; none: as long as the clean-up of a dictation waits.
    std::optional<std::chrono::nanoseconds> voice_command_model_limit;

    // The sending end of the hotkey and tray command channel, held for the
    // whole run; the tray and the keyboard watcher get copies.
    runtime::Sender<ipc::Command> commands;

    template <typename T>
    T& start(std::unique_ptr<T>& slot, std::unique_ptr<T> subsystem) {
        slot = std::move(subsystem);
        started_.push_back(slot.get());
        return *slot;
    }
    // A subsystem that its own tasks share.
    template <typename T>
    T& start(std::shared_ptr<T>& slot, std::shared_ptr<T> subsystem) {
        slot = std::move(subsystem);
        started_.push_back(slot.get());
        return *slot;
    }
    // A subsystem the context built itself joins the stop order here.
    void enlist(runtime::Subsystem& subsystem) { started_.push_back(&subsystem); }
    runtime::Task<void> stop_subsystems(runtime::Deadline deadline);

    // Where a subsystem asks for the daemon to end.
    runtime::Sender<DaemonExit> exit_requests;

    // Where tasks run and where blocking work goes.
    runtime::Executor executor;
    runtime::BlockingPool& blocking;

private:
    std::vector<runtime::Subsystem*> started_;
};

using SharedContext = std::shared_ptr<DaemonContext>;

}  // namespace parlox::daemon
