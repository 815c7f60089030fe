/*
 * Declares the subcommands under `recording` and turns a parsed command line into a
 * cmd::Recording. recording_command builds the CLI11 tree; after a successful parse,
 * decode_recording finds the chosen subcommand and reads its values. The two are tied together
 * only by strings, so a subcommand or option renamed in one must be renamed in the other. Values
 * are checked by validators during parsing, and decoding relies on that when it unwraps results
 * without testing them.
 */
#include "cli/recording_grammar.hpp"

#include <CLI/CLI.hpp>

#include "cli/grammar_parts.hpp"
#include "recording/name_rules.hpp"
#include "recording/recording_options.hpp"

namespace parlox::cli {

namespace {

namespace rec = cmd::rec;

constexpr const char* kIdHelp = "Recording id, a unique id prefix, or `last`";
// The messages in speaker_count spell this limit out, so they have to change with it.
constexpr std::uint64_t kMaxSpeakers = 20;

// One row per output format. The validator, the help text and decode_recording all walk this
// table, but the refusal in format_name lists the names by hand.
struct FormatName {
    const char* name;
    rec::TranscriptFormat format;
    const char* help;
};
constexpr FormatName kFormats[] = {
    {"md", rec::TranscriptFormat::Md, "The rendered Markdown transcript (`<id>.md`)"},
    {"json", rec::TranscriptFormat::Json, "The raw `recording.json`"},
    {"txt", rec::TranscriptFormat::Txt, "Plain text, one line per utterance"},
};

// Replaces the value with the label the rules return, so it has to be attached with transform:
// CLI11 lets a validator given to check work on a copy only. As in all these validators, an empty
// string returned means accepted.
CLI::Validator others_label() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            auto label = recording::validate_others_label(value);
            if (!label) return label.error();
            value = *label;
            return {};
        },
        "", "others label");
}

// Only checks: the parsed names are dropped and the value stays as typed, so speaker_args parses
// it a second time.
CLI::Validator participants() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            auto names = recording::parse_participants(value);
            return names ? std::string() : names.error();
        },
        "", "participants");
}

// Text that is no plain number and a number above the limit get different messages: "abc" fails
// the first test, "21" the second, and 0 passes.
CLI::Validator speaker_count() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            const auto n = plain_decimal_u64(value);
            if (!n) return "invalid value '" + value + "': expected a whole number from 0 to 20";
            if (*n > kMaxSpeakers) return value + " is not in 0..=20";
            return {};
        },
        "", "count");
}

// Accepts just the two lower-case words, because speaker_args compares with "true" and takes
// everything else as false.
CLI::Validator boolean_text() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            if (value == "true" || value == "false") return {};
            return "invalid value '" + value + "': expected true or false";
        },
        "", "bool");
}

CLI::Validator format_name() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            for (const FormatName& f : kFormats) {
                if (value == f.name) return {};
            }
            return "invalid value '" + value + "' [possible values: md, json, txt]";
        },
        "", "format");
}

// The parent app owns the new subcommand, so the reference holds as long as `recording` lives.
CLI::App& subcommand(CLI::App& recording, const char* name, const char* about) {
    return *recording.add_subcommand(name, about);
}

// The name "id" is what decode_recording looks up.
void add_id(CLI::App& sub, const char* help = kIdHelp) {
    positional(sub, "id", "ID", help)->required()->check(utf8_text());
}

// The codes are attached with transform, so decoding sees the normal form and not what was typed.
void add_language_args(CLI::App& sub) {
    value_option(sub, "-l,--language", "LANGUAGE",
                 "Language of both tracks: an ISO 639-1 code (e.g. `de`), optionally with a region (`en-US`), or "
                 "`auto`")
        ->transform(language_code());
    value_option(sub, "--mic-language", "LANGUAGE", "Language of your microphone track, over --language")
        ->transform(language_code());
    value_option(sub, "--system-language", "LANGUAGE", "Language of the system audio track, over --language")
        ->transform(language_code());
}

