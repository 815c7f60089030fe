/*
 * Builds the daemon's shared context and stops its subsystems. The constructor creates the parts
 * each context has from the start; others are put in their slots later and noted in a stop list,
 * which the shutdown empties from the back.
 */
#include "daemon/context.hpp"

#include "audio/device.hpp"
#include "daemon/control_server.hpp"
#include "daemon/dictation/cleaning_rules.hpp"
#include "daemon/dictation/dictation_pipeline.hpp"
#include "daemon/dictation/pipeline.hpp"
#include "daemon/dictation/neighbours.hpp"
#include "daemon/hotkey_command_loop.hpp"
#include "hooks/hooks.hpp"
#include "hotkey/keyboard_watcher.hpp"
#include "daemon/profile_switch.hpp"
#include "daemon/recording/recorder.hpp"
#include "daemon/speak.hpp"
#include "daemon/voice_sessions.hpp"
#include "log/log.hpp"
#include "notify/notifier.hpp"
#include "overlay/service.hpp"
#include "tray/service.hpp"

namespace parlox::daemon {

// Out of line, where the subsystems' types are complete.
DaemonContext::DaemonContext(config::Config cfg, std::optional<std::string> active_profile,
                             std::optional<std::string> profile_error, std::uint64_t started, runtime::Executor ex,
                             runtime::BlockingPool& pool)
    : config(std::move(cfg)),
      profile(std::move(active_profile), std::move(profile_error)),
      started_at(started),
      notify(config.general.notify),
      overlay_enabled(config.general.overlay),
      audio_devices(audio::process_audio_devices()),
      play_tone(play_feedback_tone),
      executor(std::move(ex)),
      blocking(pool) {
    // Uses the member, because the parameter `ex` was moved from in the initialiser list.
    read_aloud = std::make_unique<ReadAloud>(executor);
    voice_sessions = std::make_unique<VoiceSessions>(executor);
    cleaning = std::make_unique<CleaningRules>();
    dictation_pipeline = std::make_shared<StreamingDictationPipeline>();
}

DaemonContext::~DaemonContext() = default;

runtime::Task<void> DaemonContext::stop_subsystems(runtime::Deadline deadline) {
    // Started A, B, C stop as C, B, A, so a subsystem can rely on earlier ones while it stops. The
    // list holds plain pointers: the slots must keep their objects until then.
    while (!started_.empty()) {
        runtime::Subsystem* s = started_.back();
        // Removed before the await, so no entry is stopped twice.
        started_.pop_back();
        log::debug("parloxd::shutdown", "stopping the {}", s->subsystem_name());
        // One deadline is shared by the whole list, not renewed for each subsystem.
        co_await s->stop(deadline);
    }
}

}  // namespace parlox::daemon
