// Signals turned into bytes on a pipe, so that a loop waiting in poll() sees
// them as a readable descriptor. One pipe per signal at a time: a second
// SignalPipe for the same signal takes it over until it is destroyed.
#pragma once

#include <initializer_list>
#include <memory>
#include <cstdint>
#include <vector>

namespace tuikit {

class SignalPipe {
public:
    explicit SignalPipe(std::initializer_list<int> signals);
    ~SignalPipe();
    SignalPipe(const SignalPipe&) = delete;
    SignalPipe& operator=(const SignalPipe&) = delete;

    // Readable while a signal waits to be taken; -1 when the pipe could not
    // be made.
    int fd() const { return read_fd_; }
    bool ok() const { return read_fd_ >= 0; }
    // The signals that came since the last call, in order (a signal that
    // came twice is there twice).
    std::vector<int> take();

    // Whether a SignalPipe caught `later` after it last caught `earlier`
    // (false when it never caught `later`), as the handlers saw them,
    // whether or not take() has read them yet.
    static bool caught_since(int later, int earlier);

private:
    int read_fd_ = -1;
    int write_fd_ = -1;
    std::uint64_t seen_ = 0;  // the handlers' written bytes at the last take()
    std::vector<int> signals_;
    std::vector<int> previous_writers_;
    struct Saved;
    std::vector<std::unique_ptr<Saved>> saved_;
};

}  // namespace tuikit
