/*
 * Runs the interface's slow work on threads and sends the answers back over a results channel.
 * launcher_new builds a ThreadLauncher and starts its status monitor; after that a request that
 * needs a thread puts its inputs into a job, which start or spawn runs. Signals kept here stop the
 * long jobs: shared flags for the meter, the setup test and the downloads, wake-up senders for the
 * monitor and the recordings loader. close gives these signals and waits a limited time.
 * inert_launcher gives a launcher whose methods do nothing, and key_tester builds a function that
 * tests keys.
 */
#include "cli/tui/launcher.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "audio/lingering_threads.hpp"
#include "config/choices.hpp"
#include "cli/tui/screens/profiles.hpp"
#include "config/setup/model.hpp"

namespace parlox::cli::tui {
namespace {

// No job runs yet: nothing is started, nothing reports.
class InertLauncher final : public JobLauncher {
public:
    void list_choices(ChoiceKind) override {}
    void restart_daemon_job(bool) override {}
    void test_key(EditorKind, config::Config, KeyTestRequest) override {}
    void download_model(std::string, std::filesystem::path, std::uint64_t) override {}
    void cancel_download(std::uint64_t) override {}
    void cancel_all_downloads() override {}
    void start_meter(std::uint64_t, std::string, config::AudioConfig) override {}
    void stop_meter() override {}
    void run_system_checks(SystemCheckRequest) override {}
    void run_setup_action(SetupActionRequest) override {}
    void run_setup_test(SetupTestRequest) override {}
    void cancel_setup_test() override {}
    void start_recordings_loader(RecordingListSettings) override {}
    void reload_recordings() override {}
    void stop_recordings_loader() override {}
    void load_recording(ReaderContentRequest) override {}
    void recording_action(RecordingRequest) override {}
    void load_history(std::filesystem::path) override {}
    void clear_history_job() override {}
    void list_profiles_job(config::ProfilePaths) override {}
    void switch_profile_job(std::string, config::ProfilePaths) override {}
    void poke_monitor() override {}
};

}  // namespace

// Its methods return at once and send no event, so a caller must not wait for an answer from it.
std::unique_ptr<JobLauncher> inert_launcher() { return std::make_unique<InertLauncher>(); }

}  // namespace parlox::cli::tui

namespace parlox::cli::tui {
namespace {

using Flag = std::shared_ptr<std::atomic<bool>>;
Flag new_flag() { return std::make_shared<std::atomic<bool>>(false); }
// A null flag is accepted because a slot holds none until its first job and again after take.
void raise(const Flag& flag) {
    if (flag) flag->store(true);
}

constexpr const char* kSpawnFailed = "failed to spawn thread";

// Turns the downloader's answer into the message sent for it. Progress is the one kind that leaves
// `ended` false; Done carries the path and Failed the error text.
DownloadMessage download_message(config::setup::DownloadAnswer answer) {
    namespace da = config::setup::download_answer;
    if (auto* progress = std::get_if<da::Progress>(&answer)) {
        return DownloadMessage{.ended = false, .done = progress->bytes, .total = progress->total};
    }
    if (auto* done = std::get_if<da::Done>(&answer)) return DownloadMessage{.ended = true, .path = std::move(done->path)};
    // Failed is what remains after the two tests above. Another alternative in the variant would
    // make std::get throw here, so it needs its own branch first.
    return DownloadMessage{.ended = true, .error = std::move(std::get<da::Failed>(answer).message)};
}

// Decision: job threads are owned, not detached. Each finished one is joined
// when the next starts; at close every job is asked to stop and given
// `close_limit` in all, and what still runs then is let go, since the
// process ends right after.
class ThreadLauncher final : public JobLauncher {
public:
    ThreadLauncher(ResultsChannel::Sender events, LauncherParts parts)
        : events_(std::move(events)), parts_(std::make_shared<const LauncherParts>(std::move(parts))) {}

    // Needed before the members go: destroying a std::thread that is still joinable ends the
    // process.
    ~ThreadLauncher() override { close(); }

