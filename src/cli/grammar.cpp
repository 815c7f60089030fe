/*
 * Turns the argument vector into a ParseOutcome: either a decoded Cli, or text for standard output
 * or standard error with an exit status. A single bare word is looked up in a fixed table first;
 * other input builds a CLI11 tree, is parsed by it, and is then read back by decode_matches. The
 * tree binds no variables, so its option results stay as strings inside the CLI11 objects, and
 * build_tree and decode_matches are tied together by the subcommand names and option ids they both
 * spell out. When CLI11 throws, the chain of subcommands it had reached decides whose help or
 * usage is shown. Nothing here prints or ends the process; the caller does that from the outcome.
 */
#include "cli/grammar.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <filesystem>

#include <sys/ioctl.h>
#include <unistd.h>

#include "cli/grammar_parts.hpp"
#include "cli/help_text.hpp"
#include "cli/recording_grammar.hpp"
#include "config/validate_recording.hpp"
#include "parlox/version.hpp"
#include "util/utf8.hpp"

namespace parlox::cli {

// Text values must be UTF-8; paths may be any bytes.
CLI::Validator utf8_text() {
    // CLI11 reads an empty result as acceptance and other text as the error message. The value is
    // left as it was typed.
    return CLI::Validator(
        [](std::string& value) -> std::string {
            return utf8::is_valid(value) ? std::string() : "invalid UTF-8 in " + value;
        },
        "", "utf8");
}

// Checks the value and also rewrites it to the form parse_language_code returns. It therefore has
// to be attached with transform(): CLI11 runs a validator given to check() on a copy, and the
// rewritten code would be lost.
CLI::Validator language_code() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            // The encoding is tested before the parser sees the bytes, and the message leaves the
            // bad value out.
            if (!utf8::is_valid(value)) return "invalid UTF-8 in the value";
            auto code = config::parse_language_code(value);
            if (!code) return code.error();
            value = *code;
            return {};
        },
        "", "language");
}

// A count written in plain decimal digits, with at most one leading "+"; the
// parser's own integer reading would also take hexadecimal, octal or binary.
std::optional<std::uint64_t> plain_decimal_u64(std::string_view text) {
    // One sign is dropped, so "+20" reads as 20. In "++20" the second sign is left over and fails
    // the digit test, and a lone "+" becomes empty and is refused next.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    // Refuses "-5", "0x10" and "20 " alike. Leading zeros pass and stay decimal: "010" is ten.
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t value = 0;
    // With the characters already known to be digits, what can still fail here is the range:
    // 18446744073709551615 is accepted, and one more gives an out-of-range error and no value.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Tests the text without storing a number: "+20" stays "+20" in the option, and decode_matches
// runs plain_decimal_u64 on it again to get 20.
CLI::Validator decimal_count() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            if (plain_decimal_u64(value)) return {};
            return "invalid value '" + value + "': expected a whole number such as 20";
        },
        "", "count");
}

// No variable is bound to the option, so its value stays in the CLI11 object until text_value
// reads it by id. The returned pointer belongs to `app` and serves for chaining check(),
// transform() and the like.
CLI::Option* value_option(CLI::App& app, const std::string& names, const std::string& value_name,
                          const std::string& help) {
    CLI::Option* opt = app.add_option(names, help);
    opt->option_text(value_name);
    return opt;
}

CLI::Option* flag(CLI::App& app, const std::string& names, const std::string& help) {
    return app.add_flag(names, help);
}

// CLI11 makes an option positional when its id has no leading dash. It may be left out unless the
// caller adds required().
CLI::Option* positional(CLI::App& app, const std::string& id, const std::string& value_name, const std::string& help) {
    CLI::Option* opt = app.add_option(id, help);
    opt->option_text(value_name);
    return opt;
}

// Gives none both when the option was not typed and when `sub` has no option of that id. A
// misspelled id therefore shows up as a value that is silently absent, not as an error. The text
// returned has been through the validators, so a language code is already in its rewritten form.
std::optional<std::string> text_value(const CLI::App& sub, const std::string& id) {
    const CLI::Option* opt = sub.get_option_no_throw(id);
    if (!opt || opt->count() == 0) return std::nullopt;
    return opt->results().front();
}

