#pragma once

// While a Claude Code turn runs, its transcript is read as it grows: each
// new tool the run uses becomes a progress phrase, and a message the run
// wrote for the user before going on with a tool becomes an interim. The
// reply itself is not taken from here (the watch reads it).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/claude/runner.hpp"
#include "agent/claude/transcript.hpp"
#include "agent/driver.hpp"
#include "agent/store.hpp"
#include "runtime/task.hpp"

namespace parlox::agent {

// One read takes at most this much; the rest comes on the next tick.
inline constexpr std::size_t kTailReadLimit = 4 * 1024 * 1024;

struct TranscriptTail {
    std::optional<std::string> pending_interim;
    std::optional<std::string> last_phrase;
    std::uint64_t offset = 0;  // end of the last complete line taken
    UtcTime turn_started_at{};
    bool quiet = false;  // a restored turn: no interims
    // The read stopped inside a line longer than one read: the rest of
    // that line is passed over.
    bool skipping_line = false;
};

// The bytes from `start` on, as far as one read went.
struct TranscriptChunk {
    std::string bytes;
    std::uint64_t start = 0;
    bool cut = false;  // the file goes on past these bytes
};

// An assistant line of the main chain with something in it.
struct TranscriptLine {
    std::optional<UtcTime> timestamp;
    std::vector<ContentBlock> parts;  // never empty
};

std::optional<TranscriptLine> parse_transcript_line(std::string_view line);

// From `offset` (0 when the file is now shorter) to its end, at most
// `limit` bytes; a FIFO or device is never opened. Blocking.
std::expected<TranscriptChunk, std::string> read_transcript_from(const std::filesystem::path& path,
                                                                 std::uint64_t offset,
                                                                 std::size_t limit = kTailReadLimit);

// Takes the chunk's complete lines and reports what they show.
void feed_transcript_chunk(TranscriptTail& tail, const TranscriptChunk& chunk, const TurnSink& sink);

struct TailInputs {
    std::chrono::steady_clock::duration period = std::chrono::milliseconds(750);
    UtcTime turn_started_at{};
    bool quiet = false;
    AgentSession session;  // as the watch had it when it started the tail
    TurnSink sink;
};

// Reads on every tick (the first at once) until it is dropped.
runtime::Task<void> tail_claude_transcript(const ClaudeSetup& setup, TailInputs inputs);

}  // namespace parlox::agent
