// A pseudo-terminal pair for tests of terminal code: the program's end (the
// slave) and the terminal's end (the master), with reads that wait for what
// is expected (a pty hands output over asynchronously).
#pragma once

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace testing_pty {

class Pty {
public:
    explicit Pty(unsigned short columns = 40, unsigned short rows = 10) {
        winsize ws{};
        ws.ws_col = columns;
        ws.ws_row = rows;
        if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) std::abort();
        ::tcgetattr(slave, &original);
    }
    ~Pty() {
        if (master >= 0) ::close(master);
        if (slave >= 0) ::close(slave);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    // Everything written to the terminal so far: a marker is written after it
    // and read back.
    std::string output() const {
        constexpr std::string_view marker = "<<marker>>";
        if (::write(slave, marker.data(), marker.size()) != ssize_t(marker.size())) return "write failed";
        std::string out = read_until(marker);
        const std::size_t at = out.rfind(marker);
        return at == std::string::npos ? "no marker: " + out : out.substr(0, at);
    }
    // What the program wrote, waiting up to 10 s for `expected` to be all there.
    std::string read_until(std::string_view expected) const {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (out.find(expected) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char bytes[4096];
            const ssize_t n = ::read(master, bytes, sizeof bytes);
            if (n <= 0) break;
            out.append(bytes, static_cast<std::size_t>(n));
        }
        return out;
    }
    // Typed at the terminal.
    bool type(std::string_view bytes) const {
        return ::write(master, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    }
    termios modes() const {
        termios t{};
        ::tcgetattr(slave, &t);
        return t;
    }

    int master = -1;
    int slave = -1;
    termios original{};
};

inline bool same_modes(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

}  // namespace testing_pty
