/*
 * Turns a byte stream into whole lines for the session and the session's messages back into bytes,
 * each direction on a thread of its own. Coming in, the reader thread polls, cuts chunks at line
 * feeds and pushes lines into a channel that the session's coroutine empties; a cost counter
 * shared under a mutex makes the thread pause when the session falls behind. Going out, callers
 * append to one string under a mutex, and the writer thread swaps it out and writes it in pieces.
 * Each thread can wait either on a condition variable or in poll, so ending it takes both a flag
 * with a notify and a byte in its wake pipe.
 */
#include "mcp/transport.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "runtime/channel.hpp"
#include "util/unique_fd.hpp"

namespace parlox::mcp {

namespace {

// The read end comes first in the pair, the write end second. Both are non-blocking, so a waker
// never hangs on a full pipe.
std::pair<UniqueFd, UniqueFd> transport_wake_pipe() {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    return {UniqueFd(pipe_fds[0]), UniqueFd(pipe_fds[1])};
}

// The result is ignored on purpose: the write can fail because the pipe is full, and then enough
// bytes already lie there to end the wait.
void transport_wake(const UniqueFd& wake_write) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_write.get(), &byte, 1);
}

// push() adds this and next() subtracts it for the same line, so both must get the same number:
// the text must not change in between. An empty line costs 64.
std::size_t line_cost(const InputLine& line) { return line.text.size() + kLineCost; }

}  // namespace

struct LineReader::Impl {
    int fd;
    std::size_t max_line;
    std::size_t read_ahead;
    UniqueFd wake_read, wake_write;  // a byte here ends the thread's wait
    runtime::Receiver<InputLine> lines;
    std::thread thread;

    std::mutex mutex;
    std::condition_variable room;  // the session took a line, or stop()
    std::size_t queued = 0;        // the cost of the lines sent and not taken
    bool stopping = false;

    void run(runtime::Sender<InputLine> out);
    // Waits while read_ahead waits for the session, then sends; false once stopped.
    bool push(runtime::Sender<InputLine>& out, InputLine line);
};

// The room test looks at what is queued before this line, not at the line's own size, so a line
// larger than read_ahead still gets through once the count is below the limit. With a limit of
// 1000 and 999 queued, a line costing 5000 is sent and the next one waits until the count is under
// 1000 again.
bool LineReader::Impl::push(runtime::Sender<InputLine>& out, InputLine line) {
    const std::size_t cost = line_cost(line);
    {
        std::unique_lock lk(mutex);
        room.wait(lk, [&] { return stopping || queued < read_ahead; });
        if (stopping) return false;
        // Counted before the line is sent, since the session may take it, and subtract its cost,
        // as soon as it is in the channel.
        queued += cost;
    }
    return out.try_send(std::move(line)) == runtime::TrySend::Sent;
}

// Owns the only sending end, so returning from here, for whatever reason, closes the channel and
// lets next() report the end once the lines already sent are taken.
void LineReader::Impl::run(runtime::Sender<InputLine> out) {
    std::string pending;
    bool dropping = false;  // inside a line already too long: skip to its end
    char buffer[64 * 1024];
    const auto too_long = [] { return InputLine{InputLine::Kind::TooLong, {}, 0}; };
    // False once stopped.
    const auto take_line = [&](std::string_view piece, bool ended) {
        // The front of this line was thrown away earlier. Pieces are skipped until its end, and
        // only then is one TooLong sent, so that an oversized line yields a single entry in its
        // place in the order.
        if (dropping) {
            if (!ended) return true;
            dropping = false;
            return push(out, too_long());
        }
        // Checked before appending, so pending never grows past max_line. With a limit of 10, 8
        // bytes held and a piece of 3 make 11 and the line is dropped; a line of exactly 10
        // passes.
        if (pending.size() + piece.size() > max_line) {
            pending.clear();
            if (ended) return push(out, too_long());
            dropping = true;
            return true;
        }
        pending.append(piece);
        if (!ended) return true;
        // The exchange leaves pending empty for the next line, which a plain move would not
        // promise.
        return push(out, InputLine{InputLine::Kind::Line, std::exchange(pending, {}), 0});
    };
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            push(out, InputLine{InputLine::Kind::Failed, {}, errno});
            return;
        }
        // Looked at before the input, so a stop wins over data that is ready too. The byte is
        // never read out, as the thread ends here.
        if (fds[1].revents != 0) return;
        if (fds[0].revents == 0) continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            push(out, InputLine{InputLine::Kind::Failed, {}, errno});
            return;
        }
        // End of input. A dropped line that never got its line feed is still reported, and an
        // unfinished one is handed over as it stands.
        if (n == 0) {
            if (dropping) {
                push(out, too_long());
            } else if (!pending.empty()) {
                push(out, InputLine{InputLine::Kind::Line, std::move(pending), 0});
            }
            return;
        }
        std::string_view chunk(buffer, static_cast<std::size_t>(n));
        // Each round hands over the bytes before a line feed and cuts them off together with it.
        // From "ab\ncd", "ab" ends a line and "cd" stays for the call below, to be continued by
        // the next read.
        for (std::size_t nl; (nl = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(nl + 1)) {
            if (!take_line(chunk.substr(0, nl), true)) return;
        }
        if (!chunk.empty() && !take_line(chunk, false)) return;
    }
}

