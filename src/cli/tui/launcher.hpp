// The interface's one handle on background work. Each operation starts one
// job on a thread of its own, or stops or wakes one that runs already; the
// jobs report through the results channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "cli/tui/env_snapshot.hpp"
#include "cli/tui/requests.hpp"
#include "config/setup/key_test.hpp"
#include "cli/tui/setup_test.hpp"
#include "cli/tui/worker.hpp"
#include "config/load.hpp"
#include "config/types.hpp"
#include "util/error.hpp"

namespace parlox::cli::tui {

class JobLauncher {
public:
    virtual ~JobLauncher() = default;

    virtual void list_choices(ChoiceKind what) = 0;
    // `anyway`: restart even when the daemon does not answer.
    virtual void restart_daemon_job(bool anyway) = 0;
    // `settings`: the configuration of the editor the key is tested from.
    virtual void test_key(EditorKind which, config::Config settings, KeyTestRequest test) = 0;
    // The model's file goes into `folder`.
    virtual void download_model(std::string model, std::filesystem::path folder, std::uint64_t job) = 0;
    virtual void cancel_download(std::uint64_t job) = 0;
    virtual void cancel_all_downloads() = 0;
    virtual void start_meter(std::uint64_t job, std::string device, config::AudioConfig settings) = 0;
    virtual void stop_meter() = 0;
    virtual void run_system_checks(SystemCheckRequest what) = 0;
    virtual void run_setup_action(SetupActionRequest action) = 0;
    virtual void run_setup_test(SetupTestRequest test) = 0;
    virtual void cancel_setup_test() = 0;
    virtual void start_recordings_loader(RecordingListSettings settings) = 0;
    virtual void reload_recordings() = 0;
    virtual void stop_recordings_loader() = 0;
    virtual void load_recording(ReaderContentRequest request) = 0;
    virtual void recording_action(RecordingRequest action) = 0;
    virtual void load_history(std::filesystem::path file) = 0;
    virtual void clear_history_job() = 0;
    virtual void list_profiles_job(config::ProfilePaths paths) = 0;
    virtual void switch_profile_job(std::string name, config::ProfilePaths paths) = 0;
    virtual void poke_monitor() = 0;
};

// Starts nothing, reports nothing (tests of the loop).
std::unique_ptr<JobLauncher> inert_launcher();

// One key test, blocking: the verdict for the editor's configuration.
using KeyTester = std::function<KeyTestVerdict(const config::Config&, const KeyTestRequest&)>;
// Key tests with the environment the interface started with.
KeyTester key_tester(EnvSnapshot env, config::setup::KeyTestEndpoints endpoints = {});

// What the job threads need from outside the App.
struct LauncherParts {
    std::filesystem::path socket;
    service::InitSystem init = service::InitSystem::None;
    DaemonCalls daemon;
    service::ServiceHost host;  // the service manager's programs
    std::string model_base;     // where speech models are downloaded from
    RecordingsReader read_recordings;
    RecordingLoader load_recording;
    InputLister list_inputs;
    MeterDevices meter;
    // The downloaded speech models in the models folder.
    ModelFileLister list_model_files;
    KeyTester test_key;  // none: every test answers "not testable"
    // The setup wizard's looks at and changes of the machine.
    EnvSnapshot env;
    SystemProbes probes;
    ServiceFiles service_files;
    RunCommand run;
    // The read-aloud test, run on its job thread.
    std::function<SetupTestResult(const SetupTestRequest&, const EnvSnapshot&,
                                  const std::shared_ptr<std::atomic<bool>>& cancel)>
        setup_test;
    WakeWait wait = real_wake_wait();
    // How long closing waits for jobs in all.
    std::chrono::milliseconds close_limit{3000};
};

// Starts the status monitor; fails with "failed to spawn thread" when its
// thread cannot be started.
Result<std::unique_ptr<JobLauncher>> launcher_new(ResultsChannel::Sender events, LauncherParts parts);

}  // namespace parlox::cli::tui
