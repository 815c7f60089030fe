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
// The nested `recording` command: its name and, until its own arguments are
// declared, the words that followed it.
struct Recording {
    std::string subcommand;
    std::vector<std::string> args;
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
