#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "util/unique_fd.hpp"

namespace parlox::testing {

// A FIFO standing in for an evdev node: the test writes `struct input_event`
// records into it. The write end is opened on creation, since a FIFO without
// a writer reads as end of file.
class FifoKeyboard {
public:
    explicit FifoKeyboard(std::filesystem::path path);
    const std::filesystem::path& path() const { return path_; }

    // One EV_KEY record (value 1 press, 0 release, 2 repeat), then EV_SYN.
    void key(std::uint16_t code, std::int32_t value);
    void press(std::uint16_t code) { key(code, 1); }
    void release(std::uint16_t code) { key(code, 0); }
    // Presses each in turn, then releases them in reverse.
    void chord(std::initializer_list<std::uint16_t> codes);
    void write_raw(const std::string& bytes);
    // The end of the device, as an unplugged one.
    void close() { writer_.reset(); }

private:
    std::filesystem::path path_;
    UniqueFd writer_;
};

// The bytes of one record.
std::string input_record(std::uint16_t type, std::uint16_t code, std::int32_t value);

}  // namespace parlox::testing
