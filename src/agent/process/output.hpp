#pragma once

// Reading a turn child's output within fixed memory: standard output line by
// line into the harness's parser and the turn's tally, standard error for
// the log and the last 40 lines, until the child has ended and its output is
// done, or at the latest 2 seconds after its exit (a grandchild that kept
// the pipes does not hold the turn longer).

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/driver.hpp"
#include "agent/process/harness.hpp"
#include "agent/process/outcome.hpp"
#include "runtime/child_process.hpp"
#include "runtime/spawn.hpp"
#include "runtime/task.hpp"

namespace parlox::agent {

inline constexpr std::size_t kStdoutLineLimit = 1024 * 1024;
inline constexpr std::size_t kStderrLineLimit = 8192;
inline constexpr std::size_t kStderrTailLines = 40;
inline constexpr std::chrono::seconds kOutputAfterExit{2};

struct BoundedLine {
    std::string bytes;  // with its line feed when that fitted
    bool cut = false;   // longer than the limit: only its start is here
};

// Lines of one pipe, each at most `limit` bytes; the rest of a longer line is
// read and dropped. A line of exactly `limit` bytes and its line feed is cut
// too (to the bytes, without the line feed).
class BoundedLineReader {
public:
    static constexpr std::size_t kBufferSize = 8192;

    BoundedLineReader(runtime::ChildPipe pipe, std::size_t limit);
    ~BoundedLineReader();
    BoundedLineReader(BoundedLineReader&&) noexcept;
    BoundedLineReader& operator=(BoundedLineReader&&) noexcept;

    // The next line, the last one without a line feed, then none for the end
    // of the stream. A read error counts as the end. Cancellable.
    runtime::Task<std::optional<BoundedLine>> read_bounded_line();

private:
    runtime::ChildPipe pipe_;
    std::size_t limit_;
    std::unique_ptr<char[]> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::string line_;
    bool cut_ = false;
    bool ended_ = false;
};

// The two tasks that read a child's standard output and error; aborted when
// this goes, so that they never outlive their reader.
class PipeReaders {
public:
    PipeReaders(runtime::TaskHandle<void> out, runtime::TaskHandle<void> err)
        : out_(std::move(out)), err_(std::move(err)) {}
    PipeReaders(const PipeReaders&) = delete;
    PipeReaders& operator=(const PipeReaders&) = delete;
    ~PipeReaders() { abort(); }

    void abort() {
        out_.abort();
        err_.abort();
    }
    // Both joined within `limit`, or aborted then and joined.
    runtime::Task<void> join_within(std::chrono::steady_clock::duration limit);

private:
    runtime::Task<void> join();
    runtime::TaskHandle<void> out_;
    runtime::TaskHandle<void> err_;
};

// A line as the DEBUG log shows it: decoded, trimmed, the first 300
// characters and "...".
std::string line_for_log(std::string_view bytes);

// One wait for one start of the child.
struct TurnWait {
    runtime::Executor executor;
    runtime::ChildPipe stdout_pipe;
    runtime::ChildPipe stderr_pipe;
    // Ends with the child: its status, or the error of the wait.
    runtime::Task<ExitResult> exit;
    TurnTally tally;
    TurnSink sink;
    const ProcessHarness* harness = nullptr;  // outlives the wait
    std::string agent_name;
    // How long the pipes are still read once the child has exited.
    std::chrono::steady_clock::duration output_after_exit = kOutputAfterExit;
};

// Never fails: whatever goes wrong is in the result or the log. Dropping it
// stops the reading; the pipes close once their readers have gone.
runtime::Task<TurnExit> wait_turn_process(TurnWait wait);

}  // namespace parlox::agent
