// What a state change asks the world to do. The App changes only in
// handle_key and handle_event; each returns an Effect, which the loop carries
// out at once (run_effect): most start a job, a few do their work on the
// loop's thread and feed their result back as an event, two hand the
// terminal to another program for a while.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "cli/tui/requests.hpp"

namespace parlox::cli::tui {

struct Effect;

namespace effect {
struct ListChoices {
    ChoiceKind what = ChoiceKind::InputDevices;
    friend bool operator==(const ListChoices&, const ListChoices&) = default;
};
struct TakeTerminalBack {
    friend bool operator==(const TakeTerminalBack&, const TakeTerminalBack&) = default;
};
struct WriteConfig {
    friend bool operator==(const WriteConfig&, const WriteConfig&) = default;
};
struct WriteConfigOver {
    friend bool operator==(const WriteConfigOver&, const WriteConfigOver&) = default;
};
struct Restart {
    friend bool operator==(const Restart&, const Restart&) = default;
};
struct ForceRestart {
    friend bool operator==(const ForceRestart&, const ForceRestart&) = default;
};
struct EditConfig {
    friend bool operator==(const EditConfig&, const EditConfig&) = default;
};
struct ReadConfig {
    friend bool operator==(const ReadConfig&, const ReadConfig&) = default;
};
struct Quit {
    friend bool operator==(const Quit&, const Quit&) = default;
};
struct TestKey {
    EditorKind which = EditorKind::Main;
    KeyTestRequest test;
    friend bool operator==(const TestKey&, const TestKey&) = default;
};
struct DownloadModel {
    std::string model;
    std::uint64_t job = 0;
    friend bool operator==(const DownloadModel&, const DownloadModel&) = default;
};
struct CancelDownload {
    std::uint64_t job = 0;
    friend bool operator==(const CancelDownload&, const CancelDownload&) = default;
};
struct SaveDevice {
    std::string device;
    bool over = false;  // write over a file changed on disk
    friend bool operator==(const SaveDevice&, const SaveDevice&) = default;
};
struct StartMeter {
    std::string device;
    std::uint64_t job = 0;
    friend bool operator==(const StartMeter&, const StartMeter&) = default;
};
struct StopMeter {
    friend bool operator==(const StopMeter&, const StopMeter&) = default;
};
struct OpenSetupWizard {
    friend bool operator==(const OpenSetupWizard&, const OpenSetupWizard&) = default;
};
struct WriteSetup {
    bool over = false;
    friend bool operator==(const WriteSetup&, const WriteSetup&) = default;
};
struct RunSystemChecks {
    SystemCheckRequest what;
    friend bool operator==(const RunSystemChecks&, const RunSystemChecks&) = default;
};
struct SetupAction {
    SetupActionRequest action;
    friend bool operator==(const SetupAction&, const SetupAction&) = default;
};
struct FixUinput {
    friend bool operator==(const FixUinput&, const FixUinput&) = default;
};
struct RunSetupTest {
    SetupTestRequest test;
    friend bool operator==(const RunSetupTest&, const RunSetupTest&) = default;
};
struct CancelSetupTest {
    friend bool operator==(const CancelSetupTest&, const CancelSetupTest&) = default;
};
struct StartRecordingsLoader {
    RecordingListSettings settings;
    friend bool operator==(const StartRecordingsLoader&, const StartRecordingsLoader&) = default;
};
struct ReloadRecordings {
    friend bool operator==(const ReloadRecordings&, const ReloadRecordings&) = default;
};
struct StopRecordingsLoader {
    friend bool operator==(const StopRecordingsLoader&, const StopRecordingsLoader&) = default;
};
struct LoadRecording {
    ReaderContentRequest request;
    friend bool operator==(const LoadRecording&, const LoadRecording&) = default;
};
struct SendRecordingAction {
    RecordingRequest action;
    friend bool operator==(const SendRecordingAction&, const SendRecordingAction&) = default;
};
struct LoadHistory {
    friend bool operator==(const LoadHistory&, const LoadHistory&) = default;
};
struct SendClearHistory {
    friend bool operator==(const SendClearHistory&, const SendClearHistory&) = default;
};
struct LoadProfiles {
    friend bool operator==(const LoadProfiles&, const LoadProfiles&) = default;
};
struct WatchStatus {
    friend bool operator==(const WatchStatus&, const WatchStatus&) = default;
};
struct SwitchProfile {
    std::string name;
    friend bool operator==(const SwitchProfile&, const SwitchProfile&) = default;
};
struct MakeProfile {
    std::string name;
    friend bool operator==(const MakeProfile&, const MakeProfile&) = default;
};
struct DeleteProfileFile {
    std::string name;
    friend bool operator==(const DeleteProfileFile&, const DeleteProfileFile&) = default;
};
struct LoadProfileEditor {
    std::string name;
    bool keep_notice = false;  // the notice tells of this profile (it was just made)
    friend bool operator==(const LoadProfileEditor&, const LoadProfileEditor&) = default;
};
struct WriteProfile {
    friend bool operator==(const WriteProfile&, const WriteProfile&) = default;
};
struct EditProfileFile {
    std::string name;
    friend bool operator==(const EditProfileFile&, const EditProfileFile&) = default;
};
// Its members are queued in order, after whatever is queued already.
struct Batch {
    std::vector<Effect> effects;
};
bool operator==(const Batch& a, const Batch& b);
struct None {
    friend bool operator==(const None&, const None&) = default;
};
}  // namespace effect

// The alternative's index is the effect's tag (37 Batch, 38 none).
using EffectKind =
    std::variant<effect::ListChoices, effect::TakeTerminalBack, effect::WriteConfig, effect::WriteConfigOver,
                 effect::Restart, effect::ForceRestart, effect::EditConfig, effect::ReadConfig, effect::Quit,
                 effect::TestKey, effect::DownloadModel, effect::CancelDownload, effect::SaveDevice,
                 effect::StartMeter, effect::StopMeter, effect::OpenSetupWizard, effect::WriteSetup,
                 effect::RunSystemChecks, effect::SetupAction, effect::FixUinput, effect::RunSetupTest,
                 effect::CancelSetupTest, effect::StartRecordingsLoader, effect::ReloadRecordings,
                 effect::StopRecordingsLoader, effect::LoadRecording, effect::SendRecordingAction,
                 effect::LoadHistory, effect::SendClearHistory, effect::LoadProfiles, effect::WatchStatus,
                 effect::SwitchProfile, effect::MakeProfile, effect::DeleteProfileFile, effect::LoadProfileEditor,
                 effect::WriteProfile, effect::EditProfileFile, effect::Batch, effect::None>;

struct Effect {
    EffectKind kind;

    Effect() : kind(effect::None{}) {}
    template <typename K>
        requires std::is_constructible_v<EffectKind, K&&> && (!std::is_same_v<std::remove_cvref_t<K>, Effect>)
    Effect(K&& k) : kind(std::forward<K>(k)) {}

    std::size_t tag() const { return kind.index(); }
    bool is_none() const { return std::holds_alternative<effect::None>(kind); }
    template <typename K>
    bool is() const {
        return std::holds_alternative<K>(kind);
    }
    template <typename K>
    const K* get() const {
        return std::get_if<K>(&kind);
    }
    friend bool operator==(const Effect&, const Effect&) = default;
};

inline bool effect::operator==(const Batch& a, const Batch& b) { return a.effects == b.effects; }

// None for no effect, the effect itself for one, a Batch for more (the
// members of a Batch among them take its place).
Effect collapse_effects(std::vector<Effect> effects);

// The effect's name as the tables call it ("WriteConfig", "Batch", "None").
std::string_view effect_name(const Effect& effect);

}  // namespace parlox::cli::tui
