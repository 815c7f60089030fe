/*
 * Replaces the connection to the compositor with a log of readable lines. Each request appends to
 * a VkLog that the test shares, and keymap also inspects the uploaded file and notes whatever is
 * wrong with it. Flushes and round trips are counted so that a chosen one can fail.
 */
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "xkbtype/wayland_vk.hpp"

namespace xkbtype::testing {

// What reached the compositor, one line per request:
// "keymap Greek_OMEGA EuroSign" (the level-3 symbols, "-" for none),
// "+30@12" / "-30@12" (key down / up, evdev code, time), "mods 128".
struct VkLog {
    std::vector<std::string> requests;
    std::vector<std::string> keymap_texts;
    std::vector<std::string> fd_problems;  // what was wrong with an uploaded file
    int flushes = 0;
    int round_trips = 0;
    int fail_flush = 0;  // the Nth flush (1-based) fails, 0: none
    // Counted like fail_flush, but over round trips.
    int fail_round_trip = 0;

    // Selects by first character: 'k' for keymaps, '+' or '-' for keys, 'm' for modifiers.
    std::vector<std::string> only(char kind) const {
        std::vector<std::string> out;
        for (const auto& r : requests)
            if (r[0] == kind) out.push_back(r);
        return out;
    }
};

class FakeVkWire : public VkWire {
public:
    // Sharing the log lets a test read it after handing the wire over to its owner.
    explicit FakeVkWire(std::shared_ptr<VkLog> log) : log_(std::move(log)) {}

    void keymap(int fd, std::uint32_t size) override {
        char link[256] = "";
        // The link names the file behind the descriptor. readlink adds no terminator and returns
        // -1 on failure, so the length is taken from n and a failure gives an empty target.
        auto n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
        std::string target(link, n > 0 ? static_cast<std::size_t>(n) : 0);
        if (!target.starts_with("/memfd:parlox-keymap")) log_->fd_problems.push_back("not the memfd: " + target);
        if (!(::fcntl(fd, F_GETFD) & FD_CLOEXEC)) log_->fd_problems.push_back("no close-on-exec");
        struct stat st {};
        ::fstat(fd, &st);
        if (static_cast<std::uint32_t>(st.st_size) != size) log_->fd_problems.push_back("size differs from the file");
        std::string data(size, '\0');
        // pread leaves the descriptor's file offset where it was.
        if (::pread(fd, data.data(), size, 0) != static_cast<ssize_t>(size)) log_->fd_problems.push_back("short file");
        if (data.empty() || data.back() != '\0') log_->fd_problems.push_back("no NUL at the end");
        // The announced size counts the closing NUL, which is dropped before the text is kept.
        if (!data.empty()) data.pop_back();
        log_->keymap_texts.push_back(data);
        std::string entry = "keymap";
        // For each FOUR_LEVEL key, takes the last symbol on its line: from a line ending ",
        // EuroSign ]" it takes "EuroSign". Moving on by one keeps the search from finding the same
        // key again.
        for (std::size_t at = 0; (at = data.find("type=\"FOUR_LEVEL\"", at)) != std::string::npos; ++at) {
            auto line_end = data.find('\n', at);
            auto last = data.rfind(", ", line_end);
            auto sym = data.substr(last + 2, data.find(' ', last + 2) - last - 2);
            if (sym != "NoSymbol") entry += " " + sym;
        }
        log_->requests.push_back(entry == "keymap" ? "keymap -" : entry);
    }
    void key(std::uint32_t time_ms, std::uint32_t code, bool pressed) override {
        log_->requests.push_back((pressed ? "+" : "-") + std::to_string(code) + "@" + std::to_string(time_ms));
    }
    void modifiers(std::uint32_t depressed, std::uint32_t latched, std::uint32_t locked,
                   std::uint32_t group) override {
        std::string entry = "mods " + std::to_string(depressed);
        // Any other nonzero field changes the entry, so a comparison with plain "mods 128" fails.
        if (latched || locked || group) entry += " (latched, locked or group set)";
        log_->requests.push_back(entry);
    }
    Status flush() override {
        // The count is raised first, so it starts at 1 and a setting of 0 never matches.
        if (++log_->flushes == log_->fail_flush) return fail("broken pipe");
        return {};
    }
    Status round_trip() override {
        if (++log_->round_trips == log_->fail_round_trip) return fail("the compositor did not answer within 2 s");
        return {};
    }

private:
    std::shared_ptr<VkLog> log_;
};

}  // namespace xkbtype::testing
