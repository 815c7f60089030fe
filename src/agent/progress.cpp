/*
 * Puts a running turn's tool calls into short phrases and decides which of its interim texts are
 * spoken. progress_phrase hands names with the MCP prefix to mcp_server_phrase, which tries a few
 * known words and then builds a readable name with display_name; other names are looked up in a
 * fixed table. The gate, admit_progress, is independent of the phrases: it works on the texts and
 * the time kept in its tracker, and changes them only when it admits a text.
 */
#include "agent/progress.hpp"

#include <utility>

#include <unitext/utf8.hpp>

#include "agent/spoken.hpp"
#include "util/utf8.hpp"

namespace parlox::agent {

namespace {

constexpr std::string_view kWorking = "Working";

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && utf8::equals_ascii_nocase(s.substr(0, prefix.size()), prefix);
}

struct ToolPhrase {
    std::string_view tool;
    std::string_view phrase;
};

// The keys are in lower case because progress_phrase compares them, as whole names, with a lowered
// tool name; a key with a capital would never match.
constexpr ToolPhrase kToolPhrases[] = {
    {"bash", "Running a command"},
    {"shell", "Running a command"},
    {"read_bash", "Running a command"},
    {"stop_bash", "Running a command"},
    {"list_bash", "Running a command"},
    {"write_bash", "Running a command"},
    {"command_execution", "Running a command"},
    {"read", "Reading files"},
    {"view", "Reading files"},
    {"edit", "Editing files"},
    {"write", "Editing files"},
    {"create", "Editing files"},
    {"multiedit", "Editing files"},
    {"apply_patch", "Editing files"},
    {"file_change", "Editing files"},
    {"notebookedit", "Editing files"},
    {"grep", "Searching the code"},
    {"glob", "Searching the code"},
    {"webfetch", "Reading a web page"},
    {"web_fetch", "Reading a web page"},
    {"websearch", "Searching the web"},
    {"web_search", "Searching the web"},
    {"task", "Working with a helper"},
    {"agent", "Working with a helper"},
    {"read_agent", "Working with a helper"},
    {"list_agents", "Working with a helper"},
    {"write_agent", "Working with a helper"},
    {"collab_tool_call", "Working with a helper"},
    {"todowrite", "Planning"},
    {"todo_list", "Planning"},
};

bool is_word_break(char32_t c) { return c == '-' || c == '.' || c == ':' || c == '_' || unitext::is_white_space(c); }

// Makes a server name readable: "claude_ai_Google-Drive" loses its ten-byte prefix, splits at the
// hyphen and becomes "Google Drive". The words are views into `server`, which must outlive them.
std::string display_name(std::string_view server) {
    std::string_view rest = unitext::trim_white_space(server);
    if (starts_with_nocase(rest, "claude_ai_")) rest.remove_prefix(10);
    if (starts_with_nocase(rest, "plugin_")) rest.remove_prefix(7);
    std::vector<std::string_view> words;
    std::size_t start = 0;
    // An empty word, as between two separators in a row, is dropped, so the name gets no double
    // spaces.
    const auto take = [&](std::size_t end) {
        const std::string_view word = rest.substr(start, end - start);
        // A word repeated right after itself ("github_github") is kept once.
        if (!word.empty() && (words.empty() || !utf8::equals_ascii_nocase(words.back(), word))) {
            words.push_back(word);
        }
    };
    for (std::size_t pos = 0; pos < rest.size();) {
        const unitext::Step step = unitext::step_at(rest, pos);
        // A byte that does not decode never splits a word; it stays part of the word around it.
        if (is_word_break(step.value) && step.valid) {
            take(pos);
            start = pos + step.size;
        }
        pos += step.size;
    }
    take(rest.size());
    std::string name;
    for (const std::string_view word : words) {
        if (!name.empty()) name += ' ';
        const unitext::Step first = unitext::step_at(word, 0);
        if (first.valid) {
            name += unitext::to_upper(first.value);
        } else {
            name += word.substr(0, first.size);
        }
        name += word.substr(first.size);
    }
    return name;
}

}  // namespace

std::string progress_phrase(std::string_view tool_name) {
    const std::string_view name = unitext::trim_white_space(tool_name);
    if (starts_with_nocase(name, "mcp__")) {
        const std::string_view rest = name.substr(5);
        // For "mcp__github__create_issue" the rest is "github__create_issue" and the next "__" is
        // at 6, which leaves "github". Without a second "__" the whole rest is taken as the
        // server.
        return mcp_server_phrase(rest.substr(0, rest.find("__")));
    }
    const std::string lowered = utf8::ascii_lower(name);
    for (const auto& entry : kToolPhrases) {
        if (entry.tool == lowered) return std::string(entry.phrase);
    }
    return std::string(kWorking);
}

std::string mcp_server_phrase(std::string_view server) {
    const std::string lowered = utf8::ascii_lower(server);
    const auto has = [&](std::string_view word) { return lowered.find(word) != std::string::npos; };
    // The words may stand anywhere in the name and the first test that holds wins, so "gmail"
    // gives the inbox phrase, while a name with both "browser" and "mail" gives the browser one.
    if (has("chrome") || has("browser") || has("playwright")) return "Using the browser";
    if (has("mail")) return "Reading your inbox";
    if (has("calendar")) return "Checking your calendar";
    if (has("parlox")) return "Reading your recordings";
    std::string name = display_name(server);
    // A name made up of separators alone has no words left to say.
    if (name.empty()) return std::string(kWorking);
    return "Using " + name;
}

ProgressAdmission ProgressTracker::admit_progress(std::string_view text, Clock::time_point now) {
    if (unitext::trim_white_space(text).empty()) return ProgressAdmission::Skip;
    if (feedback == config::Feedback::Summary) return ProgressAdmission::Skip;
    // Text and time are recorded together, so a skipped text neither restarts the 20 seconds nor
    // counts as said.
    const auto admit = [&](ProgressAdmission answer) {
        said.emplace_back(text);
        last_said = now;
        return answer;
    };
    if (said.empty()) return admit(ProgressAdmission::First);
    if (feedback == config::Feedback::Brief) return ProgressAdmission::Skip;
    // Whole seconds: 19.9 s after the last text is still too soon.
    if (last_said && std::chrono::duration_cast<std::chrono::seconds>(now - *last_said) < std::chrono::seconds(20)) {
        return ProgressAdmission::Skip;
    }
    // Compared with every admitted text of the turn, not just the last; different spacing does not
    // make a text new.
    for (const auto& earlier : said) {
        if (same_words(earlier, text)) return ProgressAdmission::Skip;
    }
    return admit(ProgressAdmission::Later);
}

}  // namespace parlox::agent
