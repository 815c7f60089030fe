#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace parlox::testing {

// Collects the process's log lines while it lives, then logs to standard
// error again. `filter` is a PARLOX_LOG value.
class LogCapture {
public:
    explicit LogCapture(std::string filter = "debug") {
        log::Options o;
        o.filter_value = std::move(filter);
        o.color = false;
        o.sink = [this](std::string_view line) {
            std::lock_guard lk(m_);
            lines_.emplace_back(line);
            cv_.notify_all();
        };
        log::init(o);
    }
    ~LogCapture() {
        log::Options o;
        o.color = false;
        o.stream = stderr;
        log::init(o);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // As written: "<time stamp> LEVEL target: message".
    std::vector<std::string> lines() const {
        std::lock_guard lk(m_);
        return lines_;
    }
    // Without the time stamp: " WARN target: message".
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& l : lines()) out.push_back(l.substr(l.find(' ') + 1));
        return out;
    }
    // The messages, each followed by a line feed.
    std::string joined_messages() const {
        std::string out;
        for (const auto& m : messages()) out += m + "\n";
        return out;
    }
    std::size_t count(std::string_view text) const {
        std::size_t n = 0;
        for (const auto& l : lines()) n += l.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    bool contains(std::string_view text) const { return count(text) > 0; }
    // Waits until a line holds `text`; false when none did within `limit`.
    bool wait_for(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, limit, [&] {
            for (const auto& l : lines_) {
                if (l.find(text) != std::string::npos) return true;
            }
            return false;
        });
    }

private:
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::vector<std::string> lines_;
};

// Whether a message (without its time stamp) holds a match of the regular
// expression `pattern`.
bool any_message_matches(const LogCapture& log, const std::string& pattern);

}  // namespace parlox::testing