// `retry`: the names given replace the stored ones, which its help says.
void add_speaker_args(CLI::App& sub, bool retry) {
    // A flag that takes its value only when attached with "=": after a bare
    // --shared-mic the next word is never its value.
    flag(sub, "--shared-mic",
         "Several people share your mic (an in-person meeting): tell its voices apart too. `--shared-mic=false` "
         "turns it off for this recording")
        ->option_text("BOOL")
        ->check(boolean_text());
    // 0 is a real value here and differs from leaving the option out, which leaves the count unset
    // in speaker_args.
    value_option(sub, "--num-speakers", "N",
                 "How many voices the diarization sidecar should find on the system audio (on your mic when there "
                 "is no system audio); 0 lets it decide")
        ->check(speaker_count());
    std::string with_help =
        "Who the recording is with, separated by commas (e.g. \"Maren, Joss\"), to name the voices: one voice and one "
        "name, or the last voice left when the others are named";
    if (retry) with_help += ". On `retry` it replaces the stored names; `--with \"\"` clears them";
    value_option(sub, "--with", "NAMES", with_help)
        ->check(utf8_text())
        ->check(participants());
}

// `start` and `toggle` take the same options and differ only in two help texts. There are no
// stored names to replace yet, hence the false for `retry`.
void add_start_args(CLI::App& sub, const char* title_help, const char* others_help) {
    value_option(sub, "-t,--title", "TITLE", title_help)->check(utf8_text());
    add_language_args(sub);
    value_option(sub, "--others", "NAME", others_help)->check(utf8_text())->transform(others_label());
    add_speaker_args(sub, false);
}

// The line feeds matter to the help page: the default is inserted at the end of the first line,
// and lines starting with "- " are wrapped with a hanging indent.
std::string format_help() {
    std::string help = "Output format\nPossible values:";
    for (const FormatName& f : kFormats) help += std::string("\n- ") + f.name + ": " + f.help;
    return help;
}

// Filled by position, so the order has to match the fields of LanguageArgs.
rec::LanguageArgs language_args(const CLI::App& sub) {
    return {text_value(sub, "--language"), text_value(sub, "--mic-language"), text_value(sub, "--system-language")};
}

// Sets only what was given. For `retry` this matters, since a given option replaces the stored one
// and an absent one must not look like a value.
rec::SpeakerArgs speaker_args(const CLI::App& sub) {
    rec::SpeakerArgs args;
    if (const CLI::Option* opt = sub.get_option_no_throw("--shared-mic"); opt && opt->count() > 0) {
        // The last one given decides: `--shared-mic --shared-mic=false` ends as false. CLI11
        // records the bare flag as "true".
        args.shared_mic = opt->results().back() == "true";
    }
    // speaker_count has already accepted the text, so the optional holds a number, and one of at
    // most 20 fits into 32 bits.
    if (auto n = text_value(sub, "--num-speakers")) args.num_speakers = static_cast<std::uint32_t>(*plain_decimal_u64(*n));
    // Checked while parsing, so this reads.
    if (auto with = text_value(sub, "--with")) args.with = recording::parse_participants(*with).value();
    return args;
}

}  // namespace

