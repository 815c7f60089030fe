/*
 * Creates a Unix stream socket and serves a single peer on a dedicated thread, while the program's
 * loop exchanges requests, answers and trees with it through mutex-guarded state. Request lines
 * pass from read_peer through take_line into the input queue, and the loop collects them with
 * take_inputs. Replies come back through answer and publish, which store an ack or the newest tree
 * and wake the thread so that write_peer sends it. Two event descriptors carry the signals, one
 * towards the loop and one towards the thread. The socket, its buffers and the write clock belong
 * to the serving thread and are touched without the lock until close has joined it.
 */
#include "agentbridge/bridge.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "agentbridge/wire.hpp"

namespace agentbridge {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One byte less than Linux's 108-byte sun_path, so the zero-filled address in address_of keeps a
// terminating NUL.
constexpr std::size_t kMaxPathBytes = 107;
constexpr std::size_t kDiscardPiece = 8192;

// Sole owner of a descriptor, with -1 meaning none. Moving leaves the source at -1, so a
// descriptor is closed by one owner only.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        // Without this test a self-move would close the descriptor it is meant to keep.
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

std::string errno_text(int err) { return std::strerror(err); }

// Adds one to an eventfd's counter. Signals sent before the reader looks merge into one readable
// state, so the receiver must check the shared state instead of counting wakes.
void signal_fd(int fd) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(fd, &one, sizeof one);
}

// One read takes an eventfd's whole counter back to zero, however many signals were added. The
// descriptors are non-blocking, so clearing one that is already zero returns at once.
void clear_fd(int fd) {
    std::uint64_t value = 0;
    [[maybe_unused]] const auto n = ::read(fd, &value, sizeof value);
}

// The path must be at most kMaxPathBytes long, because the copy has no bound of its own; start
// checks this before its first use.
sockaddr_un address_of(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.native().size());
    return addr;
}

// Only Stale lets start remove the existing socket file; Unknown leaves it alone, as Live does.
enum class Probe { Live, Stale, Unknown };

// Connects to the socket at `path` without waiting past `limit`.
Probe probe_socket(const fs::path& path, std::chrono::milliseconds limit) {
    std::promise<Probe> answer;
    std::future<Probe> result = answer.get_future();
    // Capturing the path by reference is sound only because the thread is joined before this
    // function returns.
    std::thread probe([&path, limit, answer = std::move(answer)]() mutable {
        Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!fd) {
            answer.set_value(Probe::Unknown);
            return;
        }
        const sockaddr_un addr = address_of(path);
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
            answer.set_value(Probe::Live);
            return;
        }
        const int err = errno;
        // A refused connection means that a socket file is there but nobody listens. ENOENT means
        // the file went away after start saw it, which leaves the path just as free.
        if (err == ECONNREFUSED || err == ENOENT) {
            answer.set_value(Probe::Stale);
            return;
        }
        // The connection is not settled yet, so wait for the socket to become writable and then
        // ask SO_ERROR how it ended. A wait that runs out falls through to Unknown.
        if (err == EINPROGRESS || err == EAGAIN) {
            pollfd p{fd.get(), POLLOUT, 0};
            if (::poll(&p, 1, static_cast<int>(limit.count())) == 1) {
                int so = 0;
                socklen_t len = sizeof so;
                ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so, &len);
                answer.set_value(so == 0 ? Probe::Live : so == ECONNREFUSED ? Probe::Stale : Probe::Unknown);
                return;
            }
        }
        answer.set_value(Probe::Unknown);
    });
    // The probe's one wait, for a connection still in progress, is bounded by
    // the limit; a busy machine that is slow to run the thread at all must
    // not make a stale socket look as if it were in use.
    probe.join();
    return result.get();
}

// The owner of /proc/self as decimal text. It is empty when that cannot be read, and socket_path
// then turns to the user name variables.
std::string uid_text() {
    struct stat st{};
    if (::stat("/proc/self", &st) == 0) return std::to_string(st.st_uid);
    return {};
}

// Masks off the file type bits and pads to four digits, so a directory with mode 040750 reads
// "0750".
std::string octal_mode(mode_t mode) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

