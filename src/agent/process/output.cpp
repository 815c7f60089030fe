/*
 * Reads both pipes of a turn child while it runs and gathers the result. Two tasks, one per pipe,
 * pull length-limited lines and pass them to take_stdout_line or take_stderr_line, which update
 * one shared WaitState. wait_turn_process starts both tasks, awaits the exit, then gives the
 * readers a limited time to finish. Only after they have been joined does it move the tally and
 * the stderr tail out, since a reader still at work would write into emptied state.
 */
#include "agent/process/output.hpp"

#include <cstring>
#include <deque>
#include <span>

#include "agent/codex.hpp"
#include "log/log.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timeout.hpp"
#include "util/utf8.hpp"

namespace parlox::agent {

namespace {

constexpr const char* kProcessOutputLog = "parloxd::agent";
constexpr std::size_t kLogChars = 300;

// Valid bytes are moved through without a copy; only invalid ones are decoded into a new string.
std::string decoded(std::string&& bytes) {
    if (utf8::is_valid(bytes)) return std::move(bytes);
    return utf8::decode_lossy(bytes);
}

// What the two readers and the waiter share. The readers are tasks of their
// own, so that a dropped waiter never leaves them pointing into its frame.
struct WaitState {
    // Calls through `h`, so the null default of TurnWait::harness must have been replaced before
    // the wait starts.
    WaitState(TurnTally t, TurnSink s, const ProcessHarness* h, std::string n)
        : tally(std::move(t)), sink(std::move(s)), harness(h), name(std::move(n)),
          display(h->harness_display_name()) {}

    TurnTally tally;
    TurnSink sink;
    const ProcessHarness* harness;
    std::string name;
    std::string display;
    std::deque<std::string> stderr_tail;
    std::size_t stdout_lines = 0;
    bool warned_long_stdout = false;
    bool warned_long_stderr = false;
    // Set when the waiter is gone: a reader that still wakes up with a line
    // does not touch the harness any more (all of this runs on the loop).
    bool abandoned = false;
};

void take_stdout_line(WaitState& st, BoundedLine line) {
    ++st.stdout_lines;
    if (line.cut) {
        // A cut line is not parsed, as its start alone is no complete record. The mark makes
        // reply_text give nothing unless a later message clears it.
        st.tally.line_skipped = true;
        if (!st.warned_long_stdout) {
            st.warned_long_stdout = true;
            log::warn(kProcessOutputLog, "agent '{}': {} printed a line longer than {} KiB; skipped (said once per turn)",
                      st.name, st.display, kStdoutLineLimit / 1024);
        }
        return;
    }
    const std::string text = decoded(std::move(line.bytes));
    // The level is tested first so that line_for_log does not copy every line when debug logging
    // is off.
    if (log::enabled(kProcessOutputLog, log::Level::Debug)) log::debug(kProcessOutputLog, "agent '{}': {}", st.name, line_for_log(text));
    for (const auto& event : st.harness->parse_output_line(text)) st.tally.apply(event, st.sink);
}

void take_stderr_line(WaitState& st, BoundedLine line) {
    // Unlike on stdout, the kept start of a cut line still goes on to the log and the tail.
    if (line.cut && !st.warned_long_stderr) {
        st.warned_long_stderr = true;
        log::warn(kProcessOutputLog,
                  "agent '{}': {} printed a stderr line longer than {} KiB; only its start is kept (said once per "
                  "turn)",
                  st.name, st.display, kStderrLineLimit / 1024);
    }
    const std::string text = decoded(std::move(line.bytes));
    if (log::enabled(kProcessOutputLog, log::Level::Debug)) {
        log::debug(kProcessOutputLog, "agent '{}': stderr: {}", st.name, line_for_log(strip_terminal_escapes(text)));
    }
    if (st.stderr_tail.size() == kStderrTailLines) st.stderr_tail.pop_front();
    st.stderr_tail.emplace_back(utf8::trim_end(text));
}

using LineHandler = void (*)(WaitState&, BoundedLine);

// `st` is taken by value, so the coroutine frame shares ownership and the state lives as long as
// the reader does.
runtime::Task<void> read_lines(std::shared_ptr<WaitState> st, runtime::ChildPipe pipe, std::size_t limit,
                               LineHandler take) {
    BoundedLineReader reader(std::move(pipe), limit);
    for (;;) {
        auto next = reader.read_bounded_line();
        std::optional<BoundedLine> line = co_await std::move(next);
        // Tested after the await, because the waiter may have gone while this task was suspended.
        if (!line || st->abandoned) co_return;
        take(*st, std::move(*line));
    }
}

// Marks the state abandoned before the readers are aborted.
struct Readers {
    std::shared_ptr<WaitState> state;
    PipeReaders tasks;

