/*
 * Gathers text pieces from a channel into batches, has each batch typed as it ends and returns the
 * joined text. The run loop collects pieces until a quiet gap, flush cleans the batch and decides
 * on a leading space, and type hands it to the injector on the blocking pool. What gets through
 * flush is added to typed_, which is used to space the next batch, to fill the clipboard at the
 * end and as the result. A stop seen along the way drops the text still pending and skips the
 * clipboard. A failed typing does not end the run; it sets not_typed_, which calls for the
 * clipboard copy even if the settings did not.
 */
#include "daemon/dictation/streaming_text_worker.hpp"

#include <exception>

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "config/vocabulary.hpp"
#include "daemon/injection/terminal_text.hpp"
#include "fillerremove/filler_remove.hpp"
#include "log/log.hpp"
#include "replacements/replacement_rules.hpp"
#include "runtime/pair.hpp"
#include "runtime/timer.hpp"
#include "util/utf8.hpp"
#include "window/tracker.hpp"

namespace parlox::daemon {

namespace {

constexpr const char* kDictationStreamingTextWorkerLog = "parloxd::dictation::stream";

struct Deadline {};
struct Closed {};
using Next = std::variant<std::string, Closed, Deadline>;

// The next piece, or the deadline; a piece taken as the deadline passes is
// still returned.
runtime::Task<Next> next_piece(runtime::Receiver<std::string>& pieces, std::chrono::steady_clock::time_point deadline) {
    // Both tasks race afresh for each piece, so a caller that wants a longer window passes a later
    // deadline on its next call.
    auto racing = runtime::first_of(pieces.recv(), runtime::sleep_until(deadline));
    auto outcome = co_await std::move(racing);
    // Two optionals are nested here: the outer one is set when the receive finished, the inner one
    // is empty when the channel has ended. Testing only the outer one would take the end of the
    // channel for a piece.
    if (outcome.a) {
        if (*outcome.a) co_return std::move(**outcome.a);
        co_return Closed{};
    }
    co_return Deadline{};
}

bool ends_blank(std::string_view text) {
    if (text.empty()) return false;
    // Steps back over UTF-8 continuation bytes (10xxxxxx) to the start of the last character, so
    // that a multi-byte blank is recognised. For the bytes C2 A0 it starts on A0, moves to C2 and
    // decodes U+00A0. The test on `at` keeps malformed text from running past the front.
    std::size_t at = text.size() - 1;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    std::size_t pos = at;
    return utf8::is_white_space(utf8::next(text, pos));
}

bool starts_blank(std::string_view text) {
    if (text.empty()) return false;
    std::size_t pos = 0;
    return utf8::is_white_space(utf8::next(text, pos));
}

// "quoted", with quotes, backslashes and control characters escaped.
std::string escaped_quote(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        // Where char is signed, a byte from 0x80 up would be negative and pass the `< 0x20` test
        // below; unsigned, it is copied as it is and UTF-8 text stays readable.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", u);
        } else {
            out += c;
        }
    }
    return out + "\"";
}

class Worker {
public:
    explicit Worker(TextWorkerInputs in) : in_(std::move(in)) {}