// The directory is ours alone, or the reason it is not.
std::expected<void, std::string> check_directory(const fs::path& dir) {
    const std::string named = "the agent bridge's directory " + dir.string();
    struct stat st{};
    // lstat does not follow a link, so a symbolic link is seen as itself and refused below.
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) return std::unexpected(named + " cannot be read: " + errno_text(errno));
        // EEXIST is accepted because another process may create the directory between the two
        // calls; the second lstat then reads whatever is there.
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            return std::unexpected(named + " cannot be created: " + errno_text(errno));
        }
        if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(named + " cannot be read: " + errno_text(errno));
    }
    if (S_ISLNK(st.st_mode)) return std::unexpected(named + " is a symbolic link; it must be a real directory");
    if (!S_ISDIR(st.st_mode)) return std::unexpected(named + " is not a directory");
    // Who we are, as the file system sees it.
    std::string probe = (dir / ".probe-XXXXXX").string();
    // A file made here carries the uid that this file system gives the process, which the
    // directory's owner is compared with. It also shows that the directory can be written.
    Fd made(::mkstemp(probe.data()));
    if (!made) return std::unexpected(named + " cannot be written: " + errno_text(errno));
    struct stat mine{};
    const int got = ::fstat(made.get(), &mine);
    ::unlink(probe.c_str());
    if (got != 0) return std::unexpected(named + " cannot be written: " + errno_text(errno));
    if (st.st_uid != mine.st_uid) return std::unexpected(named + " belongs to another user");
    // Any group or other bit is enough to refuse: 0750 & 077 leaves 050, while 0700 & 077 leaves
    // 0.
    if ((st.st_mode & 077) != 0) {
        return std::unexpected(named + " can be reached by its group or others (mode " + octal_mode(st.st_mode) +
                               "); it must be 0700");
    }
    return {};
}

}  // namespace

std::expected<fs::path, std::string> socket_path(const Placement& placement) {
    const std::string& label = placement.label;
    if (label.empty() || label == "." || label == ".." || label.find('/') != std::string::npos) {
        return std::unexpected("\"" + label + "\" is not a file name; it must be a single path component");
    }
    // A missing lookup, an unset variable and an empty one all come out as empty text, so each of
    // them moves on to the next choice.
    const auto env = [&](std::string_view name) -> std::string {
        if (!placement.env) return {};
        return placement.env(name).value_or(std::string{});
    };
    if (std::string own = env(placement.path_variable); !own.empty()) return fs::path(own);
    const std::string file = label + ".sock";
    if (std::string runtime = env("XDG_RUNTIME_DIR"); !runtime.empty()) {
        return fs::path(runtime) / (label + "-agent") / file;
    }
    std::string user = uid_text();
    if (user.empty()) user = env("USER");
    if (user.empty()) user = env("LOGNAME");
    if (user.empty()) user = "default";
    return placement.tmp_root / (label + "-agent-" + user) / file;
}

// Fields from mutex down to counters are shared between the loop and the serving thread and need
// the lock. The options and the path are set before the thread starts and stay unchanged while it
// runs.
struct Bridge::State {
    Options options;
    fs::path path;
    Fd listener;
    Fd ready;  // readable while inputs wait
    Fd wake;   // the serving thread's: stop, or something to write
    std::thread thread;

    mutable std::mutex mutex;
    std::deque<Input> inputs;
    std::deque<std::string> acks;
    // The last published tree, already encoded. It outlives a peer so that the next one can be
    // sent it at once, unless it is stale.
    std::optional<std::string> latest_root;
    bool stale = false;  // the program moved on without publishing while no peer was served
    bool snapshot_due = false;
    // The request id that goes out with latest_root, whereas last_delivered is the one the next
    // publish will pick up.
    std::optional<std::uint64_t> latest_after;
    std::optional<std::uint64_t> last_delivered;
    // Number of the current or last peer, starting at 1. Each queued input carries it, so answers
    // to an earlier peer's requests can be told apart.
    std::uint64_t connection = 0;
    bool connected = false;
    bool stopping = false;
    std::uint64_t seq = 0;
    Counters counters;

    // The serving thread's own.
    uid_t owner = ::geteuid();
    Fd peer;
    std::string in;
    std::string out;
    // How many bytes of out have been sent; the message is complete when this equals its size.
    std::size_t out_done = 0;
    Clock::time_point write_started;

    void serve();
    void accept_peer();
    bool read_peer();
    bool write_peer();
    void drop_peer();
    void take_line(std::string_view line);
    // With mutex held.
    void push_ack_locked(std::string line);
};

// Forgets everything tied to this peer: half-read input, unsent output, waiting requests and acks.
// The tree and the connection number stay. Takes the mutex itself, so callers must not hold it.
void Bridge::State::drop_peer() {
    peer.reset();
    in.clear();
    out.clear();
    out_done = 0;
    std::lock_guard lock(mutex);
    const auto gone = std::erase_if(inputs, [&](const Input& i) { return i.connection == connection; });
    counters.discarded += gone;
    acks.clear();
    connected = false;
    snapshot_due = false;
    last_delivered.reset();
}

