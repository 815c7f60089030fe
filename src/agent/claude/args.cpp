/*
 * Builds the words that follow the agent's command when a turn starts or resumes a session, and
 * the JSON settings that install the hooks. Everything here is a plain conversion from values to
 * strings, with no process started and no state kept. The settings text and the agent's mode,
 * instruction and extra words go in when a session is started; a resume carries the session id and
 * the prompt alone.
 */
#include "agent/claude/args.hpp"

#include <nlohmann/json.hpp>

#include "agent/process/scope.hpp"
#include "util/file_bytes.hpp"

namespace parlox::agent {

std::string_view claude_permission_mode(config::Permissions permissions) {
    switch (permissions) {
        case config::Permissions::Auto: return "auto";
        case config::Permissions::Bypass: return "bypassPermissions";
        case config::Permissions::Ask: return "default";
    }
    // Reached when the value matches no enumerator, as after a cast from a number; it gives the
    // same mode as Ask.
    return "default";
}

std::string build_hook_command(const std::filesystem::path& program, const std::filesystem::path& socket) {
    return shell_quote(path_text(program)) + " agent-hook --socket " + shell_quote(path_text(socket));
}

std::string hook_settings_json(std::string_view hook_command) {
    const nlohmann::json handler = {{"type", "command"}, {"command", std::string(hook_command)}, {"timeout", 5}};
    const nlohmann::json settings = {
        {"hooks",
         {{"Stop", nlohmann::json::array({{{"hooks", nlohmann::json::array({handler})}}})},
          {"Notification", nlohmann::json::array({{{"matcher", "permission_prompt"},
                                                   {"hooks", nlohmann::json::array({handler})}}})}}}};
    // The indent of -1 keeps the document on one line. The replace handler writes U+FFFD for bytes
    // that are not UTF-8, where the default handler would throw.
    return settings.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<std::string> new_session_args(const config::ResolvedAgent& agent, std::string settings,
                                          std::string prompt) {
    std::vector<std::string> args{"--bg",
                                  "--name",
                                  "parlox-" + agent.name,
                                  "--permission-mode",
                                  std::string(claude_permission_mode(agent.permissions)),
                                  "--append-system-prompt",
                                  agent.instruction,
                                  "--settings",
                                  std::move(settings)};
    args.insert(args.end(), agent.args.begin(), agent.args.end());
    // Ends the options, so a prompt that begins with a dash is still read as text. The agent's own
    // words must go in before it to count as options.
    args.emplace_back("--");
    args.push_back(std::move(prompt));
    return args;
}

std::vector<std::string> resume_args(std::string session_id, std::string prompt) {
    return {"--bg", "--resume", std::move(session_id), "--", std::move(prompt)};
}

}  // namespace parlox::agent
