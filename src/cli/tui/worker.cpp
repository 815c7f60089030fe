/*
 * Talks to parloxd, the sound devices and the history file, and turns each result into an event or
 * a plain value. The status monitor, the recordings loader and the meter are loops that send
 * events until a send fails; the first two send only when a reading differs from the last one
 * sent, then sleep on a `WakeUp`, whose closing also ends them. The other jobs run once and return
 * an outcome, with failures mapped to words or result kinds. Daemon requests carry a time limit,
 * and a daemon that is not running is told apart from one that fails to answer. Listing input
 * devices and opening one for the meter share a single process-wide mutex.
 */
#include "cli/tui/worker.hpp"

#include <algorithm>
#include <cmath>
#include <thread>
#include <type_traits>

#include "cli/tui/app.hpp"
#include "cli/tui/screens/mic/analysis.hpp"

namespace parlox::cli::tui {

using std::chrono::milliseconds;
namespace fs = std::filesystem;

// ---- wake-up channel ----

struct WakeUp::State {
    // Guards `pending` and `closed`; both are read and written only with it held.
    std::mutex mutex;
    std::condition_variable changed;
    // Wake-ups are counted, not merged: three sends before a wait let the next three waits return
    // at once.
    std::size_t pending = 0;
    bool closed = false;
};

// The state is shared with the sender, so either side may be destroyed first without leaving the
// other a dangling mutex.
WakeUp::WakeUp() : state_(std::make_shared<State>()) {}

WakeUp::Sender::Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}

WakeUp::Sender::~Sender() {
    // The lock is released at the end of this body, before the `state_` member drops its
    // reference, so the mutex is still alive when it is unlocked.
    const std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->changed.notify_all();
}

// False means the channel is already closed and the wake-up was not counted.
bool WakeUp::Sender::send() const {
    const std::lock_guard lock(state_->mutex);
    if (state_->closed) return false;
    ++state_->pending;
    state_->changed.notify_all();
    return true;
}

std::unique_ptr<WakeUp::Sender> WakeUp::sender() const { return std::make_unique<Sender>(state_); }

WakeUp::Wait WakeUp::wait_for(milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    // The predicate covers spurious wake-ups and a send that came before the wait began: in that
    // case the call returns without sleeping.
    state_->changed.wait_for(lock, limit, [&] { return state_->pending > 0 || state_->closed; });
    // Pending wake-ups are looked at before `closed`, so none is lost on closing. Two sends
    // followed by the sender's destruction give Woken, Woken, then Closed on each later call.
    if (state_->pending > 0) {
        --state_->pending;
        return Wait::Woken;
    }
    return state_->closed ? Wait::Closed : Wait::TimedOut;
}

WakeWait real_wake_wait() {
    return [](const WakeUp& wake, milliseconds limit) { return wake.wait_for(limit); };
}

// ---- status monitor ----

namespace {

constexpr milliseconds kRequestLimit{1000};
constexpr milliseconds kSlowPoll{2000};
constexpr milliseconds kFastPoll{250};
// Counted in polls: 20 waits of 250 ms make a burst of about 5 seconds after a wake-up.
constexpr int kFastPolls = 20;

constexpr const char* kUnknownAnswer = "parloxd gave an answer this parlox does not know";

}  // namespace