// Each subcommand added here needs a branch in decode_recording; without one it parses and is then
// refused as not recognized.
CLI::App& recording_command(CLI::App& recording) {
    add_start_args(subcommand(recording, "start", "Start a recording (mic + system audio)"),
                   "Recording title, used in the transcript and the folder name",
                   "Name of the system audio track in the transcript (default: Others)");
    subcommand(recording, "stop", "Stop the recording and queue it for transcription");
    add_start_args(
        subcommand(recording, "toggle", "Start a recording, or stop the one in progress (bind this to a hotkey)"),
        "Recording title when this starts a recording",
        "Name of the system audio track when this starts a recording (default: Others)");
    subcommand(recording, "cancel", "Stop the recording and delete it");
    subcommand(recording, "status",
               "Show whether a recording is in progress or processing, and which recordings wait for the network");

    CLI::App& list = subcommand(recording, "list", "List recordings, newest first");
    flag(list, "--json", "Print a JSON array instead of a table");

    CLI::App& show = subcommand(recording, "show", "Print a recording's transcript");
    add_id(show);
    // default_str only sets the text shown in help and stores no value, so decode_recording falls
    // back to "md" on its own; the two have to stay the same.
    value_option(show, "-f,--format", "FORMAT", format_help())->check(format_name())->default_str("md");

    add_id(subcommand(recording, "path", "Print a recording's folder"));
    add_id(subcommand(recording, "copy", "Copy a recording's transcript to the clipboard"));

    CLI::App& retry = subcommand(recording, "retry",
                                 "Transcribe a recording again (e.g. after a failure, or in another language: a "
                                 "language or speaker option given here replaces the stored one)");
    add_id(retry);
    add_language_args(retry);
    // The true only adds the sentence about replacing and clearing stored names to the help of
    // --with.
    add_speaker_args(retry, true);

    CLI::App& name = subcommand(recording, "name",
                                "Name a speaker of a transcribed recording. The transcript is rewritten at once "
                                "(nothing is transcribed again), and `retry` keeps the name");
    add_id(name);
    positional(name, "speaker", "SPEAKER", "The speaker: its id (S2), \"Speaker 2\", or the name it has now")
        ->required()
        ->check(utf8_text());
    // Takes one or more words, so a name of several words works unquoted: `recording name last S2
    // Team Lead` gives "Team" and "Lead". It has to stay the last positional, since it takes the
    // words that follow. An explicit "" counts as the one word required.
    positional(name, "name", "NAME", "The new name, quoted or not; \"\" clears the name you gave")
        ->required()
        ->expected(1, CLI::detail::expected_max_vector_size)
        ->allow_extra_args()
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->check(utf8_text());

    add_id(subcommand(recording, "summarize",
                      "Summarize a transcribed recording with the [llm] now, whatever [recording] summary says, and "
                      "title it when you gave it no title. Nothing is transcribed again"));

    CLI::App& del = subcommand(recording, "delete",
                               "Delete a recording for good: its audio, transcript and summary. Asks first on a "
                               "terminal");
    // Has its own help text because the shared one offers `last`.
    add_id(del, "Recording id, or a unique id prefix (never `last`)");
    flag(del, "-y,--yes", "Delete without asking; needed when not on a terminal");
    return recording;
}

std::expected<cmd::Recording, std::string> decode_recording(const CLI::App& recording) {
    // Called without a filter, CLI11 returns the subcommands that were parsed, not all that were
    // declared.
    const auto subs = recording.get_subcommands();
    if (subs.empty()) return std::unexpected("a subcommand is required but one was not provided");
    const CLI::App& sub = *subs.front();
    const std::string& name = sub.get_name();
    // Read before the subcommand is known; those that take no id leave it empty and do not use it.
    const std::string id = text_value(sub, "id").value_or("");

    if (name == "start") {
        return cmd::Recording{rec::Start{text_value(sub, "--title"), language_args(sub), text_value(sub, "--others"),
                                         speaker_args(sub)}};
    }
    if (name == "stop") return cmd::Recording{rec::Stop{}};
    if (name == "toggle") {
        return cmd::Recording{rec::Toggle{text_value(sub, "--title"), language_args(sub),
                                          text_value(sub, "--others"), speaker_args(sub)}};
    }
    if (name == "cancel") return cmd::Recording{rec::Cancel{}};
    if (name == "status") return cmd::Recording{rec::Status{}};
    if (name == "list") return cmd::Recording{rec::List{flag_value(sub, "--json")}};
    if (name == "show") {
        rec::Show show{id};
        const std::string format = text_value(sub, "--format").value_or("md");
        // format_name let only names from this table through, so one row matches.
        for (const FormatName& f : kFormats) {
            if (format == f.name) show.format = f.format;
        }
        return cmd::Recording{show};
    }
    if (name == "path") return cmd::Recording{rec::Path{id}};
    if (name == "copy") return cmd::Recording{rec::Copy{id}};
    if (name == "retry") return cmd::Recording{rec::Retry{id, language_args(sub), speaker_args(sub)}};
    if (name == "name") {
        // The words are passed on separately, not joined here.
        const CLI::Option* words = sub.get_option_no_throw("name");
        return cmd::Recording{
            rec::Name{id, text_value(sub, "speaker").value_or(""), words ? words->results() : std::vector<std::string>{}}};
    }
    if (name == "summarize") return cmd::Recording{rec::Summarize{id}};
    if (name == "delete") return cmd::Recording{rec::Delete{id, flag_value(sub, "--yes")}};
    // Reached only by a subcommand that was declared but has no branch above.
    return std::unexpected("the subcommand '" + name + "' wasn't recognized");
}

}  // namespace parlox::cli
