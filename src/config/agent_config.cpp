/*
 * Turns the raw [[agents]] entries into agents ready to use, with warnings for what is skipped or
 * replaced. validate_agents takes the entries in order: name, harness, permissions and dir decide
 * whether an entry is kept, while a bad hotkey or feedback value only warns. The other functions
 * translate between enumerators and their spelling in the configuration, and resolve "~" and
 * relative folders. Nothing is thrown for a bad entry; the result carries agents and warnings side
 * by side.
 */
#include "config/agent_config.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <system_error>

#include "config/hotkey.hpp"
#include "util/utf8.hpp"

namespace parlox::config {
namespace {

// The position is the enumerator's value, used for both reading and printing. Reordering a table
// without its enumeration would silently turn one choice into another. The names must be
// lowercase, because parse_wire lowers only the input.
constexpr std::array<std::string_view, 4> kHarnessNames = {"claude", "opencode", "codex", "copilot"};
constexpr std::array<std::string_view, 3> kPermissionsNames = {"auto", "bypass", "ask"};
constexpr std::array<std::string_view, 3> kFeedbackNames = {"summary", "brief", "conversational"};

// Changes only A to Z, whatever the locale; the bytes of non-ASCII characters pass through
// unchanged.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Trims and lowers the text, then casts the index of the match: " Bypass " becomes "bypass", index
// 1 of the permissions. Empty or unknown text gives nullopt.
template <typename Enum, std::size_t N>
std::optional<Enum> parse_wire(std::string_view text, const std::array<std::string_view, N>& names) {
    const std::string wanted = ascii_lower(utf8::trim(text));
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == wanted) return static_cast<Enum>(i);
    }
    return std::nullopt;
}