void Bridge::State::accept_peer() {
    Fd fresh(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fresh) return;
    // The tree shows the person's settings and a request acts on their
    // screen: only their own uid is served, whatever the folder's mode
    // lets in. Another uid hears nothing, and the peer served stays.
    ucred cred{};
    socklen_t cred_size = sizeof cred;
    if (::getsockopt(fresh.get(), SOL_SOCKET, SO_PEERCRED, &cred, &cred_size) != 0 || cred.uid != owner) {
        std::lock_guard lock(mutex);
        ++counters.refused;
        counters.last_refused = cred_size == sizeof cred ? "uid " + std::to_string(cred.uid) : "an unknown uid";
        return;
    }
    // What the peer wrote before it heard hello is not read as requests.
    std::size_t early = 0;
    char piece[kDiscardPiece];
    for (;;) {
        // The socket is non-blocking, so this loop ends as soon as nothing more is waiting.
        const auto n = ::read(fresh.get(), piece, sizeof piece);
        if (n <= 0) break;
        early += static_cast<std::size_t>(n);
        // Too much early input closes the newcomer on return; the peer being served is not
        // touched, since it is replaced only further down.
        if (early > options.line_limit) return;
    }
    // One peer at a time: a new connection replaces the old one, so a
    // restarted companion gets in at once.
    if (peer) drop_peer();
    peer = std::move(fresh);
    out = hello_line(options.placement.label);
    out_done = 0;
    write_started = Clock::now();
    // Locked only now because drop_peer above takes the same mutex, which is not recursive.
    std::lock_guard lock(mutex);
    ++connection;
    connected = true;
    last_delivered.reset();
    // Request ids belong to a connection, so the new peer's first snapshot must not confirm an id
    // from the previous one.
    latest_after.reset();
    // An out-of-date tree is not sent: the loop is woken to publish a new one.
    snapshot_due = latest_root.has_value() && !stale;
    if (stale) signal_fd(ready.get());
}

// Runs on the serving thread, and so does the caller's decoder. The line points into the input
// buffer, which must not change until this returns.
void Bridge::State::take_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Decoded before the lock is taken, so a slow decoder does not hold up the loop.
    Decoded decoded = options.decode ? options.decode(line) : Decoded{Unreadable{}};
    std::lock_guard lock(mutex);
    auto* input = std::get_if<DecodedInput>(&decoded);
    if (!input) {
        ++counters.unreadable;
        return;
    }
    // A request of unknown kind is counted here but still queued, because it has an id that the
    // loop can answer.
    if (std::holds_alternative<request::Other>(input->request)) ++counters.unreadable;
    // The queue holds at most queue_limit requests: a peer that writes faster
    // than the loop takes them loses the oldest, each answered "dropped"
    // (through the answers' queue, which is bounded the same way). The
    // reading itself never waits for the loop, so the peer's line buffer (at
    // most line_limit and one read) is all it holds besides.
    if (inputs.size() >= options.queue_limit) {
        push_ack_locked(ack_line(inputs.front().id, Outcome::Dropped));
        inputs.pop_front();
        ++counters.dropped;
    }
    inputs.push_back(Input{input->id, connection, std::move(input->request)});
    signal_fd(ready.get());
}

// When the queue is full the oldest answer gives way. It wakes nobody: take_line already runs on
// the serving thread, which writes after reading, and answer sends the signal itself.
void Bridge::State::push_ack_locked(std::string line) {
    if (acks.size() >= options.queue_limit) {
        acks.pop_front();
        ++counters.answers_lost;
    }
    acks.push_back(std::move(line));
}

// One read a round: the answers that a flood's requests make go out between
// its pieces instead of waiting (and overflowing their queue) until the
// whole flood has been read.
bool Bridge::State::read_peer() {
    char buf[65536];
    const auto n = ::read(peer.get(), buf, sizeof buf);
    if (n == 0) return false;
    // Having nothing to read, or being interrupted, is no reason to drop the peer; any other error
    // is.
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    const std::size_t scanned = in.size();
    in.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    // Bytes before `scanned` hold no line feed, since complete lines were erased after the last
    // read, so the search skips them. With "ab" kept and "c\nde" read, it finds the feed at 3,
    // takes "abc" and keeps "de".
    for (std::size_t nl = in.find('\n', scanned); nl != std::string::npos; nl = in.find('\n', start)) {
        if (nl - start > options.line_limit) return false;
        take_line(std::string_view(in).substr(start, nl - start));
        start = nl + 1;
    }
    in.erase(0, start);
    // Ends a peer whose unfinished line is already over the limit, without waiting for its line
    // feed.
    return in.size() <= options.line_limit;
}

