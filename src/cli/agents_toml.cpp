/*
 * Renders agent settings as TOML text, one table per agent, in a single pass over the list. Two
 * small helpers append required and optional string keys to a shared output string and report
 * invalid UTF-8 as a failure. The first failure stops the remaining keys, and the partly built
 * text is dropped in favour of the error.
 */
#include "cli/agents_toml.hpp"

#include "tomldoc/format.hpp"
#include "util/utf8.hpp"

namespace parlox::cli {

Result<std::string> agents_to_toml(const std::vector<config::AgentConfig>& agents) {
    std::string out;
    auto text = [&](std::string_view key, const std::string& value) -> Status {
        if (!utf8::is_valid(value)) {
            return fail("agents: `" + std::string(key) + "` is not valid UTF-8, which TOML cannot hold");
        }
        out += std::string(key) + " = " + tomldoc::format_string(value) + "\n";
        return {};
    };
    // An unset value counts as success, so it leaves the chain of checks below unbroken.
    auto optional = [&](std::string_view key, const std::optional<std::string>& value) -> Status {
        if (!value) return {};
        return text(key, *value);
    };
    for (std::size_t i = 0; i < agents.size(); ++i) {
        const config::AgentConfig& a = agents[i];
        if (i > 0) out += "\n";
        out += "[[agents]]\n";
        Status s = text("name", a.name);
        // From here a key is written only while `s` still holds success, which keeps the first
        // error for the return at the end of the round.
        if (s) s = optional("hotkey", a.hotkey);
        if (s) s = optional("new_session_hotkey", a.new_session_hotkey);
        if (s) s = text("harness", a.harness);
        if (s) s = text("dir", a.dir);
        if (s) s = text("permissions", a.permissions);
        if (s) s = optional("command", a.command);
        if (s && !a.args.empty()) {
            // The list is built apart from `out`, so the `args` line is added only once its
            // entries have all passed the check.
            std::string list = "[";
            for (std::size_t j = 0; j < a.args.size() && s; ++j) {
                if (!utf8::is_valid(a.args[j])) s = fail("agents: `args` holds text that is not valid UTF-8");
                if (j > 0) list += ", ";
                list += tomldoc::format_string(a.args[j]);
            }
            if (s) out += "args = " + list + "]\n";
        }
        if (s) s = optional("reply_instruction", a.reply_instruction);
        if (s) s = text("feedback", a.feedback);
        if (!s) return std::unexpected(s.error());
    }
    return out;
}

}  // namespace parlox::cli
