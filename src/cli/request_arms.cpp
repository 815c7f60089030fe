/*
 * Carries out the subcommands that send one request to the daemon. Most of them build an
 * ipc::Command and let print_reply_of send it and print the answer; the recovery command inspects
 * its reply itself, because it splits the result between standard output and standard error. The
 * hook command forwards an event against a timer and ends the process. The helpers at the end turn
 * arguments into request fields and outcomes into messages, and apart from read_text_arg they do
 * no input or output.
 */
#include "cli/request_arms.hpp"

#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstring>

#include "cli/daemon_client.hpp"
#include "cli/process_end.hpp"
#include "cli/reply_printing.hpp"
#include "util/utf8.hpp"

namespace parlox::cli {
namespace {

// The agent hook's whole budget: it runs inside the agent's hook and must not hold it up.
constexpr std::chrono::nanoseconds kHookDeadline = std::chrono::seconds(1) + std::chrono::nanoseconds(800'000'000);

// Takes the command by value so that the coroutine frame owns it. The plain functions below return
// before the request is sent, so nothing sent later may refer to their arguments or temporaries.
asio::awaitable<Status> print_reply_of(ipc::Command command) {
    auto printed = co_await send_and_print(std::move(command));
    if (!printed) co_return std::unexpected(Error(printed.error()));
    co_return Status{};
}

constexpr std::string_view kStillThere = "it is still there, so `last` may pick it again";

}  // namespace

asio::awaitable<Status> run_toggle(const cmd::Toggle& args) {
    return print_reply_of(ipc::cmd::Toggle{args.language});
}

asio::awaitable<Status> run_cancel() { return print_reply_of(ipc::cmd::Cancel{}); }

asio::awaitable<Status> run_log(const cmd::Log& args) {
    // `clear` wins: a limit given along with it is ignored.
    if (args.clear) return print_reply_of(ipc::cmd::ClearHistory{});
    return print_reply_of(ipc::cmd::Log{args.limit});
}

asio::awaitable<Status> run_command_mode() { return print_reply_of(ipc::cmd::CommandMode{}); }

asio::awaitable<Status> run_llm_command(const cmd::LlmCommand& args) {
    return print_reply_of(ipc::cmd::LlmCommand{args.name});
}

asio::awaitable<Status> run_llm_command_set(const cmd::LlmCommandSet& args) {
    return print_reply_of(ipc::cmd::SetLlmInstruction{args.name});
}

asio::awaitable<Status> run_speak(const cmd::Speak& args) {
    // This is not a coroutine, so standard input is read to its end during the call itself, before
    // the returned awaitable is awaited.
    if (args.text) return print_reply_of(ipc::cmd::SpeakText{read_text_arg(*args.text)});
    return print_reply_of(ipc::cmd::Speak{});
}

asio::awaitable<Status> run_agent(const cmd::Agent& args) {
    std::optional<std::string> text;
    if (args.text) text = read_text_arg(*args.text);
    auto command = agent_command(args.name, text, args.new_session, args.reset, args.stop);
    // The dereference below relies on exit_with_error not returning.
    if (!command) exit_with_error(command.error());
    return print_reply_of(std::move(*command));
}

asio::awaitable<Status> run_transcribe_recovery(const cmd::TranscribeRecovery& args) {
    std::error_code ec;
    // The directory is read even when the newest recording is meant, so a failure here ends the
    // command for any `file` value.
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) co_return std::unexpected(Error::from_errno("cannot read the current directory", ec.value()));
    ipc::cmd::TranscribeRecovery request{recovery_file_argument(args.file, cwd), args.language};

    auto reply = co_await send_command(std::move(request));
    if (!reply) co_return std::unexpected(Error(reply.error()));
    if (const auto* t = std::get_if<ipc::reply::Transcript>(&*reply)) {
        const RecoveryReport report = recovery_report(t->text, t->file, t->copied, t->removed);
        if (report.text) std::fprintf(stdout, "%s\n", report.text->c_str());
        // Flushing first keeps the transcript ahead of the status line when both streams go to the
        // same place, since standard output may be buffered.
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", report.status.c_str());
        co_return Status{};
    }
    if (const auto* e = std::get_if<ipc::reply::Error>(&*reply)) exit_with_error(e->message);
    co_return std::unexpected(Error("unexpected answer from parloxd: " + ipc::debug_string(*reply)));
}

