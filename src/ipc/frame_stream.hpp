#pragma once

// The frame codec on the runtime loop: a connected stream socket whose reads
// and writes wait for readiness only when the socket has nothing (or no
// room). A request usually sits in the socket by the time it is accepted, and
// a reply always fits: a codec tried on native_handle() first, and run only
// when it would block, never suspends on the common path; each suspension
// costs a trip through the loop, more than the whole request.

#include <memory>
#include <string>

#include "ipc/frame_io.hpp"
#include "runtime/task.hpp"
#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace parlox::ipc {

class FrameStream {
public:
    // Takes over a connected stream socket; its waits run on `ex`.
    FrameStream(runtime::Executor ex, UniqueFd socket);
    ~FrameStream();
    FrameStream(const FrameStream&) = delete;
    FrameStream& operator=(const FrameStream&) = delete;

    int native_handle() const;

    // Drives the codec to the end within the phase's limit, counted from this
    // call: past it, the pending wait is cancelled and the error is
    // phase_timed_out(phase).
    runtime::Task<Status> run(FrameReader& reader, Phase phase);
    runtime::Task<Status> run(FrameWriter& writer, Phase phase);

    // The whole frame, then the writing side shut down.
    runtime::Task<Status> write_frame(std::string frame, Phase phase);

private:
    struct State;
    template <typename Codec>
    runtime::Task<Status> drive(Codec& codec, bool reading, Phase phase);

    runtime::Executor ex_;
    // The socket until a wait needs the loop's socket and timer (state_).
    UniqueFd fd_;
    std::shared_ptr<State> state_;
};

}  // namespace parlox::ipc