    Readers(std::shared_ptr<WaitState> s, runtime::TaskHandle<void> o, runtime::TaskHandle<void> e)
        : state(std::move(s)), tasks(std::move(o), std::move(e)) {}
    Readers(const Readers&) = delete;
    Readers& operator=(const Readers&) = delete;
    // A destructor's body runs before its members are destroyed, so the flag is set before `tasks`
    // aborts the readers.
    ~Readers() { state->abandoned = true; }
};

}  // namespace

BoundedLineReader::BoundedLineReader(runtime::ChildPipe pipe, std::size_t limit)
    : pipe_(std::move(pipe)), limit_(limit), buffer_(std::make_unique<char[]>(kBufferSize)) {}
BoundedLineReader::~BoundedLineReader() = default;
BoundedLineReader::BoundedLineReader(BoundedLineReader&&) noexcept = default;
BoundedLineReader& BoundedLineReader::operator=(BoundedLineReader&&) noexcept = default;

runtime::Task<std::optional<BoundedLine>> BoundedLineReader::read_bounded_line() {
    for (;;) {
        // The buffer outlives a call: bytes after a line feed wait here for the next one, and the
        // pipe is read only when they are used up.
        if (begin_ == end_) {
            if (!ended_) {
                auto read = pipe_.read_some(std::span<char>(buffer_.get(), kBufferSize));
                Result<std::size_t> got = co_await std::move(read);
                if (got && *got > 0) {
                    begin_ = 0;
                    end_ = *got;
                } else {
                    // Remembered, so that later calls do not read the pipe again after its end or
                    // an error.
                    ended_ = true;
                }
            }
            if (ended_) {
                // The unfinished last line is handed out once; the exchange empties it, so the
                // next call gives none. `cut_` is tested as well because with a limit of 0 a cut
                // line has no bytes.
                if (line_.empty() && !cut_) co_return std::nullopt;
                BoundedLine last{std::exchange(line_, std::string()), std::exchange(cut_, false)};
                co_return last;
            }
        }
        const char* start = buffer_.get() + begin_;
        const std::size_t available = end_ - begin_;
        const auto* newline = static_cast<const char*>(std::memchr(start, '\n', available));
        const std::size_t chunk = newline ? static_cast<std::size_t>(newline - start) + 1 : available;
        const std::size_t room = limit_ > line_.size() ? limit_ - line_.size() : 0;
        // The line feed counts towards the limit. With a limit of 8, "abcdefg\n" fits whole, while
        // "abcdefgh\n" needs 9 and is cut to its 8 letters. Once the line is full, room is 0 and
        // further chunks add nothing.
        if (chunk > room) {
            line_.append(start, room);
            cut_ = true;
        } else {
            line_.append(start, chunk);
        }
        // Advances by the whole chunk, not by the part that was kept; this is what drops the rest
        // of a long line.
        begin_ += chunk;
        if (newline) {
            BoundedLine complete{std::exchange(line_, std::string()), std::exchange(cut_, false)};
            co_return complete;
        }
    }
}

// Joins one after the other, yet both tasks keep running meanwhile, so the wait is that of the
// slower one. Their results are ignored: an aborted reader counts as finished.
runtime::Task<void> PipeReaders::join() {
    auto out = out_.join();
    (void)co_await std::move(out);
    auto err = err_.join();
    (void)co_await std::move(err);
}

runtime::Task<void> PipeReaders::join_within(std::chrono::steady_clock::duration limit) {
    auto joined = join();
    auto in_time = runtime::with_timeout(limit, std::move(joined));
    const Result<void> done = co_await std::move(in_time);
    if (done) co_return;
    // Out of time. An abort is only a request, so the second join waits until both tasks have
    // really stopped touching the shared state.
    abort();
    auto stopped = join();
    co_await std::move(stopped);
}

std::string line_for_log(std::string_view bytes) {
    const std::string text = utf8::is_valid(bytes) ? std::string(bytes) : utf8::decode_lossy(bytes);
    const std::string_view trimmed = utf8::trim(text);
    std::size_t pos = 0;
    std::size_t chars = 0;
    // Counts characters rather than bytes, so the cut never falls inside a multi-byte sequence. A
    // text of exactly 300 characters ends the loop at its end and gets no "...".
    while (pos < trimmed.size() && chars < kLogChars) {
        (void)utf8::next(trimmed, pos);
        ++chars;
    }
    if (pos >= trimmed.size()) return std::string(trimmed);
    return std::string(trimmed.substr(0, pos)) + "...";
}

runtime::Task<TurnExit> wait_turn_process(TurnWait wait) {
    auto state =
        std::make_shared<WaitState>(std::move(wait.tally), std::move(wait.sink), wait.harness, std::move(wait.agent_name));
    // The readers are spawned before the exit is awaited, since a child blocked on a full pipe
    // would not exit. As a local of this coroutine, `readers` also stops them when the wait is
    // dropped.
    Readers readers(
        state,
        runtime::spawn_task(wait.executor, "agent '" + state->name + "' stdout",
                            read_lines(state, std::move(wait.stdout_pipe), kStdoutLineLimit, take_stdout_line)),
        runtime::spawn_task(wait.executor, "agent '" + state->name + "' stderr",
                            read_lines(state, std::move(wait.stderr_pipe), kStderrLineLimit, take_stderr_line)));

    // The pidfd tells the exit; what the pipes still hold then gets at most
    // two more seconds.
    auto exit_wait = std::move(wait.exit);
    ExitResult exit = co_await std::move(exit_wait);
    auto joined = readers.tasks.join_within(wait.output_after_exit);
    co_await std::move(joined);

    TurnExit result{std::move(state->tally),
                    std::vector<std::string>(std::make_move_iterator(state->stderr_tail.begin()),
                                             std::make_move_iterator(state->stderr_tail.end())),
                    std::move(exit), state->stdout_lines};
    co_return result;
}

}  // namespace parlox::agent
