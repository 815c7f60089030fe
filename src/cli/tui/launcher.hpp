// The interface's one handle on background work. Each operation starts one
// job on a thread of its own, or stops or wakes one that runs already; the
// jobs report through the results channel. Until the jobs are built the
// launcher is inert: every operation does nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "cli/tui/requests.hpp"
#include "config/load.hpp"
#include "config/types.hpp"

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
    virtual void load_recording(std::string id, RecordingViewSettings settings) = 0;
    virtual void recording_action(RecordingRequest action) = 0;
    virtual void load_history(std::filesystem::path file) = 0;
    virtual void clear_history_job() = 0;
    virtual void list_profiles_job(config::ProfilePaths paths) = 0;
    virtual void switch_profile_job(std::string name, config::ProfilePaths paths) = 0;
    virtual void poke_monitor() = 0;
};

std::unique_ptr<JobLauncher> inert_launcher();

}  // namespace parlox::cli::tui
