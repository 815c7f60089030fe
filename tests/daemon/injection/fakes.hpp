// Stand-ins for the injector, the clipboard, the keyboards and the clock of
// the injection tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "daemon/injection/injection_front.hpp"
#include "xkbtype/clipboard.hpp"
#include "xkbtype/keyboard.hpp"
#include "xkbtype/uinput.hpp"

namespace parlox::daemon::injection::testing {

// What the fake injectors were asked, in order: "type Hello", "chord 29+47".
struct Journal {
    // Guards the fields below. The methods take it themselves; code that writes made or key_delay
    // directly has to lock it first.
    std::mutex m;
    std::vector<std::string> events;
    // Counts injectors built, over all the openers that share this journal, so a rebuilt injector
    // shows as 2.
    int made = 0;
    std::optional<std::chrono::nanoseconds> key_delay;

    void add(std::string e) {
        std::lock_guard lk(m);
        events.push_back(std::move(e));
    }
    // Returns a copy, so a test can compare it while an injector may still be adding events.
    std::vector<std::string> snapshot() {
        std::lock_guard lk(m);
        return events;
    }
};

struct InjectorScript {
    // The count belongs to one injector. A replacement starts again from zero, so with 1 its first
    // chord fails too.
    int failing_chord = 0;  // the Nth chord fails (1-based); 0: none
    bool typing_fails = false;
};

// Types by character, asking the stop check before each one.
class FakeInjector final : public xkbtype::KeyInjector {
public:
    FakeInjector(std::shared_ptr<Journal> journal, InjectorScript script)
        : journal_(std::move(journal)), script_(script) {}

    // A scripted failure returns before anything is journaled. A stop still journals what was
    // typed so far, so a stop before the first character leaves "type " with nothing after it.
    xkbtype::Result<xkbtype::TypeOutcome> type_text(std::string_view text,
                                                    const xkbtype::StopCheck& should_stop) override {
        if (script_.typing_fails) return xkbtype::fail("the device went away");
        std::string typed;
        auto outcome = xkbtype::TypeOutcome::done();
        for (std::size_t i = 0; i < text.size();) {
            // Takes in the UTF-8 continuation bytes (10xxxxxx), so a character is never split: the
            // two bytes of "\xc3\xb6" make one step and one stop check.
            std::size_t n = 1;
            while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
            // The check and the outcome both use a byte offset, not a character count, so the
            // caller can cut the text there.
            if (should_stop && should_stop(i)) {
                outcome = xkbtype::TypeOutcome::stopped(i);
                break;
            }
            typed += text.substr(i, n);
            i += n;
        }
        journal_->add("type " + typed);
        return outcome;
    }
    xkbtype::Status backspace(std::size_t count) override {
        journal_->add("backspace " + std::to_string(count));
        return {};
    }
    xkbtype::Status send_chord(std::span<const std::uint16_t> codes) override {
        // Counting comes before comparing, so the first chord is 1 and a script value of 0 never
        // matches. A refused chord is not journaled.
        if (++chords_ == script_.failing_chord) return xkbtype::fail("the chord was refused");
        std::string e = "chord ";
        for (std::size_t i = 0; i < codes.size(); ++i) e += (i ? "+" : "") + std::to_string(codes[i]);
        journal_->add(e);
        return {};
    }
    void set_key_delay(std::chrono::nanoseconds delay) override {
        std::lock_guard lk(journal_->m);
        journal_->key_delay = delay;
    }

private:
    std::shared_ptr<Journal> journal_;
    InjectorScript script_;
    int chords_ = 0;
};

// Openers whose every kind makes a FakeInjector with `script`.
inline InjectorOpeners fake_openers(std::shared_ptr<Journal> journal, InjectorScript script = {}) {
    // Captures the shared journal and the script by value, so the openers stay usable after this
    // function returns.
    auto make = [journal, script]() -> InjectorResult {
        {
            std::lock_guard lk(journal->m);
            ++journal->made;
        }
        return KeyInjectorPtr(std::make_unique<FakeInjector>(journal, script));
    };
    InjectorOpeners o;
    // Every variable reads as unset, so the choice of a backend does not depend on the session
    // running the tests.
    o.env = [](const std::string&) { return std::nullopt; };
    o.uinput = [make](std::chrono::nanoseconds, bool) { return make(); };
    o.wayland_vk = [make](std::chrono::nanoseconds) { return make(); };
    o.xtest = [make](std::chrono::nanoseconds) { return make(); };
    return o;
}

class FakeClipboard final : public xkbtype::Clipboard {
public:
    explicit FakeClipboard(std::string text = {}) : text_(std::move(text)) {}
    // Set these before the clipboard is used by another thread; the test writes them without the
    // lock.
    bool get_fails = false;
    bool set_fails = false;

