#include "cli/tui/launcher.hpp"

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
    void load_recording(std::string, RecordingViewSettings) override {}
    void recording_action(RecordingRequest) override {}
    void load_history(std::filesystem::path) override {}
    void clear_history_job() override {}
    void list_profiles_job(config::ProfilePaths) override {}
    void switch_profile_job(std::string, config::ProfilePaths) override {}
    void poke_monitor() override {}
};

}  // namespace

std::unique_ptr<JobLauncher> inert_launcher() { return std::make_unique<InertLauncher>(); }

}  // namespace parlox::cli::tui