    // Starts the job that reports the daemon's status. The job shares ownership of the WakeUp,
    // while the launcher keeps only a sender to it, which poke_monitor uses and close drops.
    Status start_monitor() {
        auto wake = std::make_shared<WakeUp>();
        {
            const std::lock_guard lock(slots_);
            monitor_poke_ = wake->sender();
        }
        // Calls spawn, not start, so that a failure goes back to launcher_new as an error and not
        // into the channel as an event.
        const bool started = spawn([parts = parts_, wake](const ResultsChannel::Sender& events) {
            run_status_monitor(events, parts->socket, parts->daemon, *wake, parts->wait);
        });
        if (!started) return std::unexpected(Error(kSpawnFailed));
        return {};
    }

    void list_choices(ChoiceKind what) override {
        start([parts = parts_, what](const ResultsChannel::Sender& events) {
            // The tui:: is needed: inside the class the bare name finds this member, not the free
            // function.
            events.send(app_event::ChoicesFound{tui::list_choices(what, parts->list_inputs, parts->list_model_files)});
        });
    }
    void restart_daemon_job(bool anyway) override {
        start([parts = parts_, anyway](const ResultsChannel::Sender& events) {
            events.send(app_event::RestartDone{
                restart_daemon(parts->socket, parts->init, anyway, parts->daemon, parts->host)});
        });
    }
    void test_key(EditorKind which, config::Config settings, KeyTestRequest test) override {
        start([parts = parts_, which, settings = std::move(settings), test = std::move(test)](
                  const ResultsChannel::Sender& events) {
            // The verdict sent when the launcher was given no tester, so the request is answered
            // in either case.
            KeyTestVerdict verdict{false, "not testable: no key tester", VerdictKind::NotTestable};
            if (parts->test_key) verdict = parts->test_key(settings, test);
            // The tested key goes back with the verdict, so the receiver can tell which key it
            // belongs to.
            events.send(app_event::KeyTested{which, test.key, std::move(verdict)});
        });
    }
    // Starts a download that can be cancelled by its `job` number. The number is the key in the
    // registry, so downloads running at the same time need different ones.
    void download_model(std::string model, std::filesystem::path folder, std::uint64_t job) override {
        Flag flag = new_flag();
        {
            // Registered before the thread starts. Done afterwards, a cancel could come too early
            // to find the flag, or a quick job could unregister first and leave an entry behind.
            const std::lock_guard lock(downloads_->mutex);
            downloads_->flags[job] = flag;
        }
        const bool started = spawn([parts = parts_, registry = downloads_, model = std::move(model),
                                    folder = std::move(folder), job, flag](const ResultsChannel::Sender& events) {
            config::setup::ModelDownloadJob work{parts->model_base, model, folder, job, flag, {}, {}, {}};
            // The two callbacks hold references to this thread's `events` and `registry`, so they
            // may be called only while model_download is running.
            work.answer = [&events, job](config::setup::DownloadAnswer answer) {
                events.send(app_event::DownloadProgress{job, download_message(std::move(answer))});
            };
            work.unregister = [&registry, job] {
                const std::lock_guard lock(registry->mutex);
                registry->flags.erase(job);
            };
            config::setup::model_download(work);
        });
        // No job will unregister itself now, so the entry is taken out here. The failure is sent
        // as this download's own end, not as a general Error, so that whoever follows the job
        // number sees it finish.
        if (!started) {
            {
                const std::lock_guard lock(downloads_->mutex);
                downloads_->flags.erase(job);
            }
            events_.send(app_event::DownloadProgress{job, DownloadMessage{.ended = true, .error = kSpawnFailed}});
        }
    }
    // Only asks: the thread goes on until it reads the flag. An unknown or ended job is left
    // alone, and the job's own later erase of the missing entry does nothing.
    void cancel_download(std::uint64_t job) override {
        const std::lock_guard lock(downloads_->mutex);
        if (auto found = downloads_->flags.find(job); found != downloads_->flags.end()) {
            raise(found->second);
            downloads_->flags.erase(found);
        }
    }
    void cancel_all_downloads() override {
        const std::lock_guard lock(downloads_->mutex);
        for (auto& [job, flag] : downloads_->flags) raise(flag);
        downloads_->flags.clear();
    }
    void start_meter(std::uint64_t job, std::string device, config::AudioConfig settings) override {
        // Comes before the test below, so a running meter is told to stop even when no new one can
        // start.
        Flag flag = replace(meter_stop_);
        if (!parts_->meter.open) return;
        const bool energy = config::vad_kind(settings) == config::VadKind::Rms;
        // The job holds its own reference to the flag, which therefore stays valid after the slot
        // has been given to the next meter.
        start([parts = parts_, job, device = std::move(device), flag, energy](const ResultsChannel::Sender& events) {
            run_meter(events, job, device, *flag, parts->meter, energy);
        });
    }
    void stop_meter() override { take(meter_stop_); }
    void run_system_checks(SystemCheckRequest what) override {
        // Without this probe no job starts and no SystemChecksDone is sent.
        if (!parts_->probes.init_system) return;
        start([parts = parts_, what = std::move(what)](const ResultsChannel::Sender& events) {
            events.send(app_event::SystemChecksDone{worker_system_checks(what, parts->env, parts->probes)});
        });
    }
    void run_setup_action(SetupActionRequest action) override {
        if (!parts_->run) return;
        start([parts = parts_, action = std::move(action)](const ResultsChannel::Sender& events) {
            events.send(app_event::ServiceInstalled{.steps = worker_setup_action(action, parts->service_files, parts->run),
                                                    .action = action.kind});
        });
    }
    // One setup test counts at a time: asking for another raises the flag of the one before, even
    // if no tester is there to run the new one.
    void run_setup_test(SetupTestRequest test) override {
        Flag flag = replace(setup_test_stop_);
        if (!parts_->setup_test) return;
        start([parts = parts_, test = std::move(test), flag](const ResultsChannel::Sender& events) {
            const SetupTestResult result = parts->setup_test(test, parts->env, flag);
            // A cancelled test is marked by `cancelled` and is not an error; `result` is set to an
            // error only when the test failed.
            app_event::SamplePlayed played{.job = test.id, .cancelled = result.kind == SetupTestResult::Kind::Cancelled};
            if (result.kind == SetupTestResult::Kind::Failed) played.result = std::unexpected(result.error);
            events.send(std::move(played));
        });
    }
    void cancel_setup_test() override { take(setup_test_stop_); }
    // Starts a loader that stays and reads again when woken. The new sender is in its slot before
    // the job starts, so a reload asked for right after this call has somewhere to go.
    void start_recordings_loader(RecordingListSettings settings) override {
        if (!parts_->read_recordings) return;
        auto wake = std::make_shared<WakeUp>();
        {
            // Dropping the old sender ends the old loader.
            const std::lock_guard lock(slots_);
            recordings_poke_ = wake->sender();
        }
        start([parts = parts_, wake, settings = std::move(settings)](const ResultsChannel::Sender& events) {
            run_recordings_loader(
                events, settings, parts->read_recordings,
                [&parts] { return query_recording_status(parts->socket, parts->daemon); }, *wake, parts->wait);
        });
    }
    void reload_recordings() override {
        const std::lock_guard lock(slots_);
        // Null when no loader was started or it was stopped; the request then does nothing.
        if (recordings_poke_) recordings_poke_->send();
    }
    void stop_recordings_loader() override {
        // Declared before the lock, so it is destroyed after it: the sender goes away once slots_
        // is free again.
        std::unique_ptr<WakeUp::Sender> dropped;
        const std::lock_guard lock(slots_);
        dropped = std::move(recordings_poke_);
    }
    void load_recording(ReaderContentRequest request) override {
        // Without a reader the request ends here and no RecordingLoaded follows.
        if (!parts_->load_recording) return;
        start([parts = parts_, request = std::move(request)](const ResultsChannel::Sender& events) {
            // The id and stamp of the request go back with the content, so an answer can be
            // matched to what was asked for.
            events.send(app_event::RecordingLoaded{
                LoadedRecording{request.id, request.stamp, parts->load_recording(request.dir)}});
        });
    }
    void recording_action(RecordingRequest action) override {
        start([parts = parts_, action = std::move(action)](const ResultsChannel::Sender& events) {
            events.send(
                app_event::RecordingActionDone{recording_command(parts->socket, parts->init, action, parts->daemon)});
        });
    }
    void load_history(std::filesystem::path file) override {
        // One request can give several HistoryLoaded events: those sent by the callback during the
        // read, then the one holding the return value. The callback's reference to `events` is
        // good because the read ends before this body does.
        start([file = std::move(file)](const ResultsChannel::Sender& events) {
            // The newest rows go ahead: the screen shows them while the rest is read.
            events.send(app_event::HistoryLoaded{read_history_entries(
                file, [&](HistoryEntries&& newest) { events.send(app_event::HistoryLoaded{std::move(newest)}); })});
        });
    }
    void clear_history_job() override {
        start([parts = parts_](const ResultsChannel::Sender& events) {
            events.send(app_event::HistoryCleared{clear_history(parts->socket, parts->init, parts->daemon)});
        });
    }
    void list_profiles_job(config::ProfilePaths paths) override {
        start([paths = std::move(paths)](const ResultsChannel::Sender& events) {
            events.send(app_event::ProfilesListed{list_profiles_for_tui(paths)});
        });
    }
    void switch_profile_job(std::string name, config::ProfilePaths paths) override {
        start([parts = parts_, name = std::move(name), paths = std::move(paths)](const ResultsChannel::Sender& events) {
            events.send(app_event::ProfileSwitchAnswered{switch_profile(parts->socket, name, paths, parts->daemon)});
        });
    }
    void poke_monitor() override {
        const std::lock_guard lock(slots_);
        // Null until start_monitor has run and again after close.
        if (monitor_poke_) monitor_poke_->send();
    }

private:
    // A thread and the mark that its body has returned. The mark is shared because the thread, and
    // the list that may adopt it, can outlive this entry.
    struct Job {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    // Starts one job; a thread that cannot be started says so and ends nothing.
    void start(std::function<void(const ResultsChannel::Sender&)> body) {
        if (!spawn(std::move(body))) events_.send(app_event::Error{kSpawnFailed});
    }

