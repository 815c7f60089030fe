#include "cli/recording_grammar.hpp"

#include <CLI/CLI.hpp>

namespace parlox::cli {

CLI::App& recording_command(CLI::App& recording) {
    struct Entry {
        const char* name;
        const char* about;
    };
    static constexpr Entry kEntries[] = {
        {"start", "Start a recording (mic + system audio)"},
        {"stop", "Stop the recording and queue it for transcription"},
        {"toggle", "Start a recording, or stop the one in progress (bind this to a hotkey)"},
        {"cancel", "Stop the recording and delete it"},
        {"status", "Show whether a recording is in progress or processing, and which recordings wait for the network"},
        {"list", "List recordings, newest first"},
        {"show", "Print a recording's transcript"},
        {"path", "Print a recording's folder"},
        {"copy", "Copy a recording's transcript to the clipboard"},
        {"retry",
         "Transcribe a recording again (e.g. after a failure, or in another language: a language or speaker option "
         "given here replaces the stored one)"},
        {"name",
         "Name a speaker of a transcribed recording. The transcript is rewritten at once (nothing is transcribed "
         "again), and `retry` keeps the name"},
        {"summarize",
         "Summarize a transcribed recording with the [llm] now, whatever [recording] summary says, and title it when "
         "you gave it no title. Nothing is transcribed again"},
        {"delete", "Delete a recording for good: its audio, transcript and summary. Asks first on a terminal"},
    };
    for (const Entry& e : kEntries) recording.add_subcommand(e.name, e.about)->allow_extras();
    return recording;
}

std::expected<cmd::Recording, std::string> decode_recording(const CLI::App& recording) {
    const auto subs = recording.get_subcommands();
    if (subs.empty()) return std::unexpected("a subcommand is required but one was not provided");
    const CLI::App& sub = *subs.front();
    return cmd::Recording{sub.get_name(), sub.remaining()};
}

}  // namespace parlox::cli