LineReader::LineReader(int fd, std::size_t max_line, std::size_t read_ahead) : impl_(std::make_unique<Impl>()) {
    impl_->fd = fd;
    impl_->max_line = max_line;
    impl_->read_ahead = read_ahead;
    // The pipe, the limits and the receiving end must be in place before the thread starts, since
    // it reads the fields without a lock. It holds a bare pointer to the Impl, which stays valid
    // because the destructor joins before the Impl goes.
    std::tie(impl_->wake_read, impl_->wake_write) = transport_wake_pipe();
    auto [tx, rx] = runtime::make_unbounded_channel<InputLine>();
    impl_->lines = std::move(rx);
    impl_->thread = std::thread([impl = impl_.get(), tx = std::move(tx)]() mutable { impl->run(std::move(tx)); });
}

LineReader::~LineReader() {
    stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

// The flag is set under the mutex so that push() cannot miss it between its test and its wait. The
// notify frees a thread waiting for room, the wake byte one waiting in poll.
void LineReader::stop() {
    {
        std::lock_guard lk(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->room.notify_all();
    transport_wake(impl_->wake_write);
}

runtime::Task<std::optional<InputLine>> LineReader::next() {
    auto received = impl_->lines.recv();
    std::optional<InputLine> line = co_await std::move(received);
    // Gives the line's cost back and lets the reader go on. The end of the channel carries no
    // line, so there is nothing to give back.
    if (line) {
        {
            std::lock_guard lk(impl_->mutex);
            impl_->queued -= line_cost(*line);
        }
        impl_->room.notify_all();
    }
    co_return line;
}

struct LineWriter::Impl {
    int fd;
    std::move_only_function<void()> progress;
    std::size_t piece;  // the most one write(2) is given
    UniqueFd wake_read, wake_write;  // a byte here: stop, or a new stall limit
    std::thread thread;

    mutable std::mutex mutex;
    std::condition_variable work;  // something was queued, or the writer stops
    std::string queued;            // not yet taken by the thread
    std::size_t unwritten = 0;     // queued, and what the thread holds unwritten
    int error = 0;
    bool stopping = false;
    std::chrono::milliseconds stall_limit{};

    void run();
    // False once it failed or the writer stops.
    bool write_out(std::string_view bytes);
    // The error is stored before the callback runs, so the callback can already see it through
    // error(). It runs with the mutex released, because unwritten() and error() lock the same one.
    void fail(int err) {
        {
            std::lock_guard lk(mutex);
            error = err;
            queued.clear();
        }
        if (progress) progress();
    }
};

// Takes all that is queued in one swap and writes it without the lock, so send() never waits for
// the descriptor. The swap also hands the emptied batch buffer back for the next messages. A stop
// is noticed before new work is taken.
void LineWriter::Impl::run() {
    std::string batch;
    for (;;) {
        {
            std::unique_lock lk(mutex);
            work.wait(lk, [&] { return stopping || !queued.empty(); });
            if (stopping) return;
            batch.clear();
            std::swap(batch, queued);
        }
        if (!write_out(batch)) return;
    }
}

bool LineWriter::Impl::write_out(std::string_view bytes) {
    using Clock = std::chrono::steady_clock;
    // The stall clock starts with the batch and again after every write that got through. It
    // measures time without progress, not the length of the whole write: a client taking a piece
    // every 9 s never reaches a 10 s limit.
    auto waiting_since = Clock::now();
    while (!bytes.empty()) {
        std::chrono::milliseconds limit;
        {
            std::lock_guard lk(mutex);
            if (stopping) return false;
            limit = stall_limit;
        }
        // Worked out anew on each round, so a changed limit counts at once: with 4 s waited, a
        // limit of 10 s leaves 6 s, and one of 3 s fails right away. Rounding up keeps a remainder
        // below a millisecond from counting as expired.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - (Clock::now() - waiting_since));
        if (left.count() <= 0) {
            fail(ETIMEDOUT);
            return false;
        }
        pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_read.get(), POLLIN, 0}};
        // poll takes an int, so a longer wait is cut to INT_MAX; when it runs out early, the next
        // round works out what is left.
        const int ready = ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            fail(errno);
            return false;
        }
        // The bytes are read out, or every later poll would return at once.
        if (fds[1].revents != 0) {
            char taken[16];
            [[maybe_unused]] const ssize_t n = ::read(wake_read.get(), taken, sizeof taken);
            continue;  // stopping, or the limit changed: both are looked at above
        }
        if (ready == 0) continue;
        if (fds[0].revents & POLLNVAL) {
            fail(EBADF);
            return false;
        }
        // Room, or an error or hang-up that the write reports.
        const ssize_t n = ::write(fd, bytes.data(), std::min(bytes.size(), piece));
        if (n < 0) {
            // Nothing was taken, so waiting_since stays as it is and the stall limit keeps
            // running.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            fail(errno);
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
        waiting_since = Clock::now();
        {
            std::lock_guard lk(mutex);
            unwritten -= static_cast<std::size_t>(n);
        }
        // Called with the mutex released, so that the callback may ask for unwritten().
        if (progress) progress();
    }
    return true;
}

LineWriter::LineWriter(int fd, std::move_only_function<void()> progress, std::chrono::milliseconds stall_limit)
    : impl_(std::make_unique<Impl>()) {
    impl_->fd = fd;
    impl_->progress = std::move(progress);
    impl_->stall_limit = stall_limit;
    // A pipe, socket or terminal that poll calls writable takes PIPE_BUF
    // bytes without blocking; anything else does not block at all.
    struct stat st{};
    // If fstat fails, the descriptor is treated as one that may block. With Linux's PIPE_BUF of
    // 4096, a message of 10,000 bytes goes out as 4096, 4096 and 1808.
    const bool may_block = ::fstat(fd, &st) != 0 || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || ::isatty(fd) == 1;
    impl_->piece = may_block ? PIPE_BUF : 1024 * 1024;
    std::tie(impl_->wake_read, impl_->wake_write) = transport_wake_pipe();
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

LineWriter::~LineWriter() {
    {
        std::lock_guard lk(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->work.notify_all();
    transport_wake(impl_->wake_write);
    if (impl_->thread.joinable()) impl_->thread.join();
}

void LineWriter::send(std::string_view message) {
    {
        std::lock_guard lk(impl_->mutex);
        if (impl_->error != 0) return;
        impl_->queued.append(message);
        impl_->queued += '\n';
        // One more for the line feed: "hello" counts 6. The text and its line feed are added under
        // one lock, so messages from several threads do not mix.
        impl_->unwritten += message.size() + 1;
    }
    impl_->work.notify_one();
}

std::size_t LineWriter::unwritten() const {
    std::lock_guard lk(impl_->mutex);
    return impl_->unwritten;
}

void LineWriter::set_stall_limit(std::chrono::milliseconds limit) {
    {
        std::lock_guard lk(impl_->mutex);
        impl_->stall_limit = limit;
    }
    // Ends a poll that still waits by the old limit. If no write is under way, the byte stays in
    // the pipe and the next write's first poll takes it.
    transport_wake(impl_->wake_write);
}

int LineWriter::error() const {
    std::lock_guard lk(impl_->mutex);
    return impl_->error;
}

}  // namespace parlox::mcp
