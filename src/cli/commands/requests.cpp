/*
 * Turns parsed arguments into one daemon request each and prints the answer. The simple
 * subcommands build the request and hand it to a shared helper that sends, prints and picks the
 * exit status. Those that accept a text first resolve it, possibly from standard input, and stop
 * before sending when that or the argument check fails. The tasks hold the command environment by
 * reference, so it must outlive them.
 */
#include "cli/commands/requests.hpp"

#include <ostream>

#include "cli/daemon_client.hpp"
#include "cli/reply_printing.hpp"
#include "runtime/blocking.hpp"
#include "util/utf8.hpp"

namespace parlox::cli {
namespace {

// The command is taken by value so that it lives in the coroutine's own frame while the request is
// awaited. A missing reply has already been reported by send_request.
runtime::Task<int> print_reply_of(ipc::Command command, const CommandEnv& env) {
    auto reply = co_await send_request(env, std::move(command));
    if (!reply) co_return 1;
    if (const auto* refused = std::get_if<ipc::reply::Error>(&*reply)) co_return env.error(refused->message);
    env.out << format_reply(*reply, env.styled) << std::flush;
    co_return 0;
}

}  // namespace

runtime::Task<int> run_command(cmd::Toggle args, const CommandEnv& env) {
    return print_reply_of(ipc::cmd::Toggle{std::move(args.language)}, env);
}

runtime::Task<int> run_command(cmd::Cancel, const CommandEnv& env) { return print_reply_of(ipc::cmd::Cancel{}, env); }

runtime::Task<int> run_command(cmd::Log args, const CommandEnv& env) {
    if (args.clear) return print_reply_of(ipc::cmd::ClearHistory{}, env);
    return print_reply_of(ipc::cmd::Log{args.limit}, env);
}

runtime::Task<int> run_command(cmd::Command, const CommandEnv& env) {
    return print_reply_of(ipc::cmd::CommandMode{}, env);
}

runtime::Task<int> run_command(cmd::LlmCommand args, const CommandEnv& env) {
    return print_reply_of(ipc::cmd::LlmCommand{std::move(args.name)}, env);
}

runtime::Task<int> run_command(cmd::LlmCommandSet args, const CommandEnv& env) {
    return print_reply_of(ipc::cmd::SetLlmInstruction{std::move(args.name)}, env);
}

// The commands are named locals: g++ 12 destroys a temporary twice that is
// converted into an argument inside a co_await expression.
runtime::Task<int> run_command(cmd::Speak args, const CommandEnv& env) {
    // Without a text the bare Speak request goes out; a text, even an empty one, selects SpeakText
    // instead.
    ipc::Command command = ipc::cmd::Speak{};
    if (args.text) {
        auto text = co_await read_text_arg(std::move(*args.text), env);
        if (!text) co_return env.error(text.error());
        command = ipc::cmd::SpeakText{std::move(*text)};
    }
    const int status = co_await print_reply_of(std::move(command), env);
    co_return status;
}

runtime::Task<int> run_command(cmd::Agent args, const CommandEnv& env) {
    std::optional<std::string> text;
    if (args.text) {
        auto read = co_await read_text_arg(std::move(*args.text), env);
        if (!read) co_return env.error(read.error());
        text = std::move(*read);
    }
    auto command = agent_command(args.name, text, args.new_session, args.reset, args.stop);
    if (!command) co_return env.error(command.error());
    ipc::Command request = std::move(*command);
    const int status = co_await print_reply_of(std::move(request), env);
    co_return status;
}

std::expected<std::string, std::string> text_from_input(std::string_view bytes) {
    // Checked before trimming, which expects UTF-8. Only the end is cut: "  hi\n" becomes "  hi",
    // and input of white space alone gives an empty text, not an error.
    if (!utf8::is_valid(bytes)) return std::unexpected("stream did not contain valid UTF-8");
    return std::string(utf8::trim_end(bytes));
}

runtime::Task<std::expected<std::string, std::string>> read_text_arg(std::string text, const CommandEnv& env) {
    if (text != "-") co_return text;
    auto input = co_await runtime::run_blocking(env.pool, [&env](std::stop_token stop) { return env.input.read_all(stop); });
    // A bad encoding lands in the same result as a failed read, so both get the stdin prefix
    // below.
    if (input) input = text_from_input(*input);
    if (!input) co_return std::unexpected("cannot read the text from stdin: " + input.error());
    co_return std::move(*input);
}

std::expected<ipc::Command, std::string> agent_command(const std::optional<std::string>& name,
                                                       const std::optional<std::string>& text, bool new_session,
                                                       bool reset, bool stop) {
    if (!name) {
        // An option without a name would be lost in a plain listing, so it is refused.
        if (new_session || reset || stop || text) {
            return std::unexpected("which agent? Pass its name: parlox agent <name> ...");
        }
        return ipc::cmd::Agent{ipc::AgentAction::List, std::nullopt, std::nullopt, false};
    }
    // Stop wins over reset and reset over text; with none of them the agent is toggled. The text
    // and the new-session flag go along whatever the action: stop with the text hi sends Stop
    // carrying hi.
    ipc::AgentAction action = ipc::AgentAction::Toggle;
    if (stop) {
        action = ipc::AgentAction::Stop;
    } else if (reset) {
        action = ipc::AgentAction::Reset;
    } else if (text) {
        action = ipc::AgentAction::Send;
    }
    return ipc::cmd::Agent{action, name, text, new_session};
}

}  // namespace parlox::cli
