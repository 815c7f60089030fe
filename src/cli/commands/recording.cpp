/*
 * Carries out `parlox recording`. Most subcommands become one request, which ask_daemon sends and
 * whose reply it prints, while list, show and path read the recordings folder directly and need no
 * daemon. Delete and name use both: delete finds the recording on disk and has the user confirm
 * before the request goes out, and name reads the record back once the daemon has accepted.
 * Helpers hand errors up as text, and the function that chooses the exit status prints them.
 */
#include "cli/commands/recording.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/daemon_client.hpp"
#include "cli/recordings_folder.hpp"
#include "cli/reply_printing.hpp"
#include "ipc/command.hpp"
#include "recording/delete_question.hpp"
#include "recording/json_parts.hpp"
#include "recording/recording_options.hpp"
#include "recording/render.hpp"
#include "recording/store.hpp"
#include "util/utf8.hpp"
#include "util/xdg.hpp"

namespace parlox::cli {

namespace {

namespace rec = cmd::rec;

namespace fs = std::filesystem;
using recording::RecordingHeader;
using recording::RecordingMeta;
using recording::RecordingPhase;
using recording::Time;

// Times the command line shows are in the local zone.
Time local(const Time& t) {
    return Time::local(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t.time));
}

// Seconds are dropped, not rounded: 14:05:59 shows as 14:05.
std::string minute_text(const Time& t) {
    const recording::WallClock w = recording::wall_clock(local(t));
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", w.year, w.month, w.day, w.hour, w.minute);
}

// Empty while the recording has no end time. Fractions of a second are cut off, and an end before
// the start, as after a clock change, counts as 0. The unsigned cast in the JSON listing relies on
// the result not being negative.
std::optional<std::int64_t> duration_secs(const RecordingHeader& h) {
    if (!h.ended_at) return std::nullopt;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(h.ended_at->time - h.started_at.time).count();
    return std::max<std::int64_t>(secs, 0);
}

// ---- the daemon's subcommands ----

ipc::RecordingOptions languages_and_speakers(const rec::LanguageArgs& languages, const rec::SpeakerArgs& speakers) {
    ipc::RecordingOptions o;
    o.language = languages.language;
    o.mic_language = languages.mic_language;
    o.system_language = languages.system_language;
    o.shared_mic = speakers.shared_mic;
    o.num_speakers = speakers.num_speakers;
    o.participants = speakers.with;
    return o;
}

ipc::cmd::Recording request(ipc::RecordingAction action, std::optional<std::string> id = std::nullopt) {
    ipc::cmd::Recording r;
    r.action = action;
    r.id = std::move(id);
    return r;
}

// Serves both start and toggle, whose argument types share the fields read here. Toggle carries
// the full set of options because it may have to start a recording.
template <typename StartLike>
ipc::cmd::Recording start_request(ipc::RecordingAction action, const StartLike& args) {
    ipc::cmd::Recording r = request(action);
    r.title = args.title;
    r.options = languages_and_speakers(args.languages, args.speakers);
    // Must follow the line above, which replaces the whole options object and would wipe out a
    // value set earlier.
    r.options.others = args.others;
    return r;
}

// The recordings folder, or the message that there is none.
std::expected<fs::path, std::string> store_root(const CommandEnv& env) {
    auto root = recording_store_root(env.vars);
    if (!root) return std::unexpected(std::string(xdg::kNoDataDirectory));
    return std::move(*root);
}

// Turns what the user typed into the folder of one recording; a missing data directory and an id
// that does not resolve both come back as text ready for env.error.
std::expected<fs::path, std::string> recording_dir(const std::string& id, const CommandEnv& env) {
    auto root = store_root(env);
    if (!root) return std::unexpected(root.error());
    auto folder = recording::resolve_recording_dir(*root, id);
    if (!folder) return std::unexpected(folder.error().full_text());
    return std::move(*folder);
}

int print_recording_speakers(const std::string& id, const CommandEnv& env) {
    auto folder = recording_dir(id, env);
    if (!folder) return env.error(folder.error());
    auto meta = recording::load_meta(*folder);
    if (!meta) return env.error(meta.error().full_text());
    // The longest id sets the column: with "A" and "Guest", width is 5 and "A" is padded with 4
    // spaces so that the names line up.
    std::size_t width = 0;
    for (const auto& s : meta->speakers) width = std::max(width, s.id.size());
    std::string text = "Speakers of " + meta->id + ":";
    for (const auto& s : meta->speakers) text += fmt::format("\n  {:<{}}  {}  ({})", s.id, width, s.name, s.source);
    env.out << text << "\n" << std::flush;
    return 0;
}

// What is printed before the status line for an accepted request.
std::string_view accepted_note(ipc::RecordingAction action) {
    switch (action) {
        case ipc::RecordingAction::Retry: return "Queued for transcription.\n";
        case ipc::RecordingAction::Copy: return "Transcript copied to the clipboard.\n";
        case ipc::RecordingAction::Summarize: return "Queued for a summary.\n";
        default: return {};
    }
}

// `folder`: the resolved recording of a delete.
runtime::Task<int> ask_daemon(ipc::cmd::Recording req, const CommandEnv& env, fs::path folder = {}) {
    // The action and the id are copied out first, because `req` is moved into the command and both
    // are needed again once the reply is in.
    const ipc::RecordingAction action = req.action;
    const std::string typed_id = req.id.value_or("");
    ipc::Command command = std::move(req);
    auto reply = co_await send_request(env, std::move(command));
    if (!reply) co_return 1;
    if (const auto* refused = std::get_if<ipc::reply::Error>(&*reply)) co_return env.error(refused->message);
    const auto* status = std::get_if<ipc::reply::Recording>(&*reply);
    if (!status) co_return env.error("unexpected daemon response: " + ipc::debug_string(*reply));
    // A rename answers with the resulting speaker list instead of the status line. It is read from
    // the record on disk, so it has to wait until the daemon has accepted the request.
    if (action == ipc::RecordingAction::Name) co_return print_recording_speakers(typed_id, env);
    if (action == ipc::RecordingAction::Delete) {
        // The folder was resolved before the request went out; once the recording is deleted, it
        // could no longer be looked up by id.
        env.out << "Deleted " << typed_id << " (" << folder.string() << ").\n" << std::flush;
        co_return 0;
    }
    env.out << accepted_note(action) << format_recording_status(status->recording, env.styled) << "\n" << std::flush;
    co_return 0;
}

runtime::Task<int> delete_recording(rec::Delete args, const CommandEnv& env) {
    // Checked before anything is looked up, with surrounding space and case ignored, so " LAST "
    // is refused too.
    if (utf8::equals_ascii_nocase(utf8::trim(args.id), "last")) {
        co_return env.error(
            "delete takes the recording's id, not \"last\", so the newest recording is never deleted by mistake: "
            "parlox recording list shows the ids");
    }
    auto root = store_root(env);
    if (!root) co_return env.error(root.error());
    auto found = recording::resolve_recording(*root, args.id);
    if (!found) co_return env.error(found.error().full_text());
    const std::string question = recording::delete_question(found->folder, found->record);
    // Both ends must be a terminal: `styled` stands for standard output, where the question
    // appears, and the input is where the answer is typed.
    const bool interactive = env.styled && env.input.is_terminal();
    // Reading is passed in as a function, so standard input is touched only if the question is
    // really asked, not with --yes or without a terminal.
    auto confirmed = confirm_delete(args.yes, interactive, question, found->record.id, env.out, [&env] {
        return env.input.read_line(std::stop_token{});
    });
    if (!confirmed) co_return env.error(confirmed.error());
    if (!*confirmed) {
        env.out << "Kept " << found->record.id << ".\n" << std::flush;
        co_return 0;
    }
    // The daemon gets the full id of what was found, not the typed prefix.
    const int status = co_await ask_daemon(request(ipc::RecordingAction::Delete, found->record.id), env, found->folder);
    co_return status;
}

// ---- the store's subcommands ----

int list_recordings(const rec::List& args, const CommandEnv& env) {
    auto root = store_root(env);
    if (!root) return env.error(root.error());
    auto scanned = recording::scan_recording_headers(*root);
    if (!scanned) return env.error(scanned.error().full_text());
    if (args.json) {
        // Handled ahead of the empty check below, so a script gets an empty array when there are
        // no recordings, not a sentence. The keys are written in alphabetical order, and values
        // that are absent still appear, as null for the duration and the end time.
        recording::parts::JsonWriter w(true);
        w.begin_array();
        for (const auto& [folder, h] : *scanned) {
            w.begin_object();
            w.key("dir").string(folder.string());
            w.key("duration_secs");
            if (auto secs = duration_secs(h)) {
                w.u64(static_cast<std::uint64_t>(*secs));
            } else {
                w.null();
            }
            w.key("ended_at");
            if (h.ended_at) {
                w.time(local(*h.ended_at));
            } else {
                w.null();
            }
            w.key("error").opt_string(h.error);
            w.key("id").string(h.id);
            w.key("started_at").time(local(h.started_at));
            w.key("status").name(h.status);
            w.key("title").opt_string(h.title);
            w.end_object();
        }
        w.end_array();
        env.out << w.take() << "\n" << std::flush;
        return 0;
    }
    if (scanned->empty()) {
        env.out << "No recordings in " << root->string() << ".\n" << std::flush;
        return 0;
    }
    // Starts at the length of the "ID" heading, so the heading fits even if the ids are shorter.
    std::size_t width = 2;
    for (const auto& entry : *scanned) width = std::max(width, entry.record.id.size());
    std::string table = fmt::format("{:<{}}  {:<16}  {:>8}  {:<10}  TITLE\n", "ID", width, "STARTED", "DURATION", "STATUS");
    // The title comes last and is not padded, so one of any length leaves the other columns
    // aligned.
    for (const auto& [folder, h] : *scanned) {
        table += fmt::format("{:<{}}  {:<16}  {:>8}  {:<10}  {}\n", h.id, width, minute_text(h.started_at),
                             list_duration(h), recording::wire_name(h.status), h.title.value_or(""));
    }
    env.out << table << std::flush;
    return 0;
}

int show_recording(const rec::Show& args, const CommandEnv& env) {
    auto folder = recording_dir(args.id, env);
    if (!folder) return env.error(folder.error());
    // The stored record goes out byte for byte, whatever the recording's status; it is not parsed
    // here, and no newline is added.
    if (args.format == rec::TranscriptFormat::Json) {
        auto bytes = recording::read_record_bytes(*folder);
        if (!bytes) return env.error(bytes.error().full_text());
        env.out << *bytes << std::flush;
        return 0;
    }
    auto meta = recording::load_meta(*folder);
    if (!meta) return env.error(meta.error().full_text());
    if (args.format == rec::TranscriptFormat::Txt) {
        // The text form is rendered from the record itself, so it is refused until processing is
        // done.
        if (meta->status != RecordingPhase::Done) return env.error(no_transcript_message(*meta));
        env.out << recording::render_transcript_text(*meta) << std::flush;
        return 0;
    }
    auto text = recording::read_transcript(*folder, meta->id);
    if (!text) {
        // A missing transcript is expected before the recording is done, and the user is told its
        // status instead. If it is done, the missing file is a real failure and is reported as
        // such. A transcript that does exist is printed in any status.
        if (text.error().os_error() == ENOENT && meta->status != RecordingPhase::Done) {
            return env.error(no_transcript_message(*meta));
        }
        return env.error(text.error().full_text());
    }
    env.out << *text << std::flush;
    return 0;
}

int print_path(const rec::Path& args, const CommandEnv& env) {
    auto folder = recording_dir(args.id, env);
    if (!folder) return env.error(folder.error());
    env.out << folder->string() << "\n" << std::flush;
    return 0;
}

}  // namespace

