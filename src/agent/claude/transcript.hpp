#pragma once

// Claude Code's transcripts: one JSON object a line, in
// "<config>/projects/<project>/<session id>.jsonl". Where a session's file
// is, the last reply since a moment, the last tool it used, and the waiting
// text that names that tool. Every lookup gives none when anything is
// missing or unreadable; file work runs on the blocking pool.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/claude/runner.hpp"
#include "agent/store.hpp"
#include "runtime/task.hpp"
#include "util/env.hpp"
#include "util/json_reader.hpp"
#include "util/unique_fd.hpp"

namespace parlox::agent {

// One recognised element of a message's "content" list.
struct ContentBlock {
    struct Text {
        std::string text;  // as written, not trimmed
        bool operator==(const Text&) const = default;
    };
    struct ToolUse {
        std::string name;
        bool operator==(const ToolUse&) const = default;
    };
    using Value = std::variant<Text, ToolUse>;

    template <typename T>
        requires std::is_constructible_v<Value, T&&>
    ContentBlock(T&& v) : value(std::forward<T>(v)) {}
    bool operator==(const ContentBlock&) const = default;

    Value value;
};

// A text part with something besides white space, or a tool use with a
// string name; anything else none.
std::optional<ContentBlock> read_content_block(const json::Value& element);

// The "text" strings of the array's {"type":"text"} objects, in order, blank
// ones included.
std::vector<std::string> json_text_parts(const json::Value& content);

// CLAUDE_CONFIG_DIR when set and not empty, else ~/.claude.
std::optional<std::filesystem::path> claude_config_dir(const EnvLookup& env);

// A session id that can be a file name: one plain path component.
bool is_plain_session_id(std::string_view id);

// The first "projects/*/<session id>.jsonl" that is a regular file.
std::optional<std::filesystem::path> find_transcript(const EnvLookup& env, std::string_view session_id);

// Opened for reading without following it into a FIFO or a device: empty
// unless it is a regular file.
UniqueFd open_regular_file(const std::filesystem::path& path);

// At most this much of a transcript's end is read.
inline constexpr std::size_t kTranscriptReadLimit = 64 * 1024 * 1024;

// The file's text, or its last `limit` bytes from the first line that
// begins inside them; none when it is not a readable regular file.
std::optional<std::string> read_transcript_file(const std::filesystem::path& path,
                                                std::size_t limit = kTranscriptReadLimit);

// The given path when it is absolute, else the session's file when the id
// is plain, else none.
std::optional<std::filesystem::path> resolve_transcript(const EnvLookup& env,
                                                        const std::optional<std::filesystem::path>& transcript_path,
                                                        const std::optional<std::string>& session_id);

// The name of the last tool used anywhere in the transcript.
std::optional<std::string> last_tool_name(std::string_view transcript);
// The text parts, joined by "\n", of the last assistant line (not of a side
// chain) stamped at or after `since`.
std::optional<std::string> assistant_text_since(std::string_view transcript, UtcTime since);

runtime::Task<std::optional<std::string>> read_assistant_text(const ClaudeSetup& setup,
                                                              std::optional<std::filesystem::path> transcript_path,
                                                              std::optional<std::string> session_id, UtcTime since);

// The name when it reads well aloud: 1 to 32 bytes of ASCII letters, digits
// and spaces, not an MCP tool's.
std::optional<std::string> tool_label(std::string_view name);
// "Waiting for your approval to use <tool>." or "Waiting for your approval.".
std::string approval_text(const std::optional<std::string>& tool);

runtime::Task<std::string> waiting_label(const ClaudeSetup& setup,
                                         std::optional<std::filesystem::path> transcript_path,
                                         std::optional<std::string> session_id);

}  // namespace parlox::agent