    xkbtype::Result<std::string> get_text() override {
        std::lock_guard lk(m_);
        if (get_fails) return xkbtype::fail("the clipboard holds an image");
        return text_;
    }
    xkbtype::Status set_text(const std::string& text) override {
        std::lock_guard lk(m_);
        // A refused write leaves the earlier text in place, which the tests rely on when they
        // check the contents afterwards.
        if (set_fails) return xkbtype::fail("no clipboard owner");
        text_ = text;
        return {};
    }
    xkbtype::Result<std::string> get_primary_text() override { return std::string(); }
    // Reads past get_fails, so a test can check the contents of a clipboard that the front cannot
    // read.
    std::string text() {
        std::lock_guard lk(m_);
        return text_;
    }

private:
    std::mutex m_;
    std::string text_;
};

// Answers in turn, the last one again and again.
class FakeProbe final : public ModifierProbe {
public:
    explicit FakeProbe(std::vector<bool> answers) : answers_(std::move(answers)) {}
    void refresh() override {
        std::lock_guard lk(m_);
        ++refreshes;
    }
    bool any_modifier_held() override {
        std::lock_guard lk(m_);
        ++asked;
        // Without this return, size() - 1 below would wrap around and index an empty vector.
        if (answers_.empty()) return false;
        // With answers {false, true} the calls give false, true, true and so on: the index stops
        // at the last element while next_ keeps counting.
        return answers_[std::min(next_++, answers_.size() - 1)];
    }
    int refreshes = 0;
    int asked = 0;

private:
    std::mutex m_;
    std::vector<bool> answers_;
    std::size_t next_ = 0;
};

// Time that moves only when something sleeps.
struct FakeTime {
    std::mutex m;
    // Starts at the clock's epoch, so now - SteadyTime{} is the total time slept: after sleeps of
    // 50 ms and 500 ms it is 550 ms.
    SteadyTime now{};
    std::vector<std::chrono::nanoseconds> sleeps;
    // Called after each sleep, with the time since the start.
    std::function<void(std::chrono::nanoseconds)> on_sleep;

    // Both functions hold a pointer to this object, so it must outlive every clock taken from it.
    WaitClock clock() {
        return {
            .now =
                [this] {
                    std::lock_guard lk(m);
                    return now;
                },
            .sleep =
                [this](std::chrono::nanoseconds d) {
                    std::function<void(std::chrono::nanoseconds)> hook;
                    std::chrono::nanoseconds since;
                    {
                        std::lock_guard lk(m);
                        now += d;
                        sleeps.push_back(d);
                        since = now - SteadyTime{};
                        // Copied under the lock and called after it is released, because a hook
                        // that asks for the time would otherwise lock the same mutex twice.
                        hook = on_sleep;
                    }
                    if (hook) hook(since);
                },
        };
    }
};

// uinput without a kernel: one step fails with `err`, key events are kept.
class RecordingSink final : public xkbtype::UinputSink {
public:
    enum class FailAt { none, open, create };
    RecordingSink(std::shared_ptr<std::vector<std::uint16_t>> pressed, FailAt fail_at = FailAt::none, int err = 0)
        : pressed_(std::move(pressed)), fail_at_(fail_at), err_(err) {}

    xkbtype::Status open(const std::string& path) override { return step(FailAt::open, "cannot open " + path); }
    xkbtype::Status enable_keys(std::uint16_t, std::uint16_t) override { return {}; }
    xkbtype::Status setup(const std::string&) override { return {}; }
    xkbtype::Status create() override { return step(FailAt::create, "cannot create the device"); }
    // Keeps key presses (value 1) and drops releases, repeats and other event types, so one typed
    // letter gives one code.
    xkbtype::Status write(std::span<const xkbtype::InputEvent> events) override {
        for (const auto& e : events)
            if (e.type == xkbtype::ev_key && e.value == 1) pressed_->push_back(e.code);
        return {};
    }
    void destroy() override {}

private:
    // The single place where the scripted failure is raised; err_ counts just when fail_at_ names
    // the step that is running.
    xkbtype::Status step(FailAt here, std::string what) {
        if (here == fail_at_) return std::unexpected(xkbtype::Error::from_errno(std::move(what), err_));
        return {};
    }
    std::shared_ptr<std::vector<std::uint16_t>> pressed_;
    FailAt fail_at_;
    int err_;
};

}  // namespace parlox::daemon::injection::testing
