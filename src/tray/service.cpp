/*
 * Keeps a tray item registered while the service runs and pushes state changes into it. start()
 * spawns run(), which registers the item, spawns one follower for the activity and one for the
 * recorder, and waits for the bus connection to end; then it drops the item and registers again.
 * These tasks share item_, which is empty between a loss and the next registration. When a round
 * of attempts is used up, run() ends and the daemon goes on without a tray.
 */
#include "tray/service.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "ipc/socket_path.hpp"
#include "log/log.hpp"
#include "runtime/timer.hpp"
#include "util/process_end.hpp"

namespace parlox::tray {

namespace {

constexpr const char* kServiceLog = "parlox::tray::service";
constexpr auto kFirstDelay = std::chrono::seconds(1);
constexpr auto kLongestDelay = std::chrono::seconds(10);

}  // namespace

std::string retry_delay_text(std::chrono::steady_clock::duration delay) {
    return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(delay).count());
}

void quit_daemon(const std::filesystem::path& socket) {
    if (::kill(::getpid(), SIGTERM) == 0) return;
    log::warn(kServiceLog, "tray: cannot signal parloxd ({}); leaving at once", std::strerror(errno));
    // The socket goes first, since nothing here runs after end_process().
    ipc::remove_socket_if_ours(socket);
    end_process(0);
}

// executor_ is declared before tasks_, so it copies `ex` before tasks_ moves from it; swapping the
// two members would break that.
TrayService::TrayService(runtime::Executor ex, runtime::BlockingPool& pool, TrayOptions options)
    : executor_(ex), pool_(pool), options_(std::move(options)), tasks_(std::move(ex), "tray") {
    if (!options_.sleep) options_.sleep = [](std::chrono::steady_clock::duration d) { return runtime::sleep_for(d); };
}

TrayService::~TrayService() = default;

void TrayService::start(TrayInputs inputs) { tasks_.spawn("tray service", run(std::move(inputs))); }

runtime::Task<void> TrayService::stop(runtime::Deadline deadline) {
    tasks_.close();
    tasks_.abort_all();
    co_await tasks_.join(deadline);
    // Dropped after the join, because the tasks use item_ until they have ended.
    item_.reset();
}

runtime::Task<void> TrayService::run(TrayInputs inputs) {
    for (;;) {
        auto registering = register_with_retries(inputs);
        if (!co_await std::move(registering)) co_return;
        // Copies of the receivers, which have seen what the item shows: a
        // change since is seen at once, and the next registration reads on.
        auto activity = tasks_.spawn_member("tray activity", follow_activity(inputs.indicator));
        auto recorder = tasks_.spawn_member("tray recorder", follow_recorder(inputs.recorder));
        auto losing = item_->wait_until_lost();
        co_await std::move(losing);
        // The followers are stopped with their item, as the next round spawns new ones; otherwise
        // two pairs would update the next item.
        if (activity) activity->abort();
        if (recorder) recorder->abort();
        log::info(kServiceLog, "tray: the session bus connection closed; registering the item again");
        item_.reset();
    }
}

runtime::Task<bool> TrayService::register_with_retries(TrayInputs& inputs) {
    // The wait doubles up to the cap: 1, 2, 4, 8 and then 10 seconds five times, 65 seconds of
    // waiting across ten attempts.
    std::chrono::steady_clock::duration delay = kFirstDelay;
    for (int attempt = 1; attempt <= kRegisterAttempts; ++attempt) {
        // A copy per attempt, since the model is moved into register_item() and inputs.model is
        // needed for later attempts and registrations.
        TrayModel model = inputs.model;
        model.state = inputs.indicator.get_and_update();
        model.recording = inputs.recorder.get_and_update();
        auto registering = TrayItem::register_item(executor_, pool_, std::move(model), options_.item);
        auto item = co_await std::move(registering);
        if (item) {
            log::info(kServiceLog, "system tray started (attempt {})", attempt);
            item_ = std::move(*item);
            co_return true;
        }
        const std::string error = item.error().full_text();
        if (attempt == kRegisterAttempts) {
            log::warn(kServiceLog, "failed to start system tray after {} attempts: {} \u2014 continuing without tray",
                      kRegisterAttempts, error);
            co_return false;
        }
        log::info(kServiceLog, "tray host not available (attempt {}/{}): {} \u2014 retrying in {}", attempt,
                  kRegisterAttempts, error, retry_delay_text(delay));
        auto sleeping = options_.sleep(delay);
        co_await std::move(sleeping);
        delay = std::min<std::chrono::steady_clock::duration>(delay * 2, kLongestDelay);
    }
    co_return false;
}

runtime::Task<void> TrayService::follow_activity(runtime::Watch<ipc::ActivityState>::Receiver indicator) {
    for (;;) {
        co_await indicator.changed();
        const auto state = indicator.get_and_update();
        log::debug(kServiceLog, "tray state update: {}", ipc::debug_name(state));
        // The check covers a wake-up while no item is registered; the next registration reads the
        // state afresh.
        if (item_) item_->update([state](TrayModel& m) { m.state = state; });
    }
}

runtime::Task<void> TrayService::follow_recorder(runtime::Watch<ipc::RecordingStatus>::Receiver recorder) {
    for (;;) {
        co_await recorder.changed();
        auto status = recorder.get_and_update();
        log::debug(kServiceLog, "tray recording update: {}", ipc::debug_name(status.phase));
        // Comes after the log line, as the status is moved away here.
        if (item_) item_->update([status = std::move(status)](TrayModel& m) { m.recording = status; });
    }
}

}  // namespace parlox::tray
