/*
 * Finds a session's transcript on disk and draws from it the last reply or the last tool name. The
 * path is resolved first, then the file or its end is read into one string, and each line that
 * parses as JSON goes to a callback that keeps the latest match. read_assistant_text and
 * waiting_label run this whole chain as one job on the blocking pool, where a failed step yields
 * none. The block and text-part readers work on parsed JSON alone.
 */
#include "agent/claude/transcript.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "config/agent_config.hpp"
#include "ipc/timestamp.hpp"
#include "runtime/blocking.hpp"
#include "util/utf8.hpp"

namespace parlox::agent {

namespace fs = std::filesystem;

namespace {

// A value of another type reads like a missing key. The pointer refers into the object and is
// valid only while that object lives.
const std::string* transcript_string(const json::Value& object, std::string_view key) {
    const json::Value* value = object.find(key);
    return value && value->is_string() ? &value->as_string() : nullptr;
}

// Each line (split at "\n", a trailing "\r" dropped) that is one JSON value.
template <typename F>
void for_each_json_line(std::string_view text, F&& on_value) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        // A last line without a newline is tried as well; if it is only half written, it does not
        // parse and is passed over. For "{}\r\n{" the first round takes bytes 0 to 2, drops the
        // "\r" and parses "{}"; the second starts at 4 and fails.
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        auto value = json::parse(line);
        // The parsed value ends with this round, so a callback has to copy what it keeps.
        if (value) on_value(*value);
    }
}

// The content list of an assistant line, or none.
const json::Value* assistant_content(const json::Value& line) {
    // Side chains pass here too; a caller that wants only the main chain has to ask is_side_chain
    // itself.
    const std::string* type = transcript_string(line, "type");
    if (!type || *type != "assistant") return nullptr;
    const json::Value* message = line.find("message");
    const json::Value* content = message ? message->find("content") : nullptr;
    return content && content->is_array() ? content : nullptr;
}

bool is_side_chain(const json::Value& line) {
    const json::Value* side = line.find("isSidechain");
    return side && side->is_bool() && side->as_bool();
}

std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) text += '\n';
        text += parts[i];
    }
    return text;
}