    runtime::Task<std::string> run() {
        for (;;) {
            if (stopped()) break;
            auto first = in_.pieces.recv();
            auto piece = co_await std::move(first);
            // The stop is tested again because it may have been set while the receive was waiting;
            // the piece just taken is then dropped.
            if (!piece || stopped()) break;
            std::string batch = std::move(*piece);
            bool closed = false;
            // The window starts with the first piece, not with the wait for it, so a long silence
            // before speech costs nothing.
            auto deadline = std::chrono::steady_clock::now() + in_.timings.batch_window;
            for (;;) {
                auto more = next_piece(in_.pieces, deadline);
                Next next = co_await std::move(more);
                if (auto* p = std::get_if<std::string>(&next)) {
                    // Pieces are spaced against each other here and whole batches in flush. With
                    // server turns the pieces are joined exactly as they came.
                    if (!in_.server_turns && config::punctuation_boundary(batch, *p)) batch += ' ';
                    batch += *p;
                    // Each piece moves the deadline on. With the default 150 ms, pieces at 0, 100
                    // and 200 ms put it at 150, 250 and 350 ms, so all three form one batch that
                    // is flushed at 350 ms. Steady pieces with shorter gaps keep the batch open
                    // with no upper limit.
                    deadline = std::chrono::steady_clock::now() + in_.timings.batch_window;
                    continue;
                }
                closed = std::holds_alternative<Closed>(next);
                break;
            }
            // A channel that closed still has its last batch flushed; `closed` is looked at only
            // afterwards.
            auto flushing = flush(std::move(batch));
            const bool go_on = co_await std::move(flushing);
            if (!go_on || closed) break;
        }
        in_.pieces.close();
        // After a stop, pieces may still be queued; they are thrown away here and do not reach
        // typed_.
        while (in_.pieces.try_recv()) {
        }
        auto copying = copy_to_clipboard();
        co_await std::move(copying);
        // typed_ may be moved out only now, since the clipboard step above reads it.
        co_return std::move(typed_);
    }

private:
    bool stopped() const { return in_.stop && in_.stop->load(); }

    // False when the worker must end (a stop was seen).
    runtime::Task<bool> flush(std::string batch) {
        // Must be worked out before the next line overwrites prev_ended_blank_, and on the raw
        // batch, before cleaning can change its edges. With server turns a space may be added only
        // where the back end sent a blank on either side of the join.
        const bool may_lead = !in_.server_turns || prev_ended_blank_ || starts_blank(batch);
        prev_ended_blank_ = ends_blank(batch);
        if (in_.fillers) batch = fillerremove::clean_fillers(*in_.fillers, batch);
        // A batch that cleaning emptied is no reason to end the worker, so this returns true; the
        // same holds for the two tests below.
        if (batch.empty()) co_return true;
        if (in_.rules) batch = replacements::apply_replacements(*in_.rules, batch);
        if (batch.empty()) co_return true;
        batch = injection::strip_control_chars(batch);
        if (batch.empty()) co_return true;
        std::string text = may_lead && config::punctuation_boundary(typed_, batch) ? " " + batch : batch;
        // Last look at the stop before anything is typed. The batch is then left out of typed_
        // too.
        if (stopped()) co_return false;
        if (!in_.clipboard_only) {
            auto typing = type(std::move(text));
            text = co_await std::move(typing);
        }
        // Added even when typing failed or was cut short, so the clipboard copy and the result
        // hold the whole text.
        typed_ += text;
        co_return true;
    }

