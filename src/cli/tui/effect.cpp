/*
 * Merges a list of effects into a single one that keeps their order, and gives each effect kind a
 * printable name.
 */
#include "cli/tui/effect.hpp"

#include <array>

namespace parlox::cli::tui {

Effect collapse_effects(std::vector<Effect> effects) {
    // A Batch among them gives its members in its place, so that they run
    // where it stands rather than after everything else.
    std::vector<Effect> flat;
    // Batches are opened one level deep. With a none, a batch of A and B, then C, the result is
    // one batch of A, B, C.
    for (Effect& e : effects) {
        if (auto* batch = std::get_if<effect::Batch>(&e.kind)) {
            for (Effect& member : batch->effects) {
                if (!member.is_none()) flat.push_back(std::move(member));
            }
        } else if (!e.is_none()) {
            flat.push_back(std::move(e));
        }
    }
    if (flat.empty()) return Effect{};
    // A lone effect is returned without a Batch around it, so callers can still match on its own
    // kind.
    if (flat.size() == 1) return std::move(flat.front());
    return Effect(effect::Batch{std::move(flat)});
}

std::string_view effect_name(const Effect& effect) {
    static constexpr std::array<std::string_view, std::variant_size_v<EffectKind>> names = {
        "ListChoices",     "TakeTerminalBack", "WriteConfig",       "WriteConfigOver",   "Restart",
        "ForceRestart",    "EditConfig",       "ReadConfig",        "Quit",              "TestKey",
        "DownloadModel",   "CancelDownload",   "SaveDevice",        "StartMeter",        "StopMeter",
        "OpenSetupWizard", "WriteSetup",       "RunSystemChecks",   "SetupAction",       "FixUinput",
        "RunSetupTest",    "CancelSetupTest",  "StartRecordingsLoader", "ReloadRecordings", "StopRecordingsLoader",
        "LoadRecording",   "SendRecordingAction", "LoadHistory",    "SendClearHistory",  "LoadProfiles",
        "WatchStatus",     "SwitchProfile",    "MakeProfile",       "DeleteProfileFile", "LoadProfileEditor",
        "WriteProfile",    "EditProfileFile",  "Batch",             "None"};
    // The tag indexes the array directly, so the names must follow the order of EffectKind's
    // alternatives. Too many names fail to compile, but a missing one only leaves an empty name at
    // the end.
    return names[effect.tag()];
}

}  // namespace parlox::cli::tui
