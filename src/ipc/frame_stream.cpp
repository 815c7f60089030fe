#include "ipc/frame_stream.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>

#include "runtime/asio.hpp"

namespace parlox::ipc {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

struct FrameStream::State {
    State(runtime::Executor ex, UniqueFd fd) : socket(runtime::asio_executor(ex)), timer(runtime::asio_executor(ex)) {
        boost::system::error_code ec;
        socket.assign(asio::local::stream_protocol(), fd.get(), ec);
        if (ec) {
            failed = ec.value();
            return;  // the descriptor closes with `fd`
        }
        fd.release();
    }

    Socket socket;
    asio::steady_timer timer;
    int failed = 0;  // errno of a socket the loop would not take
    // Touched on the stream's executor only. A timer handler of an earlier
    // phase may still be queued when the next phase starts: the generation
    // tells it apart.
    std::uint64_t phase = 0;
    bool expired = false;
};

template <typename Codec>
runtime::Task<Status> FrameStream::drive(Codec& codec, bool reading, Phase phase) {
    // Made at the first wait: most requests and replies go through without
    // one, and the loop's socket and timer cost more than the exchange.
    if (!state_) state_ = std::make_shared<State>(ex_, std::move(fd_));
    // Holds the state for the whole phase, whatever becomes of this object.
    const std::shared_ptr<State> s = state_;
    if (s->failed) co_return std::unexpected(Error::from_errno("failed to watch the socket", s->failed));
    const Socket::wait_type what = reading ? Socket::wait_read : Socket::wait_write;
    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t generation = ++s->phase;
    s->expired = false;
    bool armed = false;
    Status result;
    for (;;) {
        auto step = codec.advance(s->socket.native_handle());
        if (!step) {
            result = std::unexpected(step.error());
            break;
        }
        if (*step == Progress::Done) break;
        if (phase.limit && !armed) {
            armed = true;
            s->timer.expires_at(start + *phase.limit);
            s->timer.async_wait([weak = std::weak_ptr<State>(s),
                                 generation](const boost::system::error_code& ec) {
                auto st = weak.lock();
                if (ec || !st || st->phase != generation) return;
                st->expired = true;
                boost::system::error_code ignored;
                st->socket.cancel(ignored);
            });
        }
        boost::system::error_code ec;
        if (!s->expired) co_await s->socket.async_wait(what, asio::redirect_error(runtime::use_task, ec));
        if (s->expired) {
            result = std::unexpected(phase_timed_out(phase));
            break;
        }
        if (ec) {
            result = std::unexpected(Error::from_errno("failed to wait for the socket", ec.value()));
            break;
        }
    }
    if (armed) s->timer.cancel();
    co_return result;
}

FrameStream::FrameStream(runtime::Executor ex, UniqueFd socket) : ex_(std::move(ex)), fd_(std::move(socket)) {}

FrameStream::~FrameStream() {
    if (state_) state_->timer.cancel();
}

int FrameStream::native_handle() const { return state_ ? state_->socket.native_handle() : fd_.get(); }

runtime::Task<Status> FrameStream::run(FrameReader& reader, Phase phase) {
    return drive(reader, true, phase);
}

runtime::Task<Status> FrameStream::run(FrameWriter& writer, Phase phase) {
    return drive(writer, false, phase);
}

// Tried on the socket before anything else: a reply always fits.
runtime::Task<Status> FrameStream::write_frame(std::string frame, Phase phase) {
    FrameWriter writer(std::move(frame));
    auto step = writer.advance(native_handle());
    if (!step) co_return std::unexpected(step.error());
    if (*step == Progress::Done) co_return Status{};
    const Status done = co_await run(writer, phase);
    co_return done;
}

}  // namespace parlox::ipc