// A job that fails on the worker (out of memory) reads as no result.
template <typename F>
std::optional<std::string> guarded(F& job) noexcept {
    // The function is noexcept, so an exception that got past this block would end the program.
    try {
        return job();
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<ContentBlock> read_content_block(const json::Value& element) {
    const std::string* type = transcript_string(element, "type");
    if (!type) return std::nullopt;
    if (*type == "tool_use") {
        if (const std::string* name = transcript_string(element, "name")) return ContentBlock::ToolUse{*name};
        return std::nullopt;
    }
    if (*type == "text") {
        const std::string* text = transcript_string(element, "text");
        if (text && !utf8::trim(*text).empty()) return ContentBlock::Text{*text};
    }
    return std::nullopt;
}

std::vector<std::string> json_text_parts(const json::Value& content) {
    std::vector<std::string> parts;
    if (!content.is_array()) return parts;
    for (const json::Value& element : content.items()) {
        const std::string* type = transcript_string(element, "type");
        if (!type || *type != "text") continue;
        if (const std::string* text = transcript_string(element, "text")) parts.push_back(*text);
    }
    return parts;
}

std::optional<fs::path> claude_config_dir(const EnvLookup& env) {
    // An empty variable counts as unset; otherwise the search would start from a relative
    // "projects" folder.
    if (auto dir = env("CLAUDE_CONFIG_DIR"); dir && !dir->empty()) return fs::path(*dir);
    if (auto home = config::home_folder(env)) return *home / ".claude";
    return std::nullopt;
}

bool is_plain_session_id(std::string_view id) {
    // A slash would lead into another folder, and a NUL byte would end the path early at the
    // system call, losing the ".jsonl" suffix.
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
           id.find('\0') == std::string_view::npos;
}

std::optional<fs::path> find_transcript(const EnvLookup& env, std::string_view session_id) {
    // Joined into a path only as one plain component: "../x" stays outside.
    if (!is_plain_session_id(session_id)) return std::nullopt;
    const auto base = claude_config_dir(env);
    if (!base) return std::nullopt;
    std::error_code ec;
    fs::directory_iterator projects(*base / "projects", ec);
    if (ec) return std::nullopt;
    const std::string file_name = std::string(session_id) + ".jsonl";
    // Directory order is unspecified, so if two projects hold the same id, either file may be
    // returned.
    for (auto it = projects; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        fs::path candidate = it->path() / file_name;
        // A separate error code keeps a candidate that cannot be examined from ending the walk
        // over the other projects.
        std::error_code file_ec;
        if (fs::is_regular_file(candidate, file_ec)) return candidate;
    }
    return std::nullopt;
}

UniqueFd open_regular_file(const fs::path& path) {
    // O_NONBLOCK: opening a FIFO with no writer would otherwise wait for one.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return fd;
    struct stat st {};
    // The opened descriptor is checked, not the path, so the answer holds for the very file that
    // will be read, even if the path is replaced in between.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
    return fd;
}

std::optional<std::string> read_transcript_file(const fs::path& path, std::size_t limit) {
    UniqueFd fd = open_regular_file(path);
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::nullopt;
    // The size is fixed here: what is appended during the read is left out.
    const auto size = static_cast<std::size_t>(st.st_size);
    // Past the limit, one byte before the kept part tells whether it starts a line.
    const std::size_t start = size > limit ? size - limit - 1 : 0;
    const std::size_t wanted = size - start;
    std::string bytes(wanted, '\0');
    std::size_t got = 0;
    while (got < wanted) {
        const ssize_t n = ::pread(fd.get(), bytes.data() + got, wanted - got, static_cast<off_t>(start + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;  // shrank meanwhile
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    // With 100 bytes and a limit of 10, start is 89 and 11 bytes are read. If byte 89 is a
    // newline, only it goes and the other 10 stay; otherwise everything up to the next newline
    // goes, being the rest of a line that began earlier. Without a newline the result is an empty
    // string, not none.
    if (start > 0) {
        const std::size_t newline = bytes.find('\n');
        bytes.erase(0, newline == std::string::npos ? bytes.size() : newline + 1);
    }
    // This check has to follow the cut, since the read may have begun in the middle of a
    // multi-byte character.
    if (!utf8::is_valid(bytes)) return std::nullopt;
    return bytes;
}

std::optional<fs::path> resolve_transcript(const EnvLookup& env, const std::optional<fs::path>& transcript_path,
                                           const std::optional<std::string>& session_id) {
    // A path from outside (a hook event, the saved record) counts only when absolute.
    if (transcript_path && transcript_path->is_absolute()) return *transcript_path;
    // A relative path is ignored rather than refused, so the session id still gets its chance. The
    // absolute path above is returned without a look at the disk; a missing file shows only when
    // it is read.
    if (session_id) return find_transcript(env, *session_id);
    return std::nullopt;
}

std::optional<std::string> last_tool_name(std::string_view transcript) {
    std::optional<std::string> name;
    for_each_json_line(transcript, [&](const json::Value& line) {
        const json::Value* content = assistant_content(line);
        if (!content) return;
        for (const json::Value& part : content->items()) {
            const std::string* type = transcript_string(part, "type");
            if (!type || *type != "tool_use") continue;
            // Later uses overwrite earlier ones, so the whole text is walked.
            if (const std::string* tool = transcript_string(part, "name")) name = *tool;
        }
    });
    return name;
}

std::optional<std::string> assistant_text_since(std::string_view transcript, UtcTime since) {
    std::optional<std::string> text;
    for_each_json_line(transcript, [&](const json::Value& line) {
        const std::string* type = transcript_string(line, "type");
        if (!type || *type != "assistant" || is_side_chain(line)) return;
        const std::string* stamp = transcript_string(line, "timestamp");
        if (!stamp) return;
        const auto at = ipc::LocalTime::parse_rfc3339_fixed(*stamp);
        // A line whose time cannot be parsed is skipped, since nothing shows that it belongs to
        // the time asked for.
        if (!at || at->time < since) return;
        const json::Value* content = assistant_content(line);
        if (!content) return;
        const auto parts = json_text_parts(*content);
        // A line with only tool uses has no text parts and leaves the earlier reply in place. A
        // later line with text replaces it whole; texts of different lines are not joined.
        if (!parts.empty()) text = joined(parts);
    });
    return text;
}

runtime::Task<std::optional<std::string>> read_assistant_text(const ClaudeSetup& setup,
                                                              std::optional<fs::path> transcript_path,
                                                              std::optional<std::string> session_id, UtcTime since) {
    // The job refers to the parameters, which the coroutine's frame holds during the wait. Path
    // and id are therefore taken by value, while setup is a reference and must outlive the task.
    auto job = [&]() -> std::optional<std::string> {
        const auto path = resolve_transcript(setup.env, transcript_path, session_id);
        if (!path) return std::nullopt;
        const auto text = read_transcript_file(*path);
        if (!text) return std::nullopt;
        return assistant_text_since(*text, since);
    };
    auto reading = runtime::run_blocking(*setup.pool, [&job] { return guarded(job); });
    std::optional<std::string> text = co_await std::move(reading);
    co_return text;
}

std::optional<std::string> tool_label(std::string_view name) {
    if (name.empty() || name.size() > 32 || name.starts_with("mcp__")) return std::nullopt;
    for (const char c : name) {
        // Explicit ranges keep the test independent of the locale; one underscore, hyphen or
        // non-ASCII byte rejects the whole name.
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ';
        if (!plain) return std::nullopt;
    }
    return std::string(name);
}

std::string approval_text(const std::optional<std::string>& tool) {
    if (tool) {
        // "Bash" is named in the sentence, while "my_tool" falls through to the general text.
        if (const auto label = tool_label(*tool)) return "Waiting for your approval to use " + *label + ".";
    }
    return "Waiting for your approval.";
}

runtime::Task<std::string> waiting_label(const ClaudeSetup& setup, std::optional<fs::path> transcript_path,
                                         std::optional<std::string> session_id) {
    auto job = [&]() -> std::optional<std::string> {
        const auto path = resolve_transcript(setup.env, transcript_path, session_id);
        if (!path) return std::nullopt;
        const auto text = read_transcript_file(*path);
        if (!text) return std::nullopt;
        return last_tool_name(*text);
    };
    auto reading = runtime::run_blocking(*setup.pool, [&job] { return guarded(job); });
    const std::optional<std::string> tool = co_await std::move(reading);
    // When the job gives none, for want of a file or of a tool use, the caller still gets the
    // general sentence.
    co_return approval_text(tool);
}

}  // namespace parlox::agent
