/*
 * Checks how tool and server names turn into short progress phrases, and when a progress text may
 * be spoken. The phrase tests are plain tables of input and expected text. The gate tests hand a
 * list of timed steps to one shared helper, which builds a fresh tracker and feeds it the steps in
 * order. Step times are offsets from a fixed start, so nothing here waits or reads a real clock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent/progress.hpp"

using namespace parlox;
using namespace parlox::agent;
using namespace std::chrono_literals;

namespace {

// A name is matched whole, after trimming and without regard to case: " bash " passes, but "Bash2"
// falls through to "Working". For names starting with mcp__, the server is the text up to the next
// double underscore. A missing tool part is accepted, as in "mcp__linear", while an empty server
// gives "Working".
TEST(ProgressPhrases, ToolNames) {
    struct Case {
        const char* tool;
        const char* phrase;
    };
    const std::vector<Case> cases = {
        {"Bash", "Running a command"},
        {" bash ", "Running a command"},
        {"BASH", "Running a command"},
        {"command_execution", "Running a command"},
        {"write_bash", "Running a command"},
        {"Bash2", "Working"},
        {"", "Working"},
        {"   ", "Working"},
        {"Read", "Reading files"},
        {"view", "Reading files"},
        {"MultiEdit", "Editing files"},
        {"apply_patch", "Editing files"},
        {"NotebookEdit", "Editing files"},
        {"Grep", "Searching the code"},
        {"Glob", "Searching the code"},
        {"WebFetch", "Reading a web page"},
        {"web_search", "Searching the web"},
        {"Task", "Working with a helper"},
        {"collab_tool_call", "Working with a helper"},
        {"TodoWrite", "Planning"},
        {"todo_list", "Planning"},
        {"todo_write", "Working"},
        {"mcp__github__create_issue", "Using Github"},
        {"MCP__github__create_issue", "Using Github"},
        {"mcp__claude_ai_Google_Drive__search", "Using Google Drive"},
        {"mcp__plugin_github_github__search", "Using Github"},
        {"mcp__my-tools_my-tools__run", "Using My Tools My Tools"},
        {"mcp__Gmail__search", "Reading your inbox"},
        {"mcp__parlox__list_recordings", "Reading your recordings"},
        {"mcp__google-calendar__list", "Checking your calendar"},
        {"mcp__chrome-devtools__click", "Using the browser"},
        {"mcp__Playwright__navigate", "Using the browser"},
        {"mcp__linear", "Using Linear"},
        {"mcp____x", "Working"},
        {"mcp__", "Working"},
    };
    for (const auto& c : cases) EXPECT_EQ(progress_phrase(c.tool), c.phrase) << "'" << c.tool << "'";
}

// Leading "claude", "ai" and "plugin" words are dropped, and so is a word that repeats its
// neighbour in another case. "my-tools_my-tools" keeps all four words because no two neighbours
// are equal. Capitalizing follows Unicode, so a leading ß grows into two letters while one inside
// a word stays.
TEST(ProgressPhrases, ServerDisplayNames) {
    struct Case {
        const char* server;
        const char* phrase;
    };
    const std::vector<Case> cases = {
        {"Claude_AI_plugin_notes", "Using Notes"},
        {"  my.server:v2  ", "Using My Server V2"},
        {"Sentry_SENTRY_io", "Using Sentry Io"},
        {"élan-vital", "Using Élan Vital"},
        {"straße", "Using Straße"},
        {"ßeta", "Using SSeta"},
        {"--__..", "Working"},
        {"", "Working"},
    };
    for (const auto& c : cases) EXPECT_EQ(mcp_server_phrase(c.server), c.phrase) << "'" << c.server << "'";
}

// One text offered to the tracker, its offset from the start, and the answer it must get.
struct Step {
    const char* text;
    std::chrono::milliseconds at;
    ProgressAdmission expected;
};

// Step order matters, because each answer depends on what the tracker admitted before.
void run(config::Feedback feedback, const std::vector<Step>& steps) {
    // Keeps a step at 0 s away from the clock's default time point.
    const auto start = ProgressTracker::Clock::time_point{} + 1000s;
    ProgressTracker tracker(feedback);
    std::vector<std::string> said;
    for (const auto& s : steps) {
        EXPECT_EQ(tracker.admit_progress(s.text, start + s.at), s.expected) << "'" << s.text << "' at " << s.at.count();
        // Built from the expected answers, so a skipped text that still got recorded shows up as a
        // difference in the final comparison.
        if (s.expected != ProgressAdmission::Skip) said.emplace_back(s.text);
    }
    EXPECT_EQ(tracker.said, said);
}

// The skip at 10 s is pacing, and it leaves no mark: the same text is admitted at 25 s. The skip
// at 60 s is a repeat, since 35 s have passed by then.
TEST(ProgressGate, ConversationalTimeline) {
    run(config::Feedback::Conversational, {
                                              {"On it.", 0s, ProgressAdmission::First},
                                              {"Found the cause.", 10s, ProgressAdmission::Skip},
                                              {"Found the cause.", 25s, ProgressAdmission::Later},
                                              {"On it.", 60s, ProgressAdmission::Skip},
                                          });
}

// A blank text neither uses up First nor starts the pacing. The gap is inclusive: 1 s to 21 s is
// exactly 20 s and passes. Repeats are compared by words, so the line break at 60 s doesn't make a
// new text, and that skip doesn't hold back another text at the same instant.
TEST(ProgressGate, PacingAndRepeats) {
    run(config::Feedback::Conversational, {
                                              {"  \n", 0s, ProgressAdmission::Skip},
                                              {"On it.", 1s, ProgressAdmission::First},
                                              {"Still going.", 20900ms, ProgressAdmission::Skip},  // 19.9 s
                                              {"Still going.", 21s, ProgressAdmission::Later},
                                              {"Still\n  going.", 60s, ProgressAdmission::Skip},
                                              {"Nearly there.", 60s, ProgressAdmission::Later},
                                              {"Done soon.", 70s, ProgressAdmission::Skip},
                                          });
}

TEST(ProgressGate, BriefSpeaksOnlyTheFirstAndSummaryNone) {
    // The step at 90 s is new and far outside the pacing gap, so only the feedback mode can
    // explain its skip.
    run(config::Feedback::Brief, {
                                     {"On it.", 0s, ProgressAdmission::First},
                                     {"Found it.", 30s, ProgressAdmission::Skip},
                                     {"Tests pass.", 90s, ProgressAdmission::Skip},
                                 });
    // Even the opening text is refused, so the list of said texts must end up empty.
    run(config::Feedback::Summary, {
                                       {"On it.", 0s, ProgressAdmission::Skip},
                                       {"Found it.", 30s, ProgressAdmission::Skip},
                                   });
}

}  // namespace