asio::awaitable<void> run_agent_hook(CliRuntime& runtime, const cmd::AgentHook& args) {
    // Whichever comes first ends the process with status 0, silently: the
    // forwarding finishing (well or not) or the deadline, which abandons the
    // forwarding wherever it is.
    asio::steady_timer deadline(runtime.io, kHookDeadline);
    // The handler ignores its error code, so any completion of the wait ends the process, not only
    // the expiry after 1.8 seconds.
    deadline.async_wait([](const boost::system::error_code&) { end_process(0); });
    try {
        (void)co_await forward_hook_event(runtime, args.socket);
    } catch (...) {
    }
    end_process(0);
}

std::expected<std::string, std::string> text_from_input(std::string_view bytes) {
    // Validity is checked on the whole input and not per read, because a multi-byte character may
    // be split between two reads. Only trailing white space goes; leading space is kept.
    if (!utf8::is_valid(bytes)) return std::unexpected("stream did not contain valid UTF-8");
    return std::string(utf8::trim_end(bytes));
}

std::string read_text_arg(const std::string& text) {
    if (text != "-") return text;
    std::string input;
    char buf[65536];
    while (true) {
        // A positive count is appended, zero means end of input, and a read interrupted by a
        // signal (EINTR) is tried again. Any other error ends the program.
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n > 0) {
            input.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            exit_with_error(std::string("cannot read the text from stdin: ") + std::strerror(errno));
        }
    }
    auto out = text_from_input(input);
    if (!out) exit_with_error("cannot read the text from stdin: " + out.error());
    return std::move(*out);
}

std::expected<ipc::Command, std::string> agent_command(const std::optional<std::string>& name,
                                                       const std::optional<std::string>& text, bool new_session,
                                                       bool reset, bool stop) {
    // Without a name only the bare listing makes sense, so any other option is refused rather than
    // dropped.
    if (!name) {
        if (new_session || reset || stop || text) {
            return std::unexpected("which agent? Pass its name: parlox agent <name> ...");
        }
        return ipc::cmd::Agent{ipc::AgentAction::List, std::nullopt, std::nullopt, false};
    }
    // The order sets precedence: stop, then reset, then text, with Toggle when none is given.
    // `text` and `new_session` are passed on whichever action wins, so stop with text "hi" sends
    // Stop and still carries "hi". An empty but present text counts as text and gives Send.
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

std::optional<std::string> recovery_file_argument(const std::optional<std::string>& file,
                                                  const std::filesystem::path& current_dir) {
    if (!file || *file == "last") return std::nullopt;
    // A slash marks a path. With current directory /home/u, "a/b.wav" becomes /home/u/a/b.wav,
    // while an absolute path replaces the directory entirely. "b.wav" stays a bare name, and a
    // file really called "last" can be reached as "./last".
    if (file->find('/') != std::string::npos) return (current_dir / *file).string();
    return *file;
}

RecoveryReport recovery_report(const std::string& text, const std::string& file, bool copied, bool removed) {
    const std::string reminder(kStillThere);
    RecoveryReport report;
    // With no text, `copied` plays no part and `text` stays unset, so the caller prints nothing on
    // standard output.
    if (text.empty()) {
        report.status = removed ? "Nothing transcribed in " + file + "; removed it."
                                : "Nothing transcribed in " + file + "; could not remove it (see the daemon log): " +
                                      reminder + ".";
        return report;
    }
    report.text = text;
    // The four outcomes of copying and removing each get their own wording. Whenever removal
    // failed, the reminder is added, because the file can then be picked again.
    if (copied && removed) {
        report.status = "Copied to the clipboard; removed " + file + ".";
    } else if (copied) {
        report.status = "Copied to the clipboard; could not remove " + file + " (see the daemon log): " + reminder + ".";
    } else if (removed) {
        report.status = "Could not copy to the clipboard (see the daemon log); removed " + file + ".";
    } else {
        report.status =
            "Could not copy to the clipboard or remove " + file + " (see the daemon log): " + reminder + ".";
    }
    return report;
}

}  // namespace parlox::cli
