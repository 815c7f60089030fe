/*
 * Puts the terminal back in order when the program dies of a fatal signal or std::terminate, then
 * lets the death go on as usual. arm_crash_restore stores the descriptors and modes and installs
 * the handlers on its first call; both handlers go through give_terminal_back, which uses that
 * stored state. Disarming only clears the armed flag: the handlers stay installed and still report
 * the signal.
 */
#include "crash_guard.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <string_view>

#include "tuikit/tty.hpp"

namespace tuikit {
namespace {

// Everything here is set up before a crash and only read by the handlers.
constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

constinit std::atomic<void (*)()> before_hook{nullptr};
constinit char message_prefix[96] = "fatal signal ";
constinit std::atomic<std::size_t> message_prefix_size{13};

constinit std::atomic<bool> armed{false};
constinit int armed_tty_fd = -1;
constinit int armed_out_fd = -1;
termios armed_modes{};

constinit std::atomic<bool> installed{false};
constinit std::terminate_handler previous_terminate = nullptr;

// Uses nothing but write(2), which a signal handler may call; short writes are continued, and an
// error other than EINTR gives up.
void write_raw(int fd, const char* bytes, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, bytes, n);
        if (w > 0) {
            bytes += w;
            n -= static_cast<std::size_t>(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

void give_terminal_back() {
    if (auto hook = before_hook.load()) hook();
    // The exchange lets one caller restore: when on_terminate ends in abort, the SIGABRT handler
    // finds armed already false.
    if (!armed.exchange(false)) return;
    write_raw(armed_out_fd, detail::restore_bytes, sizeof detail::restore_bytes - 1);
    ::tcsetattr(armed_tty_fd, TCSANOW, &armed_modes);
}

const char* signal_name(int sig) {
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
    }
}

extern "C" void on_fatal_signal(int sig) {
    const int saved_errno = errno;
    // The terminal comes first, so that the message lands on the main screen and not on the
    // alternate one about to vanish.
    give_terminal_back();
    write_raw(2, message_prefix, message_prefix_size.load());
    const char* name = signal_name(sig);
    write_raw(2, name, std::strlen(name));
    write_raw(2, "\n", 1);
    errno = saved_errno;
    // The handler was reset on entry: the signal, raised again, does what it
    // would have done without us (a core dump, the exit status).
    ::raise(sig);
}

void on_terminate() {
    give_terminal_back();
    if (previous_terminate) previous_terminate();
    std::abort();
}

void install_once() {
    // A second set_terminate would return on_terminate itself as the previous handler, and it
    // would then call itself without end.
    if (installed.exchange(true)) return;
    for (const int sig : fatal_signals) {
        struct sigaction action{};
        action.sa_handler = on_fatal_signal;
        sigemptyset(&action.sa_mask);
        // SA_NODEFER leaves the signal unblocked inside its handler, so the raise there takes
        // effect at once.
        action.sa_flags = SA_RESETHAND | SA_NODEFER;
        ::sigaction(sig, &action, nullptr);
    }
    previous_terminate = std::set_terminate(on_terminate);
}

}  // namespace

void set_crash_hooks(void (*before)(), std::string_view program) {
    before_hook.store(before);
    // The prefix is built here, never in the handler.
    message_prefix_size.store(0);
    std::string_view tail = ": fatal signal ";
    if (program.empty()) tail = "fatal signal ";
    // The tail takes 15 of the 96 bytes, so a program name is cut at 81.
    const std::size_t room = sizeof message_prefix - tail.size();
    const std::size_t n = std::min(program.size(), room);
    std::memcpy(message_prefix, program.data(), n);
    std::memcpy(message_prefix + n, tail.data(), tail.size());
    message_prefix_size.store(n + tail.size());
}

namespace detail {

void arm_crash_restore(int tty_fd, int out_fd, const termios& saved) {
    // Disarmed while the fields change, so a crash in between does not restore from a half-written
    // set.
    armed.store(false);
    armed_tty_fd = tty_fd;
    armed_out_fd = out_fd;
    armed_modes = saved;
    install_once();
    armed.store(true);
}

void disarm_crash_restore() { armed.store(false); }

}  // namespace detail
}  // namespace tuikit
