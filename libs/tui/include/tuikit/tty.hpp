// The real terminal on two descriptors. init() takes it over: raw mode, the
// alternate screen, the cursor hidden, bracketed paste on. restore() undoes
// each step that was done and may run any number of times. While the
// terminal is taken, a crash (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT or
// std::terminate) gives it back too: the caller's hook runs first, then bytes
// built in advance are written and the saved terminal modes set again, with
// async-signal-safe calls only, before the crash goes on.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "tuikit/backend.hpp"
#include "tuikit/decoder.hpp"
#include "tuikit/renderer.hpp"

namespace tuikit {

class SignalPipe;

class TtyBackend : public Backend {
public:
    explicit TtyBackend(int in_fd = 0, int out_fd = 1);
    ~TtyBackend() override;  // restores
    TtyBackend(const TtyBackend&) = delete;
    TtyBackend& operator=(const TtyBackend&) = delete;

    std::expected<void, Error> init();
    void restore();
    bool active() const { return raw_ || screen_; }

    std::expected<Size, Error> size() override;
    std::expected<void, Error> present(const Buffer* shown, const Buffer& next) override;
    // A resize arrives as a ResizeEvent, with no key pressed.
    std::expected<PollResult, Error> poll(std::chrono::milliseconds timeout,
                                          std::span<const int> extra_fds = {}) override;
    std::optional<Event> next_event() override;
    // While `sink` is set, what the terminal sends is also added to it (up
    // to 4096 bytes in all) before it is read as events, and poll returns
    // once some came; none ends that. Answers to the program's own queries
    // are no events, so a caller waiting for one takes it from there.
    void copy_input_to(std::string* sink) { copy_ = sink; }

private:
    struct Saved;
    int in_fd_;
    int out_fd_;
    std::unique_ptr<Saved> saved_;  // the terminal modes from before init()
    bool raw_ = false;
    bool screen_ = false;  // alternate screen, hidden cursor, bracketed paste
    bool fresh_ = true;    // the next frame is painted whole
    std::unique_ptr<SignalPipe> resize_;
    Decoder decoder_;
    std::deque<Event> events_;
    std::vector<Event> decoded_;
    Renderer renderer_;
    std::string out_;
    std::string* copy_ = nullptr;
};

// What runs when the program crashes with the terminal taken over. `before`
// must be async-signal-safe (the event loop points descriptor 2 back at the
// real standard error there); `program` names the crash message on
// descriptor 2 ("parlox: fatal signal SIGSEGV"). Nothing is installed until
// a TtyBackend is first initialised.
void set_crash_hooks(void (*before)(), std::string_view program);

// Writes all of `bytes`, retrying short writes and EINTR, waiting at most
// `limit` for a descriptor that does not take them.
std::expected<void, Error> write_all(int fd, std::string_view bytes,
                                     std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace tuikit