    // Types `text` and returns it as it was typed (folded for a terminal).
    runtime::Task<std::string> type(std::string text) {
        // Only the first batch brings the window forward. The flag is set before the attempt, so a
        // failed refocus is not tried again and later batches leave the focus where the user has
        // put it.
        if (!refocused_) {
            refocused_ = true;
            if (in_.source_window) {
                auto tracker = in_.window_tracker;
                auto focusing = runtime::run_blocking(*in_.pool, [tracker, id = *in_.source_window] {
                    return window::refocus(*tracker, id);
                });
                Result<bool> moved = co_await std::move(focusing);
                if (!moved) {
                    log::warn(kDictationStreamingTextWorkerLog, "failed to refocus window {} before typing: {}", *in_.source_window,
                              moved.error().full_text());
                } else if (*moved) {
                    // Only a window that was given the focus needs the moment.
                    co_await runtime::sleep_for(in_.timings.refocus_settle);
                }
            }
        }
        // The terminal question is asked only for text with a line break, as only such text would
        // be changed by the answer.
        if (injection::has_line_break(text)) {
            auto tracker = in_.window_tracker;
            // The job gets plain pointers to members, so the Worker must outlive it; awaiting the
            // job right away sees to that.
            auto* flag = &terminal_;
            const auto* classes = &in_.terminal_classes;
            auto asking = runtime::run_blocking(*in_.pool, [tracker, flag, classes] { return flag->get(*tracker, *classes); });
            if (co_await std::move(asking)) {
                std::string folded = injection::fold_line_breaks(text);
                if (folded != text) {
                    log::warn(kDictationStreamingTextWorkerLog, "folded line breaks in dictation: the focused window is a terminal");
                    text = std::move(folded);
                }
            }
        }
        // boost's system_error derives from std::exception, so its handler must stay first;
        // otherwise the stopping of the worker would be logged as a failed typing and swallowed.
        try {
            auto front = in_.injection;
            auto typing = runtime::run_blocking(*in_.pool, [front, text, settings = in_.settings, stop = in_.stop,
                                                            state = in_.modifier_state] {
                return front->inject_plain_text(text, settings, stop, state);
            });
            Result<xkbtype::TypeOutcome> outcome = co_await std::move(typing);
            if (!outcome) {
                log::warn(kDictationStreamingTextWorkerLog, "failed to type text: {}", outcome.error().full_text());
                not_typed_ = true;
            } else if (!outcome->completed) {
                // A cancel is not a failure: not_typed_ stays false, so the user gets no notice
                // for it.
                log::info(kDictationStreamingTextWorkerLog,
                          "cancelled while a modifier key was held; typed {} bytes of the delta, discarded the rest",
                          outcome->stopped_at);
            } else {
                log::debug(kDictationStreamingTextWorkerLog, "typed: {}", escaped_quote(text));
            }
        } catch (const boost::system::system_error&) {
            throw;  // the worker itself is being stopped
        } catch (const std::exception& e) {
            log::warn(kDictationStreamingTextWorkerLog, "failed to join typing task: {}", e.what());
            not_typed_ = true;
        }
        co_return text;
    }

    // The clipboard's copy of the whole text: asked for, or the place of a
    // text that could not be typed.
    runtime::Task<void> copy_to_clipboard() {
        // Nothing is copied after a stop or for an empty text, and the not_typed callback is then
        // not called either.
        if (!(in_.clipboard_only || in_.clipboard_fallback || not_typed_) || typed_.empty() || stopped()) co_return;
        bool copied = false;
        try {
            auto front = in_.injection;
            auto copying = runtime::run_blocking(*in_.pool, [front, text = typed_]() -> std::optional<std::string> {
                auto clipboard = front->make_clipboard();
                if (!clipboard) return "no clipboard is available";
                auto set = clipboard->set_text(text);
                if (!set) return set.error().full_text();
                return std::nullopt;
            });
            auto failure = co_await std::move(copying);
            if (failure) log::warn(kDictationStreamingTextWorkerLog, "failed to set clipboard fallback: {}", *failure);
            copied = !failure;
        } catch (const boost::system::system_error&) {
            throw;
        } catch (const std::exception& e) {
            log::warn(kDictationStreamingTextWorkerLog, "failed to join clipboard fallback task: {}", e.what());
        }
        // A copy that was merely asked for is not reported; the callback is for text that failed
        // to be typed, with `copied` false if the clipboard failed or its job threw.
        if (not_typed_ && in_.not_typed) in_.not_typed(copied);
    }

    TextWorkerInputs in_;
    std::string typed_;
    bool prev_ended_blank_ = false;
    bool refocused_ = false;
    bool not_typed_ = false;  // a typing failed
    injection::SessionTerminalFlag terminal_;
};

}  // namespace

runtime::Task<std::string> streaming_text_worker(TextWorkerInputs inputs) {
    // The worker lives in this coroutine's frame, because run() keeps using its members across
    // every suspension until it is awaited to the end.
    Worker worker(std::move(inputs));
    auto run = worker.run();
    co_return co_await std::move(run);
}

}  // namespace parlox::daemon