template <std::size_t N>
std::string joined(const std::array<std::string_view, N>& names) {
    std::string out;
    for (std::string_view name : names) {
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

// An empty name passes, so the caller tests for that first. Uppercase is refused, not lowered:
// "Build" is invalid.
bool valid_name(std::string_view name) {
    for (const char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
    }
    return true;
}

// Makes a blank setting the same as an absent one, so later code needs only one test.
std::optional<std::string> trimmed_set(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    const std::string_view t = utf8::trim(*value);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

bool names_directory(const std::filesystem::path& path) {
    // stat follows links, so a link to a folder counts. A path that cannot be looked up, for
    // whatever reason, gives false.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::filesystem::path> working_folder() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    // The current folder can be gone, for example deleted while the program runs. Relative dirs
    // then stay relative.
    if (ec) return std::nullopt;
    return cwd;
}

// Home is looked up only when a path starts with "~", and then once.
class LazyHome {
public:
    // Keeps a reference, so the lookup must outlive this object.
    explicit LazyHome(const EnvLookup& env) : env_(env) {}
    const std::optional<std::filesystem::path>& get() {
        if (!done_) {
            home_ = home_folder(env_);
            done_ = true;
        }
        return home_;
    }

private:
    const EnvLookup& env_;
    // Separate from home_ so that a failed lookup is remembered too and not tried again.
    bool done_ = false;
    std::optional<std::filesystem::path> home_;
};

// Must accept the same two forms as expand_home, "~" and "~/...". A form such as "~user/x" is an
// ordinary path to both.
bool wants_home(std::string_view text) {
    const std::string_view t = utf8::trim(text);
    return t == "~" || t.starts_with("~/");
}

}  // namespace

// Indexes without a range check: the value must be a real enumerator. The same holds for the two
// functions below.
std::string_view harness_name(Harness harness) { return kHarnessNames[static_cast<std::size_t>(harness)]; }
std::string_view permissions_name(Permissions permissions) {
    return kPermissionsNames[static_cast<std::size_t>(permissions)];
}
std::string_view feedback_name(Feedback feedback) { return kFeedbackNames[static_cast<std::size_t>(feedback)]; }

std::optional<Harness> parse_harness(std::string_view text) { return parse_wire<Harness>(text, kHarnessNames); }
std::optional<Permissions> parse_permissions(std::string_view text) {
    return parse_wire<Permissions>(text, kPermissionsNames);
}
std::optional<Feedback> parse_feedback(std::string_view text) { return parse_wire<Feedback>(text, kFeedbackNames); }

std::optional<std::filesystem::path> home_folder(const EnvLookup& env) {
    if (auto home = env("HOME"); home && !home->empty()) return std::filesystem::path(*home);
    // sysconf gives -1 when it has no fixed limit to report, and 16384 bytes are used then.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    struct passwd entry {};
    struct passwd* found = nullptr;
    // getpwuid_r returns 0 even when the user has no entry, leaving `found` null, so both are
    // tested. pw_dir points into `buffer` and is copied into the path before the buffer goes.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] != '\0') {
        return std::filesystem::path(found->pw_dir);
    }
    return std::nullopt;
}

// With a home of /home/u, "~/src" gives /home/u/src. With no home known the text stays as it is,
// "~" included.
std::filesystem::path expand_home(std::string_view text, const std::optional<std::filesystem::path>& home) {
    const std::string_view t = utf8::trim(text);
    if (home) {
        if (t == "~") return *home;
        if (t.starts_with("~/")) return *home / std::filesystem::path(t.substr(2));
    }
    return std::filesystem::path(t);
}

// Makes the folder absolute where it can and drops empty and "." parts: "./app/" under /w joins to
// /w/./app/ and becomes /w/app. A ".." is kept, because folding it away could name another folder
// when a link is in the path.
std::filesystem::path resolve_agent_dir(std::string_view dir, const std::optional<std::filesystem::path>& working_dir,
                                        const std::optional<std::filesystem::path>& home) {
    std::filesystem::path path = expand_home(dir, home);
    if (!path.native().starts_with('/') && working_dir) path = *working_dir / path;
    std::filesystem::path rebuilt;
    for (const auto& part : path) {
        if (part.empty() || part == ".") continue;
        rebuilt /= part;
    }
    return rebuilt;
}

AgentValidation validate_agents(const std::vector<AgentConfig>& entries, const EnvLookup& env) {
    AgentValidation out;
    // Read once, so that all entries resolve against the same folder.
    const std::optional<std::filesystem::path> cwd = working_folder();
    LazyHome home(env);
    auto home_for = [&](std::string_view text) -> std::optional<std::filesystem::path> {
        return wants_home(text) ? home.get() : std::nullopt;
    };

    std::size_t position = 0;
    for (const AgentConfig& entry : entries) {
        // Counted before any check, so the number in the warning is the entry's place in the file
        // from 1, skipped entries included.
        ++position;
        const std::string name(utf8::trim(entry.name));
        if (name.empty()) {
            out.warnings.push_back("[[agents]] entry " + std::to_string(position) + " has no name, so it is skipped");
            continue;
        }
        if (!valid_name(name)) {
            out.warnings.push_back("[[agents]] name '" + name +
                                   "' is skipped: use lowercase letters, digits, '-' and '_'");
            continue;
        }
        bool duplicate = false;
        // Compares only with agents already accepted. An earlier entry that was skipped, say for
        // its harness, does not keep a later one from using the name.
        for (const ResolvedAgent& agent : out.agents) duplicate = duplicate || agent.name == name;
        if (duplicate) {
            out.warnings.push_back("[[agents]] has a duplicate name '" + name + "': only the first one is used");
            continue;
        }
        const auto harness = parse_harness(entry.harness);
        if (!harness) {
            out.warnings.push_back("[[agents]] '" + name + "' has an unknown harness '" + entry.harness +
                                   "', so it is skipped (this build drives: " + joined(kHarnessNames) + ")");
            continue;
        }
        const auto permissions = parse_permissions(entry.permissions);
        if (!permissions) {
            out.warnings.push_back("[[agents]] '" + name + "' has an unknown permissions value '" +
                                   entry.permissions + "', so it is skipped (use auto, bypass or ask)");
            continue;
        }
        const std::string_view dir_text = utf8::trim(entry.dir);
        // Without this check an empty dir would resolve to the working folder and be accepted as
        // if it had been chosen.
        if (dir_text.empty()) {
            out.warnings.push_back("[[agents]] '" + name +
                                   "' has no dir, so it is skipped: set dir to the project the agent works in");
            continue;
        }
        std::filesystem::path dir = resolve_agent_dir(dir_text, cwd, home_for(dir_text));
        if (!names_directory(dir)) {
            // A path is raw bytes and need not be UTF-8, so it is decoded before it goes into the
            // message.
            out.warnings.push_back("[[agents]] '" + name + "' is skipped: its dir " +
                                   utf8::decode_lossy(dir.native()) + " does not exist");
            continue;
        }

        ResolvedAgent agent;
        agent.name = name;
        agent.dir = std::move(dir);
        agent.hotkey = trimmed_set(entry.hotkey);
        agent.new_session_hotkey = trimmed_set(entry.new_session_hotkey);
        const std::string command_line = "parlox agent " + name;
        // Points into `agent`, so both hotkeys must be set before this and `agent` may be moved
        // only after the loop.
        const std::pair<const char*, const std::optional<std::string>*> hotkeys[] = {
            {"hotkey", &agent.hotkey}, {"new_session_hotkey", &agent.new_session_hotkey}};
        for (const auto& [key, value] : hotkeys) {
            if (!*value) continue;
            // A hotkey that does not parse only warns. Its text stays in the agent, so code that
            // reads these fields can still meet one that is invalid.
            if (auto parsed = parse_hotkey(**value); !parsed) {
                const std::string command =
                    std::string_view(key) == "hotkey" ? command_line : command_line + " --new";
                out.warnings.push_back("[[agents]] '" + name + "' has an invalid " + key + " '" + **value +
                                       "': " + parsed.error().message() + ". The agent still works through `" +
                                       command + "`");
            }
        }

        const auto command = trimmed_set(entry.command);
        // With no command set, the harness name is the command, "codex" for instance. Unlike dir,
        // a relative command is not joined to the working folder.
        agent.command = command ? utf8::decode_lossy(expand_home(*command, home_for(*command)).native())
                                : std::string(harness_name(*harness));
        agent.harness = *harness;
        agent.permissions = *permissions;

        const auto feedback = parse_feedback(entry.feedback);
        if (!feedback) {
            out.warnings.push_back("[[agents]] '" + name + "' has an unknown feedback value '" + entry.feedback +
                                   "', so it uses " + std::string(feedback_name(Feedback::Brief)) + " (use " +
                                   joined(kFeedbackNames) + ")");
        }
        agent.feedback = feedback.value_or(Feedback::Brief);

        const auto own = trimmed_set(entry.reply_instruction);
        // The person's own instruction replaces the default text, but the feedback rules below are
        // still added to it. Summary adds none.
        agent.instruction = own ? *own : std::string(DEFAULT_REPLY_INSTRUCTION);
        if (agent.feedback == Feedback::Brief) agent.instruction += BRIEF_FEEDBACK_RULES;
        if (agent.feedback == Feedback::Conversational) agent.instruction += CONVERSATIONAL_FEEDBACK_RULES;

        agent.args = entry.args;
        out.agents.push_back(std::move(agent));
    }
    return out;
}

}  // namespace parlox::config