// Sends until the socket is full or nothing is left, and returns false only when the peer must be
// dropped. A new message is chosen only once the current one is out, so hello goes first and lines
// never mix.
bool Bridge::State::write_peer() {
    for (;;) {
        if (out_done == out.size()) {
            out.clear();
            out_done = 0;
            std::lock_guard lock(mutex);
            // Answers go before a snapshot. Trees published in the meantime replace each other in
            // latest_root, so only the newest is sent.
            if (!acks.empty()) {
                out = std::move(acks.front());
                acks.pop_front();
            } else if (snapshot_due && latest_root) {
                snapshot_due = false;
                // The number rises only for snapshots that are taken up for sending, and it runs
                // on across connections.
                out = snapshot_line(++seq, latest_after, *latest_root);
            } else {
                return true;
            }
            write_started = Clock::now();
        }
        // Without MSG_NOSIGNAL, writing to a peer that has closed would raise SIGPIPE, which by
        // default ends the whole program.
        const auto n = ::send(peer.get(), out.data() + out_done, out.size() - out_done, MSG_NOSIGNAL | MSG_DONTWAIT);
        // A full socket keeps the rest of the message in out; serve then polls for POLLOUT and
        // comes back here.
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        out_done += static_cast<std::size_t>(n);
    }
}

void Bridge::State::serve() {
    for (;;) {
        const bool writing = peer && out_done < out.size();
        int timeout = -1;
        if (writing) {
            const auto left = options.write_limit - (Clock::now() - write_started);
            // Rounded up so that the last fraction of a millisecond does not become a zero timeout
            // and a busy loop: with 0.6 ms left, poll waits 1 ms. Time already past the limit
            // gives 0.
            timeout = static_cast<int>(std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
        }
        pollfd fds[3] = {{wake.get(), POLLIN, 0}, {listener.get(), POLLIN, 0}, {peer.get(), POLLIN, 0}};
        if (writing) fds[2].events |= POLLOUT;
        const int n = ::poll(fds, peer ? 3 : 2, timeout);
        if (n < 0 && errno != EINTR) return;
        if (fds[0].revents & POLLIN) {
            clear_fd(wake.get());
            std::lock_guard lock(mutex);
            // Stopping leaves at once, with unsent answers abandoned. A wake for any other reason
            // falls through to write_peer below.
            if (stopping) return;
        }
        if (fds[1].revents & POLLIN) accept_peer();
        // The events may belong to a peer that accept_peer has just replaced. That is harmless, as
        // a read from the new non-blocking socket with nothing to offer reports EAGAIN and keeps
        // it.
        if (peer && (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) && !read_peer()) drop_peer();
        // Tried every round, not only on POLLOUT, because an answer or a tree may have been queued
        // since the last one.
        if (peer && !write_peer()) drop_peer();
        // Each write must be done within its limit; a peer that reads no more is let go.
        if (peer && out_done < out.size() && Clock::now() - write_started >= options.write_limit) drop_peer();
    }
}

Bridge::Bridge(std::unique_ptr<State> state) : state_(std::move(state)) {}

Bridge::~Bridge() { close(); }

// Steps run from checks that leave the path alone to those that claim it: length, directory, then
// whatever already sits at the path. Once bind has made the socket file, every later failure has
// to unlink it again.
std::expected<std::unique_ptr<Bridge>, std::string> Bridge::start(Options options) {
    auto path = socket_path(options.placement);
    if (!path) return std::unexpected(path.error());
    if (path->native().size() > kMaxPathBytes) {
        return std::unexpected("the socket path " + path->string() + " is longer than 107 bytes: point " +
                               options.placement.path_variable +
                               " at a shorter path inside a directory that only you can reach");
    }
    if (auto ok = check_directory(path->parent_path()); !ok) return std::unexpected(ok.error());
    struct stat st{};
    if (::lstat(path->c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return std::unexpected(path->string() + " exists and is not a socket; it is left as it is");
        switch (probe_socket(*path, options.probe_limit)) {
        case Probe::Live:
            return std::unexpected("another interface serves " + path->string() + "; to run a second one, set " +
                                   options.placement.path_variable + " to another path");
        case Probe::Unknown:
            return std::unexpected("cannot tell whether " + path->string() + " is in use; it is left as it is");
        case Probe::Stale:
            if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
                return std::unexpected("cannot remove the stale socket " + path->string() + ": " + errno_text(errno));
            }
        }
    }

    auto state = std::make_unique<State>();
    state->options = std::move(options);
    state->path = *path;
    state->listener = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!state->listener) return std::unexpected("cannot make a socket: " + errno_text(errno));
    const sockaddr_un addr = address_of(*path);
    if (::bind(state->listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        return std::unexpected("cannot bind " + path->string() + ": " + errno_text(errno));
    }
    if (::listen(state->listener.get(), 4) != 0) {
        const int err = errno;
        ::unlink(path->c_str());
        return std::unexpected("cannot listen on " + path->string() + ": " + errno_text(err));
    }
    state->ready = Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    state->wake = Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!state->ready || !state->wake) {
        const int err = errno;
        ::unlink(path->c_str());
        return std::unexpected("cannot make an event descriptor: " + errno_text(err));
    }
    // The State lives on the heap, so this pointer stays valid when its unique_ptr moves into the
    // Bridge. The thread starts last, when all the descriptors it polls exist.
    State* raw = state.get();
    try {
        state->thread = std::thread([raw] { raw->serve(); });
    } catch (const std::system_error& e) {
        ::unlink(path->c_str());
        return std::unexpected(std::string("failed to spawn thread: ") + e.what());
    }
    return std::unique_ptr<Bridge>(new Bridge(std::move(state)));
}