void run_status_monitor(const ResultsChannel::Sender& events, const fs::path& socket, const DaemonCalls& calls,
                        const WakeUp& wake, const WakeWait& wait) {
    // Drives the every-tenth retry of the full query; it counts failed polls too.
    std::uint64_t polls = 0;
    // Set once the daemon has answered the full query with a bare state, meaning the cheaper
    // status query is enough for most polls.
    bool state_only = false;
    // The last status sent, not merely the last seen. Empty forces the next poll to send whatever
    // it finds.
    std::optional<DaemonStatus> last;
    int fast = 0;
    for (;;) {
        DaemonStatus status = daemon_status::NotRunning{};
        auto failed = [&](const DaemonFailure& failure) {
            if (failure.kind == DaemonFailure::Kind::NotRunning) {
                // Whatever starts next on the socket may be a different daemon, so the full query
                // is tried again. Other failures keep the flag, since the same daemon may still be
                // there.
                state_only = false;
                status = daemon_status::NotRunning{};
            } else {
                status = daemon_status::Failed{failure.text};
            }
        };
        // With `state_only` set from poll 0, polls 1 to 9 use the status query and poll 10 tries
        // the full one again. Without it, each poll asks for the full information.
        if (polls % 10 == 0 || !state_only) {
            auto answer = calls.query_info(socket, kRequestLimit);
            if (!answer) {
                failed(answer.error());
            } else if (auto* info = std::get_if<ipc::DaemonInfo>(&*answer)) {
                state_only = false;
                status = daemon_status::Info{std::move(*info)};
            } else {
                state_only = true;
                status = daemon_status::StateOnly{std::get<ipc::ActivityState>(*answer)};
            }
        } else {
            auto answer = calls.query_status(socket, kRequestLimit);
            if (answer) {
                status = daemon_status::StateOnly{*answer};
            } else {
                failed(answer.error());
            }
        }
        ++polls;
        // The event gets a copy, and only then is the status moved into `last`; the other order
        // would send a moved-from value.
        if (!last || *last != status) {
            if (!events.send(app_event::Status{status})) return;
            last = std::move(status);
        }
        milliseconds next = kSlowPoll;
        if (fast > 0) {
            // Before the last fast wait the status is forgotten, so that one
            // answer comes at the end of the burst even when nothing changed.
            if (--fast == 0) last.reset();
            next = kFastPoll;
        }
        switch (wait(wake, next)) {
        case WakeUp::Wait::Closed: return;
        // A wake-up during a burst starts the count again at 20. The loop then polls at once, and
        // the shorter waits begin after that poll.
        case WakeUp::Wait::Woken: fast = kFastPolls; break;
        case WakeUp::Wait::TimedOut: break;
        }
    }
}

// ---- restart ----

namespace {

// No word means nothing to interrupt. The final "busy" catches a value outside the listed states,
// so an unknown state blocks a restart instead of passing as idle; every state but Idle therefore
// yields a word.
std::optional<std::string> activity_word(std::optional<ipc::ActivityState> state) {
    if (!state) return std::nullopt;
    switch (*state) {
    case ipc::ActivityState::Idle: return std::nullopt;
    case ipc::ActivityState::Recording: return "dictating";
    case ipc::ActivityState::Transcribing: return "transcribing";
    case ipc::ActivityState::Synthesizing:
    case ipc::ActivityState::Speaking: return "speaking";
    }
    return "busy";
}

std::optional<std::string> recorder_word(std::optional<ipc::RecordingPhase> phase) {
    if (!phase) return std::nullopt;
    switch (*phase) {
    case ipc::RecordingPhase::Recording: return "recording";
    case ipc::RecordingPhase::Processing: return "processing a recording";
    case ipc::RecordingPhase::Idle: break;
    }
    return std::nullopt;
}

RestartOutcome outcome(RestartKind kind, service::InitSystem init, std::string state = {}) {
    return RestartOutcome{kind, init, std::move(state)};
}

// The one place that runs the restart. A missing service is kept apart from a restart that failed,
// so the two can be told to the user differently.
RestartOutcome restart_now(service::InitSystem init, const service::ServiceHost& host) {
    switch (service::restart_service(init, host)) {
    case service::RestartOutcome::Restarted: return outcome(RestartKind::Restarted, init);
    case service::RestartOutcome::NotInstalled: return outcome(RestartKind::NoService, init);
    case service::RestartOutcome::Failed: break;
    }
    return outcome(RestartKind::CommandFailed, init);
}

// Decides what to do when a request got no reply. `anyway` matters only here: it restarts a daemon
// that is silent, but a daemon that answers as busy is still left alone. Without it, a silent
// daemon with an enabled service gives NotAnswering, and one with no enabled service gives
// NoService.
RestartOutcome unanswered(const DaemonFailure& failure, service::InitSystem init, bool anyway,
                          const service::ServiceHost& host) {
    // Nothing listens: the service manager starts it.
    if (failure.kind == DaemonFailure::Kind::NotRunning || anyway) return restart_now(init, host);
    return outcome(service::service_is_enabled(init, host) ? RestartKind::NotAnswering : RestartKind::NoService, init);
}

}  // namespace