// Yields true to delete, false to keep, and an error when nobody can be asked. `yes` is tested
// first, so --yes works without a terminal and neither prints the question nor reads a line.
std::expected<bool, std::string> confirm_delete(bool yes, bool interactive, std::string_view question,
                                                std::string_view id, std::ostream& out, const LineSource& read_line) {
    if (yes) return true;
    if (!interactive) {
        return std::unexpected(
            fmt::format("parlox recording delete asks before it deletes, and this is not a terminal: parlox recording "
                        "delete {} --yes deletes it without asking",
                        id));
    }
    out << question << " [y/N] " << std::flush;
    auto line = read_line();
    // No line, as at the end of input, counts as a no. So does an empty line, since only "y" and
    // "yes" are accepted below, in any case and with space around them.
    if (!line) return false;
    const std::string answer = utf8::ascii_lower(utf8::trim(*line));
    return answer == "y" || answer == "yes";
}

// Hours appear only from 3600 s on: 75 s gives "1:15", 3599 s gives "59:59" and 3725 s gives
// "1:02:05". A recording without an end time shows "-".
std::string list_duration(const RecordingHeader& header) {
    const auto secs = duration_secs(header);
    if (!secs) return "-";
    const std::int64_t s = *secs;
    if (s < 3600) return fmt::format("{}:{:02}", s / 60, s % 60);
    return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
}