bool flag_value(const CLI::App& sub, const std::string& id) {
    const CLI::Option* opt = sub.get_option_no_throw(id);
    return opt && opt->count() > 0;
}

namespace {

constexpr const char* kHelpAbout = "Print this message or the help of the given subcommand(s)";

// Takes a free list of words without checking them; help_subcommand resolves them afterwards. The
// words are optional, so a plain `help` is valid and means the help of `parent`. TakeAll keeps the
// whole list in results(), in typed order.
void add_help_subcommand(CLI::App& parent) {
    CLI::App* help = parent.add_subcommand("help", kHelpAbout);
    help->add_option("command", "Print help for the subcommand(s)")
        ->option_text("COMMAND")
        ->expected(1, CLI::detail::expected_max_vector_size)
        ->allow_extra_args()
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

// `nested`: with the subcommands of `recording`, which only a command line
// that names it needs (every command builds the grammar before it runs).
void build_tree(CLI::App& app, bool nested) {
    app.description(std::string(kAbout) + "\n\n" + kFirstSteps);
    // Has to come before the first add_subcommand: CLI11 copies the parent's help flag, with its
    // description, into a subcommand at the moment it is created.
    app.set_help_flag("-h,--help", "Print help");
    app.set_version_flag("-V,--version", long_version(), "Print version");
    // Exactly one subcommand. Once it is chosen, a later word that is also a subcommand name is
    // left to the chosen one as an argument, which lets `help status` work. The error handling in
    // evaluate_with_grammar reads this minimum back to recognise a missing subcommand.
    app.require_subcommand(1);

    app.add_subcommand("setup", "Interactive onboarding: backend, key, language, microphone, service");
    app.add_subcommand("config", "Edit any part of ~/.config/parlox/config.toml; restarts the daemon on save");

    CLI::App* toggle = app.add_subcommand("toggle", "Toggle dictation on/off (start, or stop and transcribe)");
    value_option(*toggle, "-l,--language", "LANGUAGE",
                 "Override the transcription language for this session: an ISO 639-1 code (e.g. `en`, `pl`), "
                 "optionally with a region (`en-US`), or `auto`")
        ->transform(language_code());

    app.add_subcommand("cancel", "Cancel the current dictation and discard its audio");
    app.add_subcommand("status",
                       "Query the dictation state (idle, recording, transcribing), and the config profile when one is "
                       "active; for a recording see `parlox recording status`");

    CLI::App* profile = app.add_subcommand(
        "profile",
        "List the config profiles (the default), or switch to one: next, base, or a profile's name "
        "(profiles/<name>.toml beside config.toml). A switch restarts the daemon on it, and is refused while it is "
        "busy");
    positional(*profile, "target", "list|next|base|NAME", "list, next, base, or a profile's name")->check(utf8_text());

    CLI::App* log = app.add_subcommand("log", "Show recent transcription history");
    // default_str is text for the help and adds no result. When the option is not typed,
    // text_value gives none and the limit is whatever cmd::Log starts with, so the two defaults
    // have to be kept equal by hand.
    value_option(*log, "-n,--limit", "LIMIT", "Number of entries to show (default: 20)")
        ->check(decimal_count())
        ->default_str("20");
    flag(*log, "--clear", "Clear all history");

    CLI::App* recovery = app.add_subcommand(
        "transcribe-recovery",
        "Transcribe audio a failed dictation saved in ~/.cache/parlox/recovery/ (the newest by default): the text "
        "goes to stdout, the clipboard and the history, and the file is removed");
    positional(*recovery, "file", "last|FILE",
               "`last` (the default, the newest), a file name in ~/.cache/parlox/recovery/, or a path to a file there")
        ->check(utf8_text());
    value_option(*recovery, "-l,--language", "LANGUAGE",
                 "Override the transcription language: an ISO 639-1 code (e.g. `en`, `pl`), optionally with a "
                 "region (`en-US`), or `auto`")
        ->transform(language_code());

    app.add_subcommand("command", "Command mode: select text, speak an instruction, LLM rewrites it in place");

    CLI::App* llm = app.add_subcommand(
        "llm-command",
        "Toggle a named custom LLM command (see [[llm_commands]] in config.toml): dictate, the LLM applies the "
        "configured instruction, result is typed at the cursor. Press again to stop recording, same as `toggle`");
    positional(*llm, "name", "NAME", "Name of the [[llm_commands]] entry to run")->required()->check(utf8_text());

    CLI::App* llm_set = app.add_subcommand(
        "llm-command-set",
        "Reprogram a named LLM command from the current selection: highlight the new instruction text, then run "
        "this \u2014 it's saved to config and applied live. Pairs with an entry's `set_hotkey`");
    positional(*llm_set, "name", "NAME", "Name of the [[llm_commands]] entry to reprogram")
        ->required()
        ->check(utf8_text());

    CLI::App* speak = app.add_subcommand("speak", "Read the selected text aloud via TTS (press again to stop playback)");
    // get_name() still gives "speak" when the user typed `read`, so decode_matches needs no branch
    // for the alias.
    speak->alias("read");
    value_option(*speak, "--text", "TEXT",
                 "Speak this text instead of the selection (`-` reads it from stdin). Stops a read-aloud in progress "
                 "first")
        ->check(utf8_text());

    CLI::App* agent = app.add_subcommand(
        "agent",
        "Talk to a coding agent (see [[agents]] in config.toml). With no name, list the agents. With a name, record "
        "a voice instruction for it (same as its hotkey; press again to stop), or send --text. The reply is spoken "
        "when the turn ends, and the next turn continues the session");
    positional(*agent, "name", "NAME", "The [[agents]] entry")->check(utf8_text());
    CLI::Option* text = value_option(*agent, "--text", "TEXT",
                                     "Send this instruction instead of recording one (`-` reads it from stdin)");
    text->check(utf8_text());
    CLI::Option* fresh = flag(*agent, 
        "--new",
        "Start a fresh session: record a voice instruction for it (press again, or the agent's hotkey, to stop and "
        "send), or send --text");
    CLI::Option* reset = flag(*agent, "--reset", "Forget the session and send nothing; the next turn starts a new one");
    CLI::Option* stop = flag(*agent, "--stop", "Stop the running turn (or the session's own work) and keep the session");
    // CLI11 records an exclusion on both options, so each pair is stated once. `--text` and
    // `--new` are not excluded from each other: together they send an instruction to a fresh
    // session.
    reset->excludes(text)->excludes(fresh)->excludes(stop);
    stop->excludes(text)->excludes(fresh);

    CLI::App* hook = app.add_subcommand(
        "agent-hook",
        "Forward a coding-agent hook event to the daemon (run by the hooks parlox installs in the sessions it "
        "starts). Always exits 0, within two seconds");
    hook->group("");  // hidden from the listing
    // No UTF-8 check here, because the value is a path.
    value_option(*hook, "--socket", "PATH", "The daemon socket (default: the usual one)");

    app.add_subcommand("restart", "Restart the parlox daemon (uses the systemd or OpenRC user service when present)");

    CLI::App* recording =
        app.add_subcommand("recording", "Record your mic and the system audio, then turn them into a transcript");
    // Without the nested part, `recording` is still listed in the top-level help but has no
    // subcommands of its own.
    if (nested) {
        recording->require_subcommand(1);
        recording_command(*recording);
        add_help_subcommand(*recording);
    }

    app.add_subcommand("mcp",
                       "Serve your recordings to an AI agent: a read-only MCP server on stdin and stdout (add it to "
                       "an MCP client, e.g. `claude mcp add parlox -- parlox mcp`)");

    add_help_subcommand(app);
}

// The chosen subcommands from the top down, and what the user typed to reach
// the deepest of them.
struct Chain {
    // Starts with the root, so it is not empty and back() can be used without a test.
    std::vector<const CLI::App*> nodes;
    // Built from registered names: `parlox read` gives "parlox speak".
    std::string path;
};

// Follows the subcommands the parser actually selected. For `parlox recording status` the nodes
// are the root, `recording` and `status`, and the path is "parlox recording status". It also works
// after a failed parse, where it ends at the deepest level reached.
Chain selected_chain(const CLI::App& root, const std::string& usage_name) {
    Chain chain{{&root}, usage_name};
    const CLI::App* node = &root;
    while (true) {
        const auto subs = node->get_subcommands();
        if (subs.empty()) break;
        node = subs.front();
        chain.nodes.push_back(node);
        chain.path += " " + node->get_name();
    }
    return chain;
}

// The filter overload of get_subcommands lists the declared children, while the call without a
// filter lists the ones selected by a parse. Hidden subcommands are found too, and check_name
// accepts aliases, so `help read` finds `speak`.
const CLI::App* find_child(const CLI::App& node, const std::string& word) {
    for (const CLI::App* sub : node.get_subcommands([](const CLI::App*) { return true; })) {
        if (sub->check_name(word)) return sub;
    }
    return nullptr;
}

// Exit status 2 with the text on standard error, the outcome shared by usage mistakes.
ParseOutcome usage_error(const std::string& message, const CLI::App& node, const std::string& path,
                         const std::string& tip = {}) {
    return {std::nullopt, 2, {}, render_usage_error(message, node, path, tip)};
}

// `help [COMMAND]...`: the help of the named subcommand, below the node that
// holds this `help`.
ParseOutcome help_subcommand(const CLI::App& help, const CLI::App& holder, std::string path, std::size_t width) {
    const CLI::App* node = &holder;
    const CLI::Option* words = help.get_option_no_throw("command");
    const std::vector<std::string> names = words ? words->results() : std::vector<std::string>{};
    // Descends one level per word. `help recording status` goes from the root to `recording` and
    // then to `status`, with `path` growing alongside. An unknown word is reported against the
    // last level that matched, and with no words the loop is skipped and the holder's own help is
    // shown.
    for (const std::string& word : names) {
        const CLI::App* next = find_child(*node, word);
        if (!next) {
            return usage_error("unrecognized subcommand '" + word + "'", *node, path, mistyped_word_tip(*node, word));
        }
        node = next;
        path += " " + next->get_name();
    }
    return {std::nullopt, 0, render_help(*node, path, width), {}};
}

struct DecodeError {
    std::string message;
};

// Expects a tree that has parsed successfully. A new subcommand needs a branch here as well as its
// entry in build_tree, or it ends in the error at the bottom.
std::expected<Cli, DecodeError> decode_matches(const CLI::App& root) {
    const auto subs = root.get_subcommands();
    if (subs.empty()) return std::unexpected(DecodeError{"a subcommand is required but one was not provided"});
    const CLI::App& sub = *subs.front();
    const std::string& name = sub.get_name();
    // The grammar already marks these arguments as required, so the error comes up only if an id
    // here and the one in build_tree no longer agree.
    auto required = [&](const std::string& id) -> std::expected<std::string, DecodeError> {
        auto value = text_value(sub, id);
        if (!value) return std::unexpected(DecodeError{"the following required argument was not provided: " + id});
        return *value;
    };

    if (name == "setup") return Cli{cmd::Setup{}};
    if (name == "config") return Cli{cmd::Config{}};
    if (name == "toggle") return Cli{cmd::Toggle{text_value(sub, "--language")}};
    if (name == "cancel") return Cli{cmd::Cancel{}};
    if (name == "status") return Cli{cmd::Status{}};
    if (name == "profile") return Cli{cmd::Profile{text_value(sub, "target")}};
    if (name == "log") {
        cmd::Log log;
        if (auto limit = text_value(sub, "--limit")) {
            // Repeats the conversion that decimal_count tested during the parse, this time keeping
            // the number.
            const auto n = plain_decimal_u64(*limit);
            if (!n) return std::unexpected(DecodeError{"invalid value '" + *limit + "' for '--limit <LIMIT>'"});
            log.limit = *n;
        }
        log.clear = flag_value(sub, "--clear");
        return Cli{log};
    }
    if (name == "transcribe-recovery") {
        return Cli{cmd::TranscribeRecovery{text_value(sub, "file"), text_value(sub, "--language")}};
    }
    if (name == "command") return Cli{cmd::Command{}};
    if (name == "llm-command" || name == "llm-command-set") {
        auto value = required("name");
        if (!value) return std::unexpected(value.error());
        if (name == "llm-command") return Cli{cmd::LlmCommand{*value}};
        return Cli{cmd::LlmCommandSet{*value}};
    }
    if (name == "speak") return Cli{cmd::Speak{text_value(sub, "--text")}};
    if (name == "agent") {
        cmd::Agent agent;
        agent.name = text_value(sub, "name");
        agent.text = text_value(sub, "--text");
        agent.new_session = flag_value(sub, "--new");
        agent.reset = flag_value(sub, "--reset");
        agent.stop = flag_value(sub, "--stop");
        return Cli{agent};
    }
    if (name == "agent-hook") return Cli{cmd::AgentHook{text_value(sub, "--socket")}};
    if (name == "restart") return Cli{cmd::Restart{}};
    if (name == "recording") {
        auto nested = decode_recording(sub);
        if (!nested) return std::unexpected(DecodeError{nested.error()});
        return Cli{*nested};
    }
    if (name == "mcp") return Cli{cmd::Mcp{}};
    return std::unexpected(DecodeError{"the subcommand '" + name + "' wasn't recognized"});
}

}  // namespace

// The leading newline puts the banner on the line below the program name that
// evaluate_with_grammar writes before it. There is no final newline; that caller adds it.
std::string long_version() {
    // Five lines of banner, the tagline and the version number.
    return std::string("\n") +
           "   _ __   __ _ _ __| | _____  __\n"
           "  | '_ \\ / _` | '__| |/ _ \\ \\/ /\n"
           "  | |_) | (_| | |  | | (_) >  < \n"
           "  | .__/ \\__,_|_|  |_|\\___/_/\\_\\\n"
           "  |_|   \n"
           "\n"
           "  speak. type. done.\n"
           "\n" +
           kVersion;
}

namespace {
// The tree owns its subcommands and options, so the node pointers kept in a Chain are valid only
// while this object lives.
std::unique_ptr<CLI::App> command_tree(const std::string& usage_name, bool nested) {
    auto app = std::make_unique<CLI::App>(kAbout, usage_name);
    build_tree(*app, nested);
    return app;
}
}  // namespace

// The full tree, with the subcommands of `recording` included whatever is on the command line.
std::unique_ptr<CLI::App> cli_command(const std::string& usage_name) { return command_tree(usage_name, true); }

namespace {

// The commands that take nothing after their name, as hotkeys and scripts run
// them (`parlox status`, `parlox toggle`), understood without the grammar:
// building its tree of every subcommand and option was over half of the work
// of a whole `parlox status`. Each gives what the grammar gives for the word
// alone (tests/cli checks every one against it); anything else is parsed.
std::optional<Cli> bare_command(const std::vector<std::string>& argv) {
    // The program name and one word. `parlox toggle -l en` has four entries and goes to the
    // grammar, as does a single word the table lacks, such as `read` or `--help`.
    if (argv.size() != 2) return std::nullopt;
    const std::string_view word = argv[1];
    for (const auto& [name, cli] : bare_commands()) {
        if (word == name) return cli;
    }
    return std::nullopt;
}

}  // namespace

namespace {

// Filled one entry at a time at run time: written as one braced table of Cli
// values, its initialiser kept GCC a minute and 3.5 GB trying to evaluate it
// while compiling.
std::vector<std::pair<std::string_view, Cli>> bare_command_table() {
    // Commands that cannot stand alone, such as `llm-command` with its required name, must stay
    // out, since a hit here skips the grammar's checks. The views point at string literals and so
    // outlive the table.
    std::vector<std::pair<std::string_view, Cli>> table;
    table.reserve(12);
    table.emplace_back("setup", Cli{cmd::Setup{}});
    table.emplace_back("config", Cli{cmd::Config{}});
    table.emplace_back("toggle", Cli{cmd::Toggle{}});
    table.emplace_back("cancel", Cli{cmd::Cancel{}});
    table.emplace_back("status", Cli{cmd::Status{}});
    table.emplace_back("profile", Cli{cmd::Profile{}});
    table.emplace_back("log", Cli{cmd::Log{}});
    table.emplace_back("command", Cli{cmd::Command{}});
    table.emplace_back("speak", Cli{cmd::Speak{}});
    table.emplace_back("agent", Cli{cmd::Agent{}});
    table.emplace_back("restart", Cli{cmd::Restart{}});
    table.emplace_back("mcp", Cli{cmd::Mcp{}});
    return table;
}

}  // namespace

const std::vector<std::pair<std::string_view, Cli>>& bare_commands() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. Callers share it, which is why bare_command hands out a copy.
    static const std::vector<std::pair<std::string_view, Cli>> table = bare_command_table();
    return table;
}