RestartOutcome restart_daemon(const fs::path& socket, service::InitSystem init, bool anyway, const DaemonCalls& calls,
                              const service::ServiceHost& host) {
    auto answer = calls.query_info(socket, kRequestLimit);
    if (!answer) return unanswered(answer.error(), init, anyway, host);

    if (auto* info = std::get_if<ipc::DaemonInfo>(&*answer)) {
        // The recorder's word wins over the activity's, so a recording in progress during
        // transcription is reported as "recording". An agent turn lends its own words only when
        // neither has one, and the bare `busy` flag is the last resort.
        std::optional<std::string> word = recorder_word(info->recording);
        if (!word) word = activity_word(info->state);
        if (info->agent_turn) return outcome(RestartKind::Busy, init, word.value_or("running an agent turn"));
        if (word) return outcome(RestartKind::Busy, init, *word);
        if (info->busy) return outcome(RestartKind::Busy, init, "busy");
        return restart_now(init, host);
    }

    // An older daemon: its state, then the recorder and the agents asked apart.
    const auto state = std::get<ipc::ActivityState>(*answer);
    // Dereferencing is sound because `activity_word` returns nothing only for an empty or Idle
    // state, and both are excluded here.
    if (state != ipc::ActivityState::Idle) return outcome(RestartKind::Busy, init, *activity_word(state));

    auto recording = calls.send(socket, ipc::cmd::Recording{}, kRequestLimit);
    // The daemon may go away between the questions, so each failed call goes through the same
    // decision as the first one.
    if (!recording) return unanswered(recording.error(), init, anyway, host);
    if (auto* reply = std::get_if<ipc::reply::Recording>(&*recording)) {
        if (auto word = recorder_word(reply->recording.phase)) return outcome(RestartKind::Busy, init, *word);
    }
    auto agents = calls.send(socket, ipc::cmd::Agent{}, kRequestLimit);
    if (!agents) return unanswered(agents.error(), init, anyway, host);
    if (auto* reply = std::get_if<ipc::reply::Agents>(&*agents)) {
        const bool turn = std::ranges::any_of(
            reply->agents, [](const ipc::AgentInfo& agent) { return agent.phase == ipc::AgentPhase::Working; });
        if (turn) return outcome(RestartKind::Busy, init, "running an agent turn");
    }
    return restart_now(init, host);
}

// ---- commands ----

