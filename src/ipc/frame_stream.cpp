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
    State(runtime::Executor ex, UniqueFd f)
        : fd(std::move(f)), socket(runtime::asio_executor(ex)), timer(runtime::asio_executor(ex)) {}

    int native_handle() { return fd ? fd.get() : socket.native_handle(); }

    // Registered with the loop only when a wait is needed: most requests and
    // replies go through without one, and the registration costs more.
    Status watch() {
        if (!fd) return {};
        boost::system::error_code ec;
        socket.assign(asio::local::stream_protocol(), fd.get(), ec);
        if (ec) return std::unexpected(Error::from_errno("failed to watch the socket", ec.value()));
        fd.release();
        return {};
    }

    UniqueFd fd;
    Socket socket;
    asio::steady_timer timer;
    // Touched on the stream's executor only. A timer handler of an earlier
    // phase may still be queued when the next phase starts: the generation
    // tells it apart.
    std::uint64_t phase = 0;
    bool expired = false;
};

template <typename Codec>
runtime::Task<Status> FrameStream::drive(Codec& codec, bool reading, Phase phase) {
    // Holds the state for the whole phase, whatever becomes of this object.
    const std::shared_ptr<State> s = state_;
    const Socket::wait_type what = reading ? Socket::wait_read : Socket::wait_write;
    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t generation = ++s->phase;
    s->expired = false;
    bool armed = false;
    Status result;
    for (;;) {
        auto step = codec.advance(s->native_handle());
        if (!step) {
            result = std::unexpected(step.error());
            break;
        }
        if (*step == Progress::Done) break;
        if (auto watched = s->watch(); !watched) {
            result = watched;
            break;
        }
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

FrameStream::FrameStream(runtime::Executor ex, UniqueFd socket)
    : state_(std::make_shared<State>(std::move(ex), std::move(socket))) {}

FrameStream::~FrameStream() { state_->timer.cancel(); }

int FrameStream::native_handle() const { return state_->native_handle(); }

runtime::Task<Status> FrameStream::run(FrameReader& reader, Phase phase) {
    return drive(reader, true, phase);
}

runtime::Task<Status> FrameStream::run(FrameWriter& writer, Phase phase) {
    return drive(writer, false, phase);
}

runtime::Task<Result<std::string>> FrameStream::read_frame(Phase phase) {
    FrameReader reader;
    const Status done = co_await run(reader, phase);
    if (!done) co_return std::unexpected(done.error());
    co_return reader.take_body();
}

runtime::Task<Status> FrameStream::write_frame(std::string frame, Phase phase) {
    FrameWriter writer(std::move(frame));
    const Status done = co_await run(writer, phase);
    co_return done;
}

}  // namespace parlox::ipc