ParseOutcome evaluate_cli_args(const std::vector<std::string>& argv, HelpWidths widths) {
    // A hit needs neither the widths nor the usage name, because it produces no text.
    if (auto cli = bare_command(argv)) return {std::move(*cli), 0, {}, {}};
    return evaluate_with_grammar(argv, widths);
}

ParseOutcome evaluate_with_grammar(const std::vector<std::string>& argv, HelpWidths widths) {
    std::string usage_name = kProgramName;
    if (!argv.empty() && !argv.front().empty()) {
        // "/usr/bin/parlox" gives "parlox". A path ending in a slash has an empty file name, and
        // the fixed program name is used instead.
        usage_name = std::filesystem::path(argv.front()).filename().string();
        if (usage_name.empty()) usage_name = kProgramName;
    }
    // An empty argv has no first element to skip, and begin() + 1 would step past its end.
    const std::vector<std::string> args(argv.empty() ? argv.end() : argv.begin() + 1, argv.end());
    // The word is looked for at every position, since `help recording status` needs the nested
    // tree as well. A chance match, as in `speak --text recording`, merely costs a larger tree.
    const bool nested = std::find(args.begin(), args.end(), "recording") != args.end();
    auto app = command_tree(usage_name, nested);

    // With nothing to do, the help is the most useful answer, as an error.
    if (args.empty()) return {std::nullopt, 2, {}, render_help(*app, usage_name, widths.err)};
    // Treated like a command line with no arguments: the help goes to standard error with status
    // 2. `nested` is true here, so the tree being shown has the subcommands of `recording`.
    if (args.size() == 1 && args.front() == "recording") {
        const CLI::App* recording = find_child(*app, "recording");
        return {std::nullopt, 2, {}, render_help(*recording, usage_name + " recording", widths.err)};
    }

    // CLI11's vector overload of parse() takes its arguments from the back, so they have to be
    // handed over last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app->parse(std::move(reversed));
    } catch (const CLI::CallForVersion&) {
        // The text carried by the exception is ignored and put together again here, with the fixed
        // program name in place of the one typed.
        return {std::nullopt, 0, std::string(kProgramName) + " " + long_version() + "\n", {}};
    } catch (const CLI::CallForHelp&) {
        // The help of the level whose -h/--help was given, the outermost first.
        const Chain chain = selected_chain(*app, usage_name);
        std::string path = usage_name;
        // `path` is rebuilt level by level because the flag may belong to a level above the
        // deepest one, and the usage must then stop at that level.
        for (std::size_t i = 0; i < chain.nodes.size(); ++i) {
            if (i > 0) path += " " + chain.nodes[i]->get_name();
            const CLI::Option* flag = chain.nodes[i]->get_help_ptr();
            if (flag && flag->count() > 0) return {std::nullopt, 0, render_help(*chain.nodes[i], path, widths.out), {}};
        }
        // Reached when no level in the chain counts its flag as given: the deepest level answers.
        return {std::nullopt, 0, render_help(*chain.nodes.back(), chain.path, widths.out), {}};
    } catch (const CLI::ParseError& e) {
        const Chain chain = selected_chain(*app, usage_name);
        const CLI::App& node = *chain.nodes.back();
        // A word the deepest level does not take: name the first one (the
        // parser's own message lists them all, last first), with the
        // subcommand or option most likely meant.
        std::vector<std::string> extra;
        // Leftover words may sit on an outer level, so the search goes from the deepest level
        // outwards and keeps the first list that is not empty.
        for (auto at = chain.nodes.rbegin(); at != chain.nodes.rend() && extra.empty(); ++at) extra = (*at)->remaining();
        // For `parlox togle` CLI11 may complain about the missing subcommand before it gets to the
        // extra word. This test catches that case, so the user is told about 'togle' and not
        // merely that a subcommand is required.
        const bool wants_subcommand = node.get_require_subcommand_min() > 0 && node.get_subcommands().empty();
        if (!extra.empty() && (wants_subcommand || dynamic_cast<const CLI::ExtrasError*>(&e))) {
            const std::string& word = extra.front();
            const std::string tip = mistyped_word_tip(node, word);
            // A word such as `--foo` is reported as an unexpected argument, even where a
            // subcommand was due. A lone "-" counts as a subcommand word.
            if (wants_subcommand && !(word.size() > 1 && word.front() == '-')) {
                return usage_error("unrecognized subcommand '" + word + "'", node, chain.path, tip);
            }
            return usage_error("unexpected argument '" + word + "' found", node, chain.path, tip);
        }
        // Other parse errors, such as a refused value or two options that exclude each other, keep
        // CLI11's own message.
        return usage_error(e.what(), node, chain.path);
    }

    const Chain chain = selected_chain(*app, usage_name);
    // `help` is handled before decoding, as decode_matches has no branch for it. The size test
    // guarantees a holder at index size - 2.
    if (chain.nodes.back()->get_name() == "help" && chain.nodes.size() >= 2) {
        // Cuts the last five characters: "parlox recording help" becomes "parlox recording", the
        // path of the level whose children the words name.
        std::string holder_path = chain.path.substr(0, chain.path.size() - std::string(" help").size());
        return help_subcommand(*chain.nodes.back(), *chain.nodes[chain.nodes.size() - 2], holder_path, widths.out);
    }

    auto cli = decode_matches(*app);
    if (!cli) {
        // The usage is rendered from a new tree that holds no parse results, at the top level.
        auto fresh = command_tree(usage_name, nested);
        return usage_error(cli.error().message, *fresh, usage_name);
    }
    return {std::move(*cli), 0, {}, {}};
}

namespace {

// A terminal's columns; 80 for anything else, and never fewer than 40.
std::size_t help_columns_of(int fd) {
    constexpr std::size_t kNotATerminal = 80;
    if (!isatty(fd)) return kNotATerminal;
    winsize size{};
    // A terminal may report zero columns when its size is unknown; that counts as no answer and
    // gives 80.
    if (ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return kNotATerminal;
    // A width of 20 becomes 40, and 120 stays. The type is spelled out because ws_col and the
    // literal differ in type and std::max could not deduce one.
    return std::max<std::size_t>(size.ws_col, 40);
}

}  // namespace

ParseOutcome parse_cli(int argc, char** argv) {
    // The two streams are measured separately, since one may be redirected: in `parlox help |
    // less` standard output gets 80 columns while standard error still has the terminal's width.
    return evaluate_cli_args(std::vector<std::string>(argv, argv + argc),
                             HelpWidths{help_columns_of(STDOUT_FILENO), help_columns_of(STDERR_FILENO)});
}

}  // namespace parlox::cli