    // Joins the finished jobs, then starts `body` on a new thread with its own copy of the sender.
    // Returns false if the system gives no thread; the caller must report that, since `body` then
    // never runs.
    bool spawn(std::function<void(const ResultsChannel::Sender&)> body) {
        const std::lock_guard lock(jobs_mutex_);
        // The predicate joins as it selects, since a std::thread must be joined before it is
        // dropped. With A done, B running and C done, A and C are joined and B stays, so the list
        // does not grow with every request.
        std::erase_if(jobs_, [](Job& job) {
            if (!job.done->load()) return false;
            job.thread.join();
            return true;
        });
        auto done = std::make_shared<std::atomic<bool>>(false);
        try {
            // `done` is set last, after the body has sent its events, so a join on a done job
            // waits only for the thread to wind up. A body must let no exception out: that would
            // end the process.
            jobs_.push_back(Job{std::thread([events = events_, body = std::move(body), done] {
                                    body(events);
                                    done->store(true);
                                }),
                                done});
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

    // The running job's flag is set before the next starts.
    Flag replace(Flag& slot) {
        Flag fresh = new_flag();
        const std::lock_guard lock(slots_);
        // Swapping and raising under one lock means that no flag leaves the slot without being
        // raised. On the first start the old flag is null and raise skips it.
        raise(std::exchange(slot, fresh));
        return fresh;
    }
    void take(Flag& slot) {
        const std::lock_guard lock(slots_);
        // The slot is null afterwards, so stopping twice does nothing more.
        raise(std::exchange(slot, nullptr));
    }

    // Signals first, waits second, so that the jobs wind down side by side and not one after
    // another. Jobs without a flag or sender, such as restart_daemon_job, just get the wait.
    void close() {
        {
            const std::lock_guard lock(slots_);
            raise(std::exchange(meter_stop_, nullptr));
            raise(std::exchange(setup_test_stop_, nullptr));
            recordings_poke_.reset();
            monitor_poke_.reset();
        }
        cancel_all_downloads();
        // One deadline for all jobs together: with a limit of 500 ms, a first job that takes 400
        // leaves 100 for the rest. Past it each job is looked at once more and not waited for.
        const auto deadline = std::chrono::steady_clock::now() + parts_->close_limit;
        // Held through the whole wait. The jobs do not take this mutex themselves, so they can
        // still finish.
        const std::lock_guard lock(jobs_mutex_);
        for (Job& job : jobs_) {
            while (!job.done->load() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            // One still running goes to the process's list of threads nobody
            // waits for, which joins it at exit; the interface does not wait.
            if (job.done->load()) {
                job.thread.join();
            } else {
                audio::lingering_threads().adopt(std::move(job.thread), job.done);
            }
        }
        // Each thread has been joined or handed over by now, as destroying the entries requires.
        jobs_.clear();
    }

    // Copied into each job, and used directly only to report a thread that could not be started.
    ResultsChannel::Sender events_;
    // Shared with the jobs: a job let go at close may outlive the launcher.
    std::shared_ptr<const LauncherParts> parts_;
    // Guards the two stop flags and the two senders below; the downloads and the job list have
    // mutexes of their own.
    mutable std::mutex slots_;
    // Shared with the download jobs, which leave it when they end.
    struct DownloadRegistry {
        std::mutex mutex;
        // A job is listed from its request until it ends or is cancelled, whichever comes first.
        std::map<std::uint64_t, Flag> flags;
    };
    std::shared_ptr<DownloadRegistry> downloads_ = std::make_shared<DownloadRegistry>();
    Flag meter_stop_;
    Flag setup_test_stop_;
    std::unique_ptr<WakeUp::Sender> recordings_poke_;
    std::unique_ptr<WakeUp::Sender> monitor_poke_;
    std::mutex jobs_mutex_;
    std::vector<Job> jobs_;
};

}  // namespace

// Works on the concrete type because start_monitor is not part of JobLauncher. If the monitor
// cannot start, the launcher is destroyed on return, which runs close.
Result<std::unique_ptr<JobLauncher>> launcher_new(ResultsChannel::Sender events, LauncherParts parts) {
    auto launcher = std::make_unique<ThreadLauncher>(std::move(events), std::move(parts));
    if (auto started = launcher->start_monitor(); !started) return std::unexpected(std::move(started.error()));
    return std::unique_ptr<JobLauncher>(std::move(launcher));
}

}  // namespace parlox::cli::tui

namespace parlox::cli::tui {

// The returned function owns the environment snapshot and the endpoints, so it can be called later
// and from a job's thread. The settings and the request are borrowed for the call only.
KeyTester key_tester(EnvSnapshot env, config::setup::KeyTestEndpoints endpoints) {
    return [env = std::move(env), endpoints = std::move(endpoints)](const config::Config& settings,
                                                                     const KeyTestRequest& request) {
        using config::setup::KeyTarget;
        using Kind = config::setup::KeyVerdict::Kind;
        // The first argument names the section. "tts" and "llm" change the target's kind below;
        // any other name, or none, stays a Backend target with that name.
        const std::string section = request.arguments.empty() ? std::string() : request.arguments.front();
        KeyTarget target{KeyTarget::Kind::Backend, section};
        if (section == "tts") target.kind = KeyTarget::Kind::Speech;
        if (section == "llm") target.kind = KeyTarget::Kind::Llm;
        const auto result = config::setup::key_test(settings, target, snapshot_lookup(env), endpoints);
        // Indexed by the number of KeyVerdict::Kind, so the order must be that enum's. A kind
        // added there needs its entry at the same place here, or the lookup gives the wrong kind
        // or reads past the end.
        static constexpr VerdictKind kKinds[] = {
            VerdictKind::Valid, VerdictKind::Rejected, VerdictKind::Limited,   VerdictKind::Unreachable,
            VerdictKind::Unexpected, VerdictKind::NoKey, VerdictKind::NotAKey, VerdictKind::Model,
            VerdictKind::NotAModel, VerdictKind::ModelProblem, VerdictKind::NotTestable,
        };
        const Kind kind = result.verdict.kind;
        const bool from_shell = result.source.kind == config::setup::KeyOrigin::Kind::Environment;
        // Both a valid key and a model file count as success. The variable's name is filled in
        // only when the key came from the environment and is empty otherwise.
        return KeyTestVerdict{kind == Kind::Valid || kind == Kind::ModelFile,
                              config::setup::key_verdict_text(result.verdict), kKinds[static_cast<std::size_t>(kind)],
                              from_shell ? result.source.variable : std::string()};
    };
}

}  // namespace parlox::cli::tui
