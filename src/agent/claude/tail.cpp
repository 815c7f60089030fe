/*
 * Follows a growing transcript file during a turn and reports tool use and spoken text to the
 * turn's sink. Each round of the loop finds the file if it isn't known yet, reads from the saved
 * offset, splits the bytes into lines and hands the lines on one by one, then sleeps. File access
 * runs on the blocking pool, while the parsing and reporting happen in the coroutine. The tail
 * state carries over between rounds: the offset, the last phrase reported, the text still held
 * back and whether an overlong line is being skipped.
 */
#include "agent/claude/tail.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent/progress.hpp"
#include "agent/spoken.hpp"
#include "ipc/timestamp.hpp"
#include "log/log.hpp"
#include "runtime/blocking.hpp"
#include "runtime/timer.hpp"
#include "util/utf8.hpp"

namespace parlox::agent {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kClaudeTailLog = "parloxd::agent";

std::string os_error(const fs::path& path, int error) {
    return utf8::decode_lossy(path.native()) + ": " + std::strerror(error);
}

void take_line(TranscriptTail& tail, std::string_view bytes, const TurnSink& sink) {
    const std::string text = utf8::is_valid(bytes) ? std::string(bytes) : utf8::decode_lossy(bytes);
    const auto line = parse_transcript_line(text);
    // A line without a readable timestamp is dropped, as its turn can't be told. One stamped
    // exactly at the turn's start is kept.
    if (!line || !line->timestamp || *line->timestamp < tail.turn_started_at) return;
    for (const ContentBlock& part : line->parts) {
        if (const auto* tool = std::get_if<ContentBlock::ToolUse>(&part.value)) {
            std::string phrase = progress_phrase(tool->name);
            // Several uses in a row that map to the same phrase give one Progress event; the
            // phrase is reported again once another has come between.
            if (phrase != tail.last_phrase) {
                tail.last_phrase = phrase;
                sink.report(TurnEvent::Progress{std::move(phrase)});
            }
            // Text is held until a tool use follows it, which shows that it was not the turn's
            // last word. Text after the last tool use therefore stays pending and is never sent as
            // Interim from here. The exchange empties the slot, so a second tool use doesn't
            // repeat it.
            if (auto pending = std::exchange(tail.pending_interim, std::nullopt)) {
                sink.report(TurnEvent::Interim{std::move(*pending)});
            }
        } else if (const auto* said = std::get_if<ContentBlock::Text>(&part.value); said && !tail.quiet) {
            remember_if_spoken(tail.pending_interim, said->text);
        }
    }
}

}  // namespace

std::optional<TranscriptLine> parse_transcript_line(std::string_view line) {
    auto value = json::parse(utf8::trim(line));
    if (!value) return std::nullopt;
    const json::Value* type = value->find("type");
    if (!type || !type->is_string() || type->as_string() != "assistant") return std::nullopt;
    if (const json::Value* side = value->find("isSidechain"); side && side->is_bool() && side->as_bool()) {
        return std::nullopt;
    }
    const json::Value* message = value->find("message");
    const json::Value* content = message ? message->find("content") : nullptr;
    if (!content || !content->is_array()) return std::nullopt;
    TranscriptLine out;
    // Elements that read_content_block doesn't accept are left out; the line is refused only when
    // no part remains.
    for (const json::Value& element : content->items()) {
        if (auto block = read_content_block(element)) out.parts.push_back(std::move(*block));
    }
    if (out.parts.empty()) return std::nullopt;
    // A stamp that is missing or doesn't parse still yields a line, just without a time; take_line
    // then ignores it.
    if (const json::Value* stamp = value->find("timestamp"); stamp && stamp->is_string()) {
        if (const auto at = ipc::LocalTime::parse_rfc3339_fixed(stamp->as_string())) out.timestamp = at->time;
    }
    return out;
}

