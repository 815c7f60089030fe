#include "cli/tui/effect.hpp"

#include <array>

namespace parlox::cli::tui {

Effect collapse_effects(std::vector<Effect> effects) {
    std::erase_if(effects, [](const Effect& e) { return e.is_none(); });
    if (effects.empty()) return Effect{};
    if (effects.size() == 1) return std::move(effects.front());
    return Effect(effect::Batch{std::move(effects)});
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
    return names[effect.tag()];
}

}  // namespace parlox::cli::tui