namespace {

constexpr milliseconds kCommandLimit{30'000};
constexpr milliseconds kSwitchLimit{10'000};

// `Expected` void: any reply but an error one is the command done.
template <typename Expected>
std::expected<void, std::string> command_result(const std::expected<ipc::Response, DaemonFailure>& answer,
                                                const std::string& not_running, const std::string& closed) {
    if (!answer) {
        switch (answer.error().kind) {
        case DaemonFailure::Kind::NotRunning: return std::unexpected(not_running);
        case DaemonFailure::Kind::Closed: return std::unexpected(closed);
        default: return std::unexpected(answer.error().text);
        }
    }
    if (auto* error = std::get_if<ipc::reply::Error>(&*answer)) return std::unexpected(error->message);
    if constexpr (std::is_void_v<Expected>) {
        return {};
    } else {
        if (std::holds_alternative<Expected>(*answer)) return {};
        return std::unexpected(std::string(kUnknownAnswer));
    }
}

constexpr const char* kClosed = "parloxd closed the connection without answering";

std::string too_old(std::string_view what) {
    return std::string(kClosed) + ". It may be older than this parlox and not know " + std::string(what) +
           ": restart it (parlox restart)";
}

}  // namespace

std::expected<void, std::string> clear_history(const fs::path& socket, service::InitSystem init,
                                               const DaemonCalls& calls) {
    return command_result<ipc::reply::Ok>(calls.send(socket, ipc::cmd::ClearHistory{}, kCommandLimit),
                                          not_running_text("clear the history", init), kClosed);
}

// The request is echoed in the reply whether it worked or not, so the receiver can match the
// result to its action; an empty `error` means it was done.
RecordingActionReply recording_command(const fs::path& socket, service::InitSystem init,
                                       const RecordingRequest& action, const DaemonCalls& calls) {
    const auto what = action.request.action;
    auto answer = calls.send(socket, action.request, kCommandLimit);
    RecordingActionReply reply{action, std::nullopt, {}};
    // The recorder's actions answer with its status, or with "ok" from a
    // daemon that words it so: either way only an error reply refuses.
    auto result = command_result<void>(
        answer, not_running_text(recording_action_verb(what), init),
        what == ipc::RecordingAction::Delete ? too_old("delete") : std::string(kClosed));
    if (!result) reply.error = std::move(result.error());
    return reply;
}

namespace {

// An empty result means one thing only: nothing is listening. The caller then decides between
// waiting for a restart and working offline; any other answer or failure is final.
std::optional<ProfileSwitchAnswer> switch_reply(const std::expected<ipc::Response, DaemonFailure>& answer,
                                                const std::string& name) {
    if (!answer) {
        switch (answer.error().kind) {
        case DaemonFailure::Kind::NotRunning: return std::nullopt;
        case DaemonFailure::Kind::Closed: return switch_answer::Failed{too_old("profiles")};
        default: return switch_answer::Failed{answer.error().text};
        }
    }
    if (auto* profile = std::get_if<ipc::reply::Profile>(&*answer)) {
        // The requested name stands in when the daemon leaves the active profile's name empty.
        if (profile->switching) return switch_answer::Switching{profile->active.empty() ? name : profile->active};
        return switch_answer::AlreadyOn{profile->active.empty() ? name : profile->active};
    }
    if (auto* error = std::get_if<ipc::reply::Error>(&*answer)) return switch_answer::Failed{error->message};
    return switch_answer::Failed{kUnknownAnswer};
}

}  // namespace

ProfileSwitchAnswer switch_profile(const fs::path& socket, const std::string& name, const config::ProfilePaths& paths,
                                   const DaemonCalls& calls) {
    const ipc::cmd::SwitchProfile request{name};
    if (auto answer = switch_reply(calls.send(socket, request, kSwitchLimit), name)) return *answer;
    // Reached only when the first request found no daemon. If it comes back, the same request is
    // sent once more; if it is still restarting, the files are left alone. Only when no restart is
    // under way does the switch go to the profile files.
    switch (calls.wait_for_restart(socket, paths.state)) {
    case RestartWaitResult::Back:
        // Not running this time means it went again: still restarting.
        return switch_reply(calls.send(socket, request, kSwitchLimit), name).value_or(switch_answer::Restarting{});
    case RestartWaitResult::StillRestarting: return switch_answer::Restarting{};
    case RestartWaitResult::NotRestarting: break;
    }
    auto offline = config::profile_switch(paths, name);
    if (!offline) return switch_answer::Failed{std::move(offline.error())};
    return switch_answer::Message{std::move(*offline)};
}

// ---- choices ----

std::mutex& audio_lock() {
    // One mutex for the whole process, created on first use. It is not recursive, so the device
    // callbacks run under it must not take it again.
    static std::mutex lock;
    return lock;
}

FoundChoiceList list_choices(ChoiceKind what, const InputLister& inputs, const ModelFileLister& model_files) {
    FoundChoiceList found{.kind = what};
    if (what == ChoiceKind::ModelFiles) {
        // The listing's names, or its text, passed on as they came.
        if (!model_files) return found;
        auto listed = model_files();
        if (listed) found.model_files = std::move(*listed);
        else found.error = std::move(listed.error());
        return found;
    }
    if (inputs) {
        // Held only while the devices are listed, so a meter waiting to open one is not delayed
        // longer than that.
        const std::lock_guard lock(audio_lock());
        found.sources = inputs();
    }
    if (found.sources.empty()) found.error = "no input devices found: is the sound server running?";
    return found;
}

// ---- meter ----

float rms_dbfs(std::span<const std::int16_t> samples) {
    if (samples.empty()) return -120.0f;
    double sum = 0;
    for (const std::int16_t s : samples) sum += double(s) * double(s);
    // Dividing by 32768 makes full scale 1.0: samples all at 16384 give 0.5, which is about -6
    // dBFS. The sum is kept in double, as squares of 16-bit samples soon outgrow an int.
    const double rms = std::sqrt(sum / double(samples.size())) / 32768.0;
    // 1e-6 is exactly -120 dBFS; returning here also keeps zero away from the logarithm, which
    // would give minus infinity.
    if (rms <= 1e-6) return -120.0f;
    return std::max(-120.0f, float(20.0 * std::log10(rms)));
}

void run_meter(const ResultsChannel::Sender& events, std::uint64_t job, const std::string& device,
               const std::atomic<bool>& stop, const MeterDevices& devices, bool energy) {
    auto send = [&](MeterReading reading) { return events.send(app_event::MeterReadingEvent{job, std::move(reading)}); };
    if (stop.load()) return;
    std::unique_ptr<MeterCapture> capture;
    std::string description;
    {
        const std::lock_guard lock(audio_lock());
        // Checked again because waiting for the lock may have taken long, and a stopped job should
        // not open the device.
        if (stop.load()) return;
        description = devices.describe ? devices.describe(device) : device;
        auto opened = devices.open(device);
        if (!opened) {
            // The flag is true when the device never opened and false when a running capture
            // ended; only the first case carries the list of devices, which is fetched while the
            // lock is still held.
            send(meter_reading::Failed{std::move(opened.error()), true, devices.list ? devices.list() : std::vector<std::string>{}});
            return;
        }
        capture = std::move(*opened);
    }
    if (!send(meter_reading::Opened{std::move(description), capture->sample_rate(), capture->channels()})) return;

    // Carried from one analysis to the next, so it must live outside the loop.
    MicWindow state;
    state.energy = energy;
    std::vector<std::int16_t> pending;
    while (!stop.load()) {
        const std::vector<std::int16_t> samples = capture->take();
        pending.insert(pending.end(), samples.begin(), samples.end());
        // The end is believed only once a `take` comes back empty, so samples still queued when
        // the capture stopped are collected first.
        if (samples.empty() && capture->ended()) {
            send(meter_reading::Failed{"the microphone stopped", false, {}});
            return;
        }
        // Short takes pile up until there is more than the minimum; the whole backlog is then
        // analysed as one block and dropped, so a late pass gives one reading for more audio, not
        // several.
        if (pending.size() > kMicPendingMin) {
            const MicLevels levels = mic_analyse(state, pending, 16000);
            pending.clear();
            if (!send(meter_reading::Level{levels.level_dbfs, levels.peak_dbfs, levels.window})) return;
        }
        // The flag is looked at well within the 100 ms a stop may take.
        std::this_thread::sleep_for(milliseconds(5));
    }
}

// ---- history ----

HistoryEntries read_history_entries(const fs::path& file, const std::function<void(HistoryEntries&&)>& first) {
    HistoryEntries read;
    std::function<void(const std::vector<HistoryRow>&)> newest;
    if (first) {
        // Holds `first` by reference, so it is valid only during this call. The rows are copied
        // because the loader lends them as const and still needs them for the full list.
        newest = [&](const std::vector<HistoryRow>& rows) {
            HistoryEntries ahead;
            ahead.entries = rows;
            ahead.complete = false;
            first(std::move(ahead));
        };
    }
    // `newest` stays empty when the caller gave no `first`. A failed load returns no entries and
    // the error text, even if the newest rows were already handed over.
    auto rows = load_history_rows(file, std::chrono::system_clock::now(), newest, history_first_rows);
    if (!rows) {
        read.error = std::move(rows.error());
    } else {
        read.entries = std::move(*rows);
    }
    return read;
}

// ---- recordings loader ----

std::optional<ipc::RecordingStatus> query_recording_status(const fs::path& socket, const DaemonCalls& calls) {
    auto answer = calls.send(socket, ipc::cmd::Recording{}, std::chrono::seconds(1));
    if (!answer) return std::nullopt;
    if (auto* reply = std::get_if<ipc::reply::Recording>(&*answer)) return std::move(reply->recording);
    return std::nullopt;
}

void run_recordings_loader(const ResultsChannel::Sender& events, const RecordingListSettings& settings,
                           const RecordingsReader& read, const RecordingStatusQuery& status, const WakeUp& wake,
                           const WakeWait& wait) {
    std::optional<RecordingsList> last;
    for (;;) {
        // The first pass always sends, even an empty list, because `last` is still unset; after
        // that an unchanged list is read again but not sent.
        RecordingsList list = read(settings, status);
        if (!last || *last != list) {
            if (!events.send(app_event::RecordingsListed{list})) return;
            last = std::move(list);
        }
        if (wait(wake, kSlowPoll) == WakeUp::Wait::Closed) return;
    }
}

}  // namespace parlox::cli::tui