std::expected<TranscriptChunk, std::string> read_transcript_from(const fs::path& path, std::uint64_t offset,
                                                                 std::size_t limit) {
    // Cleared so that a zero after a failed open can be told from a system error: zero means the
    // path was not a regular file.
    errno = 0;
    // Never followed into a FIFO: a hook's path is the agent's word only.
    UniqueFd fd = open_regular_file(path);
    if (!fd) {
        if (errno != 0) return std::unexpected(os_error(path, errno));
        return std::unexpected(utf8::decode_lossy(path.native()) + " is not a regular file");
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(path, errno));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    TranscriptChunk chunk;
    // A file shorter than the offset was rewritten, so reading starts over: size 400 with offset
    // 1000 gives start 0. With size equal to offset nothing is left and the chunk is empty.
    chunk.start = size < offset ? 0 : offset;
    const std::uint64_t left = size - chunk.start;
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(left, limit));
    // Set when the limit held bytes back: 10 left with a limit of 4 reads 4 and sets it.
    // feed_transcript_chunk needs it to tell an overlong line from one still being written.
    chunk.cut = wanted < left;
    chunk.bytes.resize(wanted);
    std::size_t got = 0;
    while (got < wanted) {
        // pread may return fewer bytes than asked, so the loop continues from `got`; an
        // interrupted call is simply repeated.
        const ssize_t n =
            ::pread(fd.get(), chunk.bytes.data() + got, wanted - got, static_cast<off_t>(chunk.start + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(os_error(path, errno));
        if (n == 0) break;  // shrank meanwhile
        got += static_cast<std::size_t>(n);
    }
    chunk.bytes.resize(got);
    return chunk;
}

// Consumes whole lines and moves the offset just past the last newline. With offset 100 and bytes
// "ab", newline, "cd", the line "ab" is taken and the offset becomes 103, so "cd" is read again
// next time with whatever was added to it.
void feed_transcript_chunk(TranscriptTail& tail, const TranscriptChunk& chunk, const TurnSink& sink) {
    std::string_view bytes = chunk.bytes;
    std::uint64_t start = chunk.start;
    if (start < tail.offset) {
        // Shortened and read again from 0: the timestamps keep old lines out.
        tail.pending_interim.reset();
        tail.skipping_line = false;
    }
    // Noted before the flag is cleared below. After a skip, the rest of the chunk starts partway
    // through the read, so a missing newline there doesn't prove the next line too long.
    const bool whole_read = !tail.skipping_line;
    if (tail.skipping_line) {
        const std::size_t end = bytes.find('\n');
        // The overlong line goes on past this chunk: all of it is consumed and the skipping
        // continues in the next round.
        if (end == std::string_view::npos) {
            tail.offset = start + bytes.size();
            return;
        }
        tail.skipping_line = false;
        bytes.remove_prefix(end + 1);
        start += end + 1;
    }
    const std::size_t last = bytes.rfind('\n');
    if (last == std::string_view::npos) {
        // An unfinished line: the offset stays at its first byte, so a later read gets it in one
        // piece.
        tail.offset = start;
        if (chunk.cut && whole_read) {
            // One line longer than a whole read: no line of Claude Code's
            // that we use is that long, so it is passed over.
            tail.skipping_line = true;
            tail.offset = start + bytes.size();
        }
        return;
    }
    tail.offset = start + last + 1;
    std::size_t pos = 0;
    // `last` is the position of a newline, so the find inside the loop succeeds for each `pos` up
    // to it.
    while (pos <= last) {
        const std::size_t end = bytes.find('\n', pos);
        take_line(tail, bytes.substr(pos, end - pos), sink);
        pos = end + 1;
    }
}

// Has no end of its own: it runs until its caller drops or aborts it. `setup` is held by reference
// and must live that long.
runtime::Task<void> tail_claude_transcript(const ClaudeSetup& setup, TailInputs inputs) {
    TranscriptTail tail{.turn_started_at = inputs.turn_started_at, .quiet = inputs.quiet};
    std::optional<fs::path> path;
    for (;;) {
        // Looked up each round until found, then kept for the rest of the turn. The sink's latest
        // session is preferred over the one the turn began with, for the path and the id
        // separately, since either may become known only while the turn runs.
        if (!path) {
            const std::optional<AgentSession> latest = inputs.sink.latest_session();
            std::optional<fs::path> known;
            if (latest && latest->transcript_path) known = latest->transcript_path;
            if (!known) known = inputs.session.transcript_path;
            std::optional<std::string> id = latest && latest->session_id ? latest->session_id : inputs.session.session_id;
            auto finding = runtime::run_blocking(*setup.pool, [&setup, &known, &id]() -> std::optional<fs::path> {
                try {
                    return resolve_transcript(setup.env, known, id);
                } catch (...) {
                    // A lookup that throws counts as not found and is tried again after the next
                    // sleep.
                    return std::nullopt;
                }
            });
            path = co_await std::move(finding);
        }
        if (path) {
            const fs::path& file = *path;
            const std::uint64_t offset = tail.offset;
            auto reading = runtime::run_blocking(
                *setup.pool, [&file, offset]() -> std::expected<TranscriptChunk, std::string> {
                    try {
                        return read_transcript_from(file, offset);
                    } catch (const std::exception& e) {
                        return std::unexpected(std::string("the read failed: ") + e.what());
                    }
                });
            std::expected<TranscriptChunk, std::string> chunk = co_await std::move(reading);
            if (chunk) {
                feed_transcript_chunk(tail, *chunk, inputs.sink);
            } else {
                // A failed read leaves the tail untouched, so the next round tries again from the
                // same offset.
                log::debug(kClaudeTailLog, "transcript tail: {}", chunk.error());
            }
        }
        co_await runtime::sleep_for(inputs.period);
    }
}

}  // namespace parlox::agent
