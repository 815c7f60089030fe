// Carrying out effects on the loop's thread: most start a job; the writes,
// loads and the profile files are done here and their result goes back to
// handle_event at once; the editor and the sudo steps get the terminal for
// as long as they run.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/app.hpp"
#include "cli/tui/effect.hpp"
#include "cli/tui/event.hpp"
#include "cli/tui/launcher.hpp"
#include "util/error.hpp"

namespace parlox::cli::tui {

// What effects need of the terminal while another program uses it.
class HandOver {
public:
    virtual ~HandOver() = default;
    // The real standard error back on descriptor 2, the terminal restored.
    virtual void release() = 0;
    // Standard error silenced again, the terminal taken back and cleared.
    virtual std::expected<void, std::string> take_back() = 0;
};

// The programs the hand-overs run, by name or path.
struct SystemPrograms {
    std::string sh = "sh";
    std::string sudo = "sudo";
};

struct EffectContext {
    HandOver& terminal;
    JobLauncher& launcher;
    SystemPrograms programs;
    // Text for the person while the terminal is theirs (the sudo steps).
    std::function<void(std::string_view)> print;
    // The login name of the real user id, none when it cannot be told.
    std::function<std::optional<std::string>()> login_name;
};

std::optional<std::string> real_user_login_name();

// Runs `first` and everything it leads to: a Batch's members go to the back
// of the queue in order, and so does what each effect's `step` gives back. A
// failed step drops the rest and is returned.
Status run_effect_queue(Effect first, const std::function<Result<Effect>(Effect)>& step);

Status run_effect(EffectContext& context, App& app, Effect effect);

// One effect's own work: the event it gives when it does its work here,
// none when it starts a job or gives nothing back. Only a terminal that
// cannot be taken back fails.
Result<std::optional<AppEvent>> carry_out(EffectContext& context, App& app, const Effect& effect);

// VISUAL, else EDITOR (neither blank), else the first of nvim, vim, vi and
// nano found on the snapshot's PATH; the message when there is none.
std::expected<std::string, std::string> choose_editor(const EnvSnapshot& env);

}  // namespace parlox::cli::tui
