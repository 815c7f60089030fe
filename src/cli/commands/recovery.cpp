/*
 * Asks the daemon to transcribe a saved recording and splits its answer into a transcript on one
 * stream and a status sentence on the other. The command resolves the file argument against the
 * caller's directory, awaits the request, then hands the reply's text and flags to a function that
 * only picks the wording. An error reply, or a reply of another kind, ends in a failure.
 */
#include "cli/commands/recovery.hpp"

#include <ostream>
#include <system_error>

#include "cli/daemon_client.hpp"

namespace parlox::cli {
namespace {

constexpr std::string_view kStillThere = "it is still there, so `last` may pick it again";

}  // namespace

runtime::Task<int> run_command(cmd::TranscribeRecovery args, const CommandEnv& env) {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) co_return env.failure(Error::from_errno("cannot read the current directory", ec.value()));
    const ipc::Command request = ipc::cmd::TranscribeRecovery{recovery_file_argument(args.file, cwd), args.language};

    auto reply = co_await send_request(env, request);
    // send_request has already printed the failure, so only the status is left to give.
    if (!reply) co_return 1;
    if (const auto* t = std::get_if<ipc::reply::Transcript>(&*reply)) {
        const RecoveryReport report = recovery_report(t->text, t->file, t->copied, t->removed);
        if (report.text) env.out << *report.text << "\n";
        // Flushed before the status is written, so on a shared terminal the transcript comes
        // first.
        env.out << std::flush;
        env.err << report.status << "\n" << std::flush;
        co_return 0;
    }
    if (const auto* e = std::get_if<ipc::reply::Error>(&*reply)) co_return env.error(e->message);
    co_return env.failure(Error("unexpected answer from parloxd: " + ipc::debug_string(*reply)));
}

std::optional<std::string> recovery_file_argument(const std::optional<std::string>& file,
                                                  const std::filesystem::path& current_dir) {
    // A file really called last has to be given as ./last.
    if (!file || *file == "last") return std::nullopt;
    // With the current directory /home/u, a/b.wav becomes /home/u/a/b.wav; an absolute path
    // replaces the directory, as operator/ does.
    if (file->find('/') != std::string::npos) return (current_dir / *file).string();
    return *file;
}

RecoveryReport recovery_report(const std::string& text, const std::string& file, bool copied, bool removed) {
    const std::string reminder(kStillThere);
    RecoveryReport report;
    // The text member stays unset here, so run_command prints nothing on standard output.
    if (text.empty()) {
        report.status = removed ? "Nothing transcribed in " + file + "; removed it."
                                : "Nothing transcribed in " + file + "; could not remove it (see the daemon log): " +
                                      reminder + ".";
        return report;
    }
    report.text = text;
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
