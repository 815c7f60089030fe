/*
 * Turns key events into evdev records and writes them to a FIFO that a reader opens in place of a
 * device. Presses, releases and chords all reach it through key() and write_raw().
 */
#include "support/fifo_keyboard.hpp"

#include <fcntl.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace parlox::testing {

FifoKeyboard::FifoKeyboard(std::filesystem::path path) : path_(std::move(path)) {
    // Fails when the path already exists, so each keyboard needs a fresh one.
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path_.string() + " failed");
    // Read-write: opening never waits for a reader, and the end stays a writer.
    writer_.reset(::open(path_.c_str(), O_RDWR | O_CLOEXEC));
    if (!writer_) throw std::runtime_error("cannot open " + path_.string());
}

std::string input_record(std::uint16_t type, std::uint16_t code, std::int32_t value) {
    // Zeroed first, so the time stamp is zero.
    input_event ev{};
    ev.type = type;
    ev.code = code;
    ev.value = value;
    return std::string(reinterpret_cast<const char*>(&ev), sizeof ev);
}

void FifoKeyboard::key(std::uint16_t code, std::int32_t value) {
    // One write carries both records, so the key and its report go in together.
    write_raw(input_record(EV_KEY, code, value) + input_record(EV_SYN, SYN_REPORT, 0));
}

void FifoKeyboard::chord(std::initializer_list<std::uint16_t> codes) {
    for (auto c : codes) press(c);
    std::vector<std::uint16_t> reversed(codes);
    // Codes A, B give press A, press B, release B, release A.
    for (auto it = reversed.rbegin(); it != reversed.rend(); ++it) release(*it);
}

void FifoKeyboard::write_raw(const std::string& bytes) {
    // A failed write returns -1 and so throws here too.
    if (::write(writer_.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        throw std::runtime_error("short write to " + path_.string());
    }
}

}  // namespace parlox::testing
