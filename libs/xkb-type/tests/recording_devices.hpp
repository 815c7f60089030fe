#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "xkbtype/clipboard.hpp"
#include "xkbtype/uinput.hpp"

namespace xkbtype::testing {

// One timeline of what reached the device and the pauses between.
struct Timeline {
    std::vector<std::string> entries;
    // Sees every entry as it is added (a test that merges it with another log).
    std::function<void(const std::string&)> also;

    void key(std::uint16_t code, int value) { add((value ? "+" : "-") + std::to_string(code)); }
    void pause(std::chrono::nanoseconds d) {
        add("pause " + std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) + "us");
    }
    void note(std::string s) { add(std::move(s)); }

private:
    void add(std::string entry) {
        if (also) also(entry);
        entries.push_back(std::move(entry));
    }
};

// A uinput device that records each key event into a timeline.
class RecordingSink : public UinputSink {
public:
    enum class FailAt { none, open, enable, setup, create };
    RecordingSink(std::shared_ptr<Timeline> timeline, FailAt fail_at = FailAt::none)
        : timeline_(std::move(timeline)), fail_at_(fail_at) {}

    int fail_write_number = 0;  // the Nth write fails (1-based), 0: none

    Status open(const std::string& path) override { return step(FailAt::open, "open " + path); }
    Status enable_keys(std::uint16_t first, std::uint16_t last) override {
        return step(FailAt::enable, "keys " + std::to_string(first) + "-" + std::to_string(last));
    }
    Status setup(const std::string& name) override { return step(FailAt::setup, "setup " + name); }
    Status create() override { return step(FailAt::create, "create"); }
    Status write(std::span<const InputEvent> events) override {
        if (++writes_ == fail_write_number) return std::unexpected(Error::from_errno("write", EIO));
        // Each key event comes with its report, no timestamps.
        EXPECT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].type, ev_key);
        EXPECT_EQ(events[1], (InputEvent{ev_syn, 0, 0}));
        timeline_->key(events[0].code, events[0].value);
        return {};
    }
    void destroy() override {
        if (!destroyed_) timeline_->note("destroy");
        destroyed_ = true;
    }

private:
    Status step(FailAt here, std::string what) {
        if (here == fail_at_) return std::unexpected(Error::from_errno(what, EACCES));
        timeline_->note(std::move(what));
        return {};
    }
    std::shared_ptr<Timeline> timeline_;
    FailAt fail_at_;
    int writes_ = 0;
    bool destroyed_ = false;
};

// A clipboard that notes each text it is given.
class FakeClipboard : public Clipboard {
public:
    explicit FakeClipboard(std::shared_ptr<Timeline> timeline) : timeline_(std::move(timeline)) {}
    Result<std::string> content = std::string("earlier");
    bool refuse_set = false;

    Result<std::string> get_text() override { return content; }
    Result<std::string> get_primary_text() override { return std::string(); }
    Status set_text(const std::string& text) override {
        if (refuse_set) return fail("no clipboard");
        timeline_->note("clipboard=" + text);
        content = text;
        return {};
    }

private:
    std::shared_ptr<Timeline> timeline_;
};

}  // namespace xkbtype::testing