// Explains by status why there is nothing to show. Failed and waiting recordings also name the
// retry command with the id filled in; any other status is simply named.
std::string no_transcript_message(const RecordingMeta& meta) {
    const std::string& id = meta.id;
    switch (meta.status) {
        case RecordingPhase::Failed:
            return fmt::format("recording {} failed to process: {}. Run `parlox recording retry {}` to try again.", id,
                               meta.error.value_or("unknown error"), id);
        case RecordingPhase::Waiting: {
            std::string text = fmt::format("recording {} is waiting for the network: {}. parlox tries again every {} minutes",
                                           id, meta.error.value_or("no network"), 10);
            // The end of the waiting period is added only if there is one, in local time like the
            // listing.
            if (auto deadline = recording::network_wait_deadline(meta)) text += " until " + minute_text(*deadline);
            return text + fmt::format("; `parlox recording retry {}` tries now.", id);
        }
        default:
            return fmt::format("recording {} has no transcript yet (status: {}).", id, recording::wire_name(meta.status));
    }
}

// Each branch either fills `req` and falls through to the single ask_daemon call at the end, or
// does its own work and returns. A new daemon subcommand needs a branch that sets the action; a
// new local one must return before that call.
runtime::Task<int> run_command(cmd::Recording args, const CommandEnv& env) {
    using Action = ipc::RecordingAction;
    ipc::cmd::Recording req;
    if (auto* a = std::get_if<rec::Start>(&args.subcommand)) {
        req = start_request(Action::Start, *a);
    } else if (auto* t = std::get_if<rec::Toggle>(&args.subcommand)) {
        req = start_request(Action::Toggle, *t);
    } else if (std::holds_alternative<rec::Stop>(args.subcommand)) {
        req = request(Action::Stop);
    } else if (std::holds_alternative<rec::Cancel>(args.subcommand)) {
        req = request(Action::Cancel);
    } else if (std::holds_alternative<rec::Status>(args.subcommand)) {
        req = request(Action::Status);
    } else if (auto* c = std::get_if<rec::Copy>(&args.subcommand)) {
        req = request(Action::Copy, c->id);
    } else if (auto* r = std::get_if<rec::Retry>(&args.subcommand)) {
        req = request(Action::Retry, r->id);
        // A retry can change languages and speakers; its title and `others` are left unset.
        req.options = languages_and_speakers(r->languages, r->speakers);
    } else if (auto* n = std::get_if<rec::Name>(&args.subcommand)) {
        req = request(Action::Name, n->id);
        req.options.speaker = n->speaker;
        // The name may arrive as several words, so "Front" and "Desk" become "Front Desk" without
        // quotes on the command line.
        req.options.name = fmt::format("{}", fmt::join(n->name, " "));
    } else if (auto* s = std::get_if<rec::Summarize>(&args.subcommand)) {
        req = request(Action::Summarize, s->id);
    } else if (auto* d = std::get_if<rec::Delete>(&args.subcommand)) {
        const int status = co_await delete_recording(std::move(*d), env);
        co_return status;
    } else if (auto* l = std::get_if<rec::List>(&args.subcommand)) {
        co_return list_recordings(*l, env);
    } else if (auto* sh = std::get_if<rec::Show>(&args.subcommand)) {
        co_return show_recording(*sh, env);
    } else if (auto* p = std::get_if<rec::Path>(&args.subcommand)) {
        co_return print_path(*p, env);
    }
    const int status = co_await ask_daemon(std::move(req), env);
    co_return status;
}

}  // namespace parlox::cli