const fs::path& Bridge::path() const { return state_->path; }

int Bridge::fd() const { return state_->ready.get(); }

// Can return nothing although the descriptor was readable, since accept_peer also signals it to
// ask for a fresh tree.
std::vector<Input> Bridge::take_inputs() {
    // Cleared before the queue is taken: a request that comes in between
    // leaves the descriptor readable for the next pass.
    clear_fd(state_->ready.get());
    std::lock_guard lock(state_->mutex);
    std::vector<Input> taken(std::make_move_iterator(state_->inputs.begin()),
                             std::make_move_iterator(state_->inputs.end()));
    state_->inputs.clear();
    return taken;
}

std::size_t Bridge::waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->inputs.size();
}

void Bridge::answer(const Input& input, Outcome outcome) {
    std::lock_guard lock(state_->mutex);
    // The peer that asked may have gone or been replaced since the loop took the request; its
    // answer is then dropped, as ids mean nothing to another connection.
    if (!state_->connected || input.connection != state_->connection) return;
    if (outcome == Outcome::Delivered) {
        // Only the newest delivered id is kept, and nothing is sent until the next publish.
        state_->last_delivered = input.id;
        return;
    }
    state_->push_ack_locked(ack_line(input.id, outcome));
    signal_fd(state_->wake.get());
}

void Bridge::publish(std::vector<ViewNode> nodes, std::string_view name) {
    ViewNode root("app", NodeRole::App);
    root.label = state_->options.placement.label;
    root.children = std::move(nodes);
    PrepareReport report;
    // Fitting and encoding happen before the lock, so a large tree does not stall the serving
    // thread.
    std::string encoded = fit_and_encode(root, report);
    std::lock_guard lock(state_->mutex);
    const std::optional<std::uint64_t> after = state_->last_delivered;
    const bool was_stale = std::exchange(state_->stale, false);
    // If request 7 was delivered but changed nothing on screen, the trees match while the ids
    // differ, so a snapshot still goes out to confirm it. A stale tree is never skipped, because
    // accept_peer held it back from the peer now waiting.
    if (!was_stale && state_->latest_root && *state_->latest_root == encoded && state_->latest_after == after) return;
    if (report.depth_cut) {
        ++state_->counters.depth_cut;
        state_->counters.last_depth_cut = name;
    }
    if (report.trimmed) {
        ++state_->counters.trimmed;
        state_->counters.last_trimmed = name;
    }
    state_->latest_root = std::move(encoded);
    state_->latest_after = after;
    // With no peer the tree is only stored, and accept_peer marks it due when one arrives.
    if (state_->connected) {
        state_->snapshot_due = true;
        signal_fd(state_->wake.get());
    }
}

bool Bridge::wants_tree() {
    std::lock_guard lock(state_->mutex);
    // Set under the same lock that accept_peer uses, so a peer arriving just after a false answer
    // finds the tree stale and wakes the loop.
    if (!state_->connected) state_->stale = true;
    return state_->connected;
}

Counters Bridge::counters() const {
    std::lock_guard lock(state_->mutex);
    return state_->counters;
}

void Bridge::close() {
    // After the first call the thread is no longer joinable, so closing again, as the destructor
    // does, has no effect.
    if (!state_ || !state_->thread.joinable()) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    signal_fd(state_->wake.get());
    // The join must come before the resets, because the serving thread uses both sockets until it
    // returns.
    state_->thread.join();
    state_->peer.reset();
    state_->listener.reset();
    ::unlink(state_->path.c_str());
}

}  // namespace agentbridge
