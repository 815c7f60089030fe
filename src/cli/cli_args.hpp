#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace parlox::cli {

// The records of the subcommands that carry fields; a language is already
// normalised, a flag is true when its option was given.
namespace cmd {

struct Setup {
    bool operator==(const Setup&) const = default;
};
struct Config {
    bool operator==(const Config&) const = default;
};
struct Toggle {
    std::optional<std::string> language;
    bool operator==(const Toggle&) const = default;
};
struct Cancel {
    bool operator==(const Cancel&) const = default;
};
struct Status {
    bool operator==(const Status&) const = default;
};
struct Profile {
    std::optional<std::string> target;
    bool operator==(const Profile&) const = default;
};
struct Log {
    std::uint64_t limit = 20;
    bool clear = false;
    bool operator==(const Log&) const = default;
};
struct TranscribeRecovery {
    std::optional<std::string> file;
    std::optional<std::string> language;
    bool operator==(const TranscribeRecovery&) const = default;
};
struct Command {
    bool operator==(const Command&) const = default;
};
struct LlmCommand {
    std::string name;
    bool operator==(const LlmCommand&) const = default;
};
struct LlmCommandSet {
    std::string name;
    bool operator==(const LlmCommandSet&) const = default;
};
struct Speak {
    std::optional<std::string> text;
    bool operator==(const Speak&) const = default;
};
struct Agent {
    std::optional<std::string> name;
    std::optional<std::string> text;
    bool new_session = false;  // --new
    bool reset = false;
    bool stop = false;
    bool operator==(const Agent&) const = default;
};
struct AgentHook {
    std::optional<std::string> socket;  // a file-system path, kept as given
    bool operator==(const AgentHook&) const = default;
};
struct Restart {
    bool operator==(const Restart&) const = default;
};
// The nested subcommands of `recording`. Languages are normalised, the others
// label and the participants already checked.
namespace rec {

// The transcription languages of a recording.
struct LanguageArgs {
    std::optional<std::string> language;
    std::optional<std::string> mic_language;
    std::optional<std::string> system_language;
    bool operator==(const LanguageArgs&) const = default;
};
// How its voices are told apart.
struct SpeakerArgs {
    std::optional<bool> shared_mic;
    std::optional<std::uint32_t> num_speakers;
    std::optional<std::vector<std::string>> with;  // given empty: clear the stored names
    bool operator==(const SpeakerArgs&) const = default;
};

struct Start {
    std::optional<std::string> title;
    LanguageArgs languages;
    std::optional<std::string> others;
    SpeakerArgs speakers;
    bool operator==(const Start&) const = default;
};
struct Stop {
    bool operator==(const Stop&) const = default;
};
struct Toggle {
    std::optional<std::string> title;
    LanguageArgs languages;
    std::optional<std::string> others;
    SpeakerArgs speakers;
    bool operator==(const Toggle&) const = default;
};
struct Cancel {
    bool operator==(const Cancel&) const = default;
};
struct Status {
    bool operator==(const Status&) const = default;
};
struct List {
    bool json = false;
    bool operator==(const List&) const = default;
};
enum class TranscriptFormat : std::uint8_t { Md, Json, Txt };
struct Show {
    std::string id;  // as typed: an id, a prefix or "last"
    TranscriptFormat format = TranscriptFormat::Md;
    bool operator==(const Show&) const = default;
};
struct Path {
    std::string id;
    bool operator==(const Path&) const = default;
};
struct Copy {
    std::string id;
    bool operator==(const Copy&) const = default;
};
struct Retry {
    std::string id;
    LanguageArgs languages;
    SpeakerArgs speakers;
    bool operator==(const Retry&) const = default;
};
struct Name {
    std::string id;
    std::string speaker;
    std::vector<std::string> name;  // the words as given
    bool operator==(const Name&) const = default;
};
struct Summarize {
    std::string id;
    bool operator==(const Summarize&) const = default;
};
struct Delete {
    std::string id;
    bool yes = false;
    bool operator==(const Delete&) const = default;
};

}  // namespace rec

// In the order of the help listing.
using RecordingSubcommand = std::variant<rec::Start, rec::Stop, rec::Toggle, rec::Cancel, rec::Status, rec::List,
                                         rec::Show, rec::Path, rec::Copy, rec::Retry, rec::Name, rec::Summarize,
                                         rec::Delete>;

struct Recording {
    RecordingSubcommand subcommand;
    bool operator==(const Recording&) const = default;
};
struct Mcp {
    bool operator==(const Mcp&) const = default;
};

}  // namespace cmd

// In the order of the help listing.
using CliSubcommand =
    std::variant<cmd::Setup, cmd::Config, cmd::Toggle, cmd::Cancel, cmd::Status, cmd::Profile, cmd::Log,
                 cmd::TranscribeRecovery, cmd::Command, cmd::LlmCommand, cmd::LlmCommandSet, cmd::Speak, cmd::Agent,
                 cmd::AgentHook, cmd::Restart, cmd::Recording, cmd::Mcp>;

struct Cli {
    CliSubcommand command;
    bool operator==(const Cli&) const = default;
};

}  // namespace parlox::cli
