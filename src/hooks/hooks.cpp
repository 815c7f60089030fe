/*
 * Turns edges of the activity value into media pausing and shell hooks. hooks_worker waits on the
 * watch receiver, compares each new value with the last one and, on an edge, awaits the media step
 * before calling run_hook. A started hook gets a watcher task that owns its child and enters it in
 * running_, where stop looks for it. HooksWorker ties the two together and stops the worker before
 * the hooks, because the worker is what starts them.
 */
#include "hooks/hooks.hpp"

#include "log/log.hpp"
#include "util/utf8.hpp"

namespace parlox::hooks {

namespace {

constexpr const char* kHooksLog = "parlox::hooks";

using ipc::ActivityState;

// Whole seconds print as seconds, the rest as milliseconds: 30000 ms gives "30s", 1500 ms gives
// "1500ms".
std::string limit_text(std::chrono::steady_clock::duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
    return std::to_string(ms) + "ms";
}

}  // namespace

HookProcesses::HookProcesses(runtime::Executor ex, std::chrono::steady_clock::duration limit)
    : executor_(ex), limit_(limit), watchers_(std::move(ex), "record hooks") {}

void HookProcesses::run_hook(const std::string& command) {
    if (utf8::trim(command).empty()) return;
    runtime::ChildOptions options;
    options.argv = {"sh", "-c", command};
    options.inherit_stdio = true;
    auto child = runtime::AsyncChild::spawn(executor_, std::move(options));
    if (!child) {
        log::warn(kHooksLog, "failed to run record hook `{}`: {}", command, child.error().full_text());
        return;
    }
    log::debug(kHooksLog, "running hook: {}", command);
    watchers_.spawn("record hook", watch_hook(command, std::move(*child)));
}

runtime::Task<void> HookProcesses::watch_hook(std::string command, runtime::AsyncChild child) {
    // The pointer stays valid because child is a parameter kept in the coroutine's frame. Leave is
    // a local, so it is destroyed before the parameters and takes the pointer out on every exit
    // while the child still exists.
    running_.insert(&child);
    struct Leave {
        std::set<runtime::AsyncChild*>& running;
        runtime::AsyncChild* child;
        ~Leave() { running.erase(child); }
    } leave{running_, &child};
    // Killed at the limit with its whole process group, not only `sh`: what
    // the command started in the background would outlive the limit.
    auto waiting = child.wait_for(limit_, [&] {
        log::warn(kHooksLog, "hook `{}` timed out after {}, killing", command, limit_text(limit_));
    });
    auto ended = co_await std::move(waiting);
    if (!ended) {
        // The timeout was already logged when the limit struck, so only other wait errors are
        // reported here.
        if (ended.error().kind() != ErrorKind::Timeout) {
            log::warn(kHooksLog, "hook `{}` wait error: {}", command, ended.error().full_text());
        }
        co_return;
    }
    if (!ended->success()) log::warn(kHooksLog, "hook `{}` exited with {}", command, ended->describe());
}

runtime::Task<void> HookProcesses::stop(runtime::Deadline deadline) {
    watchers_.close();
    // Letting go comes before the abort: a watcher that ends takes its child out of running_ and
    // destroys it, and then nothing would be left here to release.
    for (auto* child : running_) child->release();
    watchers_.abort_all();
    co_await watchers_.join(deadline);
}

runtime::Task<void> hooks_worker(config::HooksConfig settings, runtime::Watch<ipc::ActivityState>::Receiver activity,
                                 HooksOptions options, runtime::BlockingPool& pool, HookProcesses& hooks) {
    mpris::PausedPlayers paused;
    // The starting value is only a baseline. If a recording is already under way, its start runs
    // nothing, but its end still does.
    ActivityState previous = activity.get_and_update();
    for (;;) {
        co_await activity.changed();
        // Only the newest value counts: what came and went meanwhile is not seen.
        const ActivityState current = activity.get_and_update();
        const bool started = previous != ActivityState::Recording && current == ActivityState::Recording;
        const bool ended = previous == ActivityState::Recording && current != ActivityState::Recording;
        previous = current;
        if (started) {
            if (settings.media_auto_pause) {
                auto pausing = runtime::run_blocking(pool, [&](std::stop_token stop) {
                    mpris::pause_playing_players(paused, options.mpris, stop);
                });
                co_await std::move(pausing);
            }
            if (settings.on_record_start) hooks.run_hook(*settings.on_record_start);
        } else if (ended) {
            if (settings.media_auto_pause) {
                auto resuming = runtime::run_blocking(pool, [&](std::stop_token stop) {
                    mpris::resume_paused_players(paused, options.mpris, stop);
                });
                co_await std::move(resuming);
            }
            if (settings.on_record_stop) hooks.run_hook(*settings.on_record_stop);
        }
    }
}

// options_ is declared before hooks_ and so is filled first; hook_limit has to be read from the
// member, as the parameter has been moved from.
HooksWorker::HooksWorker(runtime::Executor ex, runtime::BlockingPool& pool, HooksOptions options)
    : pool_(pool), options_(std::move(options)), hooks_(ex, options_.hook_limit), worker_(ex, "hooks worker") {}

void HooksWorker::start(config::HooksConfig settings, runtime::Watch<ipc::ActivityState>::Receiver activity) {
    worker_.spawn("hooks worker", hooks_worker(std::move(settings), std::move(activity), options_, pool_, hooks_));
}

runtime::Task<void> HooksWorker::stop(runtime::Deadline deadline) {
    // Players still paused stay paused, and no hook runs for the stop.
    worker_.close();
    worker_.abort_all();
    co_await worker_.join(deadline);
    co_await hooks_.stop(deadline);
}

}  // namespace parlox::hooks
