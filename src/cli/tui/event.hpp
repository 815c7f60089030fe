// Everything that reaches the App: keys, the tick, daemon status replies, and
// the result of every background job and of every effect run outside the loop.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "cli/tui/requests.hpp"
#include "cli/tui/screens/config.hpp"
#include "cli/tui/screens/history.hpp"
#include "cli/tui/screens/mic.hpp"
#include "cli/tui/screens/profiles.hpp"
#include "cli/tui/screens/recordings.hpp"
#include "cli/tui/screens/setup.hpp"
#include "ipc/payloads.hpp"
#include "service/service_manager.hpp"
#include "tuikit/event.hpp"

namespace parlox::cli::tui {

// What the interface knows of parloxd.
namespace daemon_status {
struct Info {
    ipc::DaemonInfo info;
    friend bool operator==(const Info&, const Info&) = default;
};
struct StateOnly {  // a daemon older than this program
    ipc::ActivityState state = ipc::ActivityState::Idle;
    friend bool operator==(const StateOnly&, const StateOnly&) = default;
};
struct NotRunning {
    friend bool operator==(const NotRunning&, const NotRunning&) = default;
};
struct Failed {  // it did not answer as it should
    std::string error;
    friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace daemon_status
using DaemonStatus =
    std::variant<daemon_status::Info, daemon_status::StateOnly, daemon_status::NotRunning, daemon_status::Failed>;

// What a restart came to.
enum class RestartKind : std::uint8_t { Restarted = 0, Busy = 1, NotAnswering = 2, CommandFailed = 3, NoService = 4 };
struct RestartOutcome {
    RestartKind kind = RestartKind::Restarted;
    service::InitSystem init_system = service::InitSystem::None;
    std::string state;  // the daemon's activity word when busy
    friend bool operator==(const RestartOutcome&, const RestartOutcome&) = default;
};

namespace app_event {
struct KeyPressed {
    tuikit::KeyEvent key;
};
struct Status {
    DaemonStatus status;
};
struct ConfigWritten {
    std::expected<tui::ConfigWritten, WriteFailure> result;
};
struct RestartDone {
    RestartOutcome outcome;
};
struct ConfigReadAgain {
    std::expected<LoadedConfig, std::string> result;
};
struct Error {
    std::string message;
};
struct ChoicesFound {
    FoundChoiceList choices;
};
struct TerminalBack {};
struct KeyTested {
    EditorKind which = EditorKind::Main;
    std::string key;
    KeyTestVerdict verdict;
};
struct DownloadProgress {
    std::uint64_t job = 0;
    DownloadMessage message;
};
struct MeterReadingEvent {
    std::uint64_t job = 0;
    MeterReading reading;
};
struct SystemChecksDone {
    SystemCheckResults results;
};
struct ServiceInstalled {
    std::expected<std::vector<std::string>, std::string> steps;  // the steps done, or the error
    bool restart = false;
    std::uint8_t action = 0;  // the request's kind
};
struct UdevRuleInstalled {
    std::vector<std::string> failures;  // empty when every step worked
};
struct SetupOpenedEvent {
    std::expected<SetupOpened, std::string> result;
};
struct DeviceSaved {
    std::expected<BaseWritten, WriteFailure> result;
};
struct SetupWrittenEvent {
    std::expected<SetupWritten, WriteFailure> result;
};
struct SamplePlayed {
    std::uint64_t job = 0;
    std::expected<void, std::string> result;
    bool cancelled = false;  // stopped before the end
};
struct Tick {};
struct RecordingsListed {
    RecordingsList list;
};
struct RecordingLoaded {
    LoadedRecording recording;
};
struct RecordingActionDone {
    RecordingActionReply reply;
};
struct HistoryLoaded {
    HistoryEntries entries;
};
struct HistoryCleared {
    std::expected<void, std::string> result;
};
struct ProfilesListed {
    std::expected<ProfileOverview, std::string> list;
};
struct ProfileSwitchAnswered {
    ProfileSwitchAnswer answer;
};
struct ProfileMade {
    std::expected<std::string, std::string> name;
};
struct ProfileDeleted {
    std::expected<std::string, std::string> name;
};
struct ProfileOpened {
    std::string name;
    std::expected<ProfileEditorState, std::string> state;
    bool keep_notice = false;
};
struct ProfileWrittenEvent {
    std::expected<ProfileWritten, std::string> result;
};
struct ProfileReadAgain {
    std::string name;
    std::expected<void, std::string> result;
};
}  // namespace app_event

// The alternative's index is the event's tag.
using AppEvent =
    std::variant<app_event::KeyPressed, app_event::Status, app_event::ConfigWritten, app_event::RestartDone,
                 app_event::ConfigReadAgain, app_event::Error, app_event::ChoicesFound, app_event::TerminalBack,
                 app_event::KeyTested, app_event::DownloadProgress, app_event::MeterReadingEvent,
                 app_event::SystemChecksDone, app_event::ServiceInstalled, app_event::UdevRuleInstalled,
                 app_event::SetupOpenedEvent, app_event::DeviceSaved, app_event::SetupWrittenEvent,
                 app_event::SamplePlayed, app_event::Tick, app_event::RecordingsListed, app_event::RecordingLoaded,
                 app_event::RecordingActionDone, app_event::HistoryLoaded, app_event::HistoryCleared,
                 app_event::ProfilesListed, app_event::ProfileSwitchAnswered, app_event::ProfileMade,
                 app_event::ProfileDeleted, app_event::ProfileOpened, app_event::ProfileWrittenEvent,
                 app_event::ProfileReadAgain>;

}  // namespace parlox::cli::tui
