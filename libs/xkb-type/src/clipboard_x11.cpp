/*
 * Reads the X selections as text and serves the text this process copied. X11Clipboard objects
 * hold no connection: they lock the one shared Instance, let ensure() connect or reconnect, then
 * read or write through it. Reading converts a selection into a property on the reader link's
 * window, piece by piece when the owner sends it so. Writing hands the text to an Owner, whose
 * thread answers other clients for as long as it holds the selection. ensure() must succeed before
 * read, has_owner or write, since these use the reader link or rely on its checks.
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "text.hpp"
#include "x11_connection.hpp"
#include "xkbtype/clipboard.hpp"

namespace xkbtype {
namespace {

using Clock = std::chrono::steady_clock;
// Applies to one awaited event, not to a whole read: a text that comes in many pieces may take
// longer in total. kNoAnswer spells out the same number.
constexpr auto kStepLimit = std::chrono::seconds(2);
constexpr char kNoAnswer[] = "the clipboard owner did not answer within 2 s";
// Also a marker: get_text() compares the error's message with it, so read() must return it
// unwrapped, as the outermost sentence.
constexpr char kNoText[] = "no text available";

// Zero is XCB_ATOM_NONE, so an atom that was not interned can be told apart. `property` is where
// owners put their answers on our window.
struct Atoms {
    xcb_atom_t clipboard = 0, targets = 0, utf8 = 0, text = 0, incr = 0, property = 0;
};

Result<Atoms> intern_atoms(xcb_connection_t* c) {
    Atoms a;
    // Pairs each name with the field it fills, so the loop below writes straight into `a`.
    std::pair<xcb_atom_t*, const char*> names[] = {{&a.clipboard, "CLIPBOARD"}, {&a.targets, "TARGETS"},
                                                   {&a.utf8, "UTF8_STRING"},    {&a.text, "TEXT"},
                                                   {&a.incr, "INCR"},           {&a.property, "PARLOX_SELECTION"}};
    for (auto& [atom, name] : names)
        if ((*atom = intern_atom(c, name)) == XCB_ATOM_NONE) return fail("failed to intern the atom " + std::string(name));
    return a;
}

xcb_window_t make_window(xcb_connection_t* c, int screen_number) {
    xcb_screen_t* screen = screen_of(c, screen_number);
    if (!screen) return XCB_WINDOW_NONE;
    xcb_window_t w = xcb_generate_id(c);
    // Property events are needed for reading in pieces: convert() waits for them on this window to
    // learn that the next piece has arrived.
    std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // The window is never mapped; it only gives the selection calls an owner or requestor. An
    // input-only window must have depth 0, which is the value of XCB_COPY_FROM_PARENT.
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    return w;
}

// One connection with a window of its own.
struct Link {
    XcbConnection connection;
    xcb_window_t window = XCB_WINDOW_NONE;
    Atoms atoms;

    static Result<Link> open(const Host& host) {
        auto opened = connect_x11(host);
        if (!opened) return std::unexpected(opened.error());
        Link link;
        link.connection = std::move(opened->connection);
        auto atoms = intern_atoms(link.connection.get());
        if (!atoms) return std::unexpected(atoms.error());
        link.atoms = *atoms;
        link.window = make_window(link.connection.get(), opened->screen);
        // The create request has no reply, so a failed flush is the only sign of trouble noticed
        // at this point.
        if (link.window == XCB_WINDOW_NONE || xcb_flush(link.connection.get()) <= 0)
            return fail("failed to create the clipboard window");
        return link;
    }
    xcb_connection_t* c() const { return connection.get(); }
    // Looks at xcb's own error state without talking to the server, so it is cheap but can lag
    // behind; alive() makes the exchange.
    bool broken() const { return !connection || xcb_connection_has_error(connection.get()); }
    // A server that went away is only noticed on the next exchange.
    bool alive() const {
        if (broken()) return false;
        // A small request that has a reply: a null reply means that the server did not answer.
        XcbReply<xcb_get_input_focus_reply_t> reply(xcb_get_input_focus_reply(c(), xcb_get_input_focus(c()), nullptr));
        return reply != nullptr;
    }
};

// The next event that `match` accepts, within the limit; others are dropped.
template <typename Match>
Result<XcbReply<xcb_generic_event_t>> wait_event(xcb_connection_t* c, Match match) {
    // Set once, so a stream of unrelated events cannot extend the wait.
    auto deadline = Clock::now() + kStepLimit;
    for (;;) {
        // Empties xcb's queue before sleeping: events already read from the socket no longer wake
        // poll().
        while (auto* raw = xcb_poll_for_event(c)) {
            XcbReply<xcb_generic_event_t> event(raw);
            if (match(event.get())) return event;
        }
        if (xcb_connection_has_error(c)) return fail("the X connection broke");
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Time left is cut to whole milliseconds, so 0.4 ms counts as over. This also keeps a
        // negative value from poll(), which would then wait without limit.
        if (left <= 0) return fail(kNoAnswer);
        pollfd pfd{xcb_get_file_descriptor(c), POLLIN, 0};
        ::poll(&pfd, 1, static_cast<int>(left));
    }
}

// One byte for each character: U+00E9 becomes 0xE9, while U+20AC lies beyond 255 and becomes '?'.
std::string utf8_to_latin1(std::string_view s) {
    std::string out;
    for (const auto& ch : decode_utf8(s)) out += ch.cp < 256 ? static_cast<char>(ch.cp) : '?';
    return out;
}

std::string latin1_to_utf8(std::string_view s) {
    std::string out;
    // A Latin-1 byte is its own code point, so 0xE9 becomes 0xC3 0xA9. The loop variable is
    // unsigned because a signed char would turn bytes from 0x80 up into negative numbers.
    for (unsigned char b : s) append_utf8(out, b);
    return out;
}

// Serves the CLIPBOARD selection while we own it, on a thread and connection
// of its own, so a requestor never waits on a caller's work.
class Owner {
public:
    explicit Owner(Link link) : link_(std::move(link)) {
        // Without a pipe the thread still runs; it then notices stop_ when its poll times out,
        // within about a second.
        if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
        // Texts above the core request size go in pieces (INCR), as requestors
        // without big requests expect.
        chunk_ = std::max<std::size_t>(4096, std::size_t{xcb_get_setup(link_.c())->maximum_request_length} * 4 - 1024);
        // Started last, because the thread uses wake_ and chunk_ without a lock.
        thread_ = std::thread([this] { serve(); });
    }
    ~Owner() {
        // Set before the wake-up byte, so the woken thread finds it. The join must come before the
        // pipe is closed and the link goes away, as the thread uses both until it returns.
        stop_ = true;
        if (wake_[1] >= 0) (void)::write(wake_[1], "x", 1);
        thread_.join();
        for (int fd : wake_)
            if (fd >= 0) ::close(fd);
    }

    xcb_window_t window() const { return link_.window; }
    bool broken() const { return link_.broken() || failed_; }
    // Hands out shared ownership, so the string stays valid for the caller after the lock is
    // released, even if the selection is lost or taken anew.
    std::shared_ptr<const std::string> text() const {
        std::lock_guard lock(text_mutex_);
        return text_;
    }

    Status take(const std::string& text) {
        {
            // Text and count are stored before the selection is claimed, because a requestor may
            // ask as soon as the server names us owner. The new count also makes wait_until_read()
            // wait for this text and not for an earlier one.
            std::lock_guard lock(text_mutex_);
            text_ = std::make_shared<const std::string>(text);
            ++taken_;
        }
        xcb_set_selection_owner(link_.c(), link_.window, link_.atoms.clipboard, XCB_CURRENT_TIME);
        // Claiming a selection has no reply, so the server is asked who owns it now; the reply
        // also shows that the claim has been handled.
        XcbReply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
            link_.c(), xcb_get_selection_owner(link_.c(), link_.atoms.clipboard), nullptr));
        if (!owner) return fail("the X connection broke");
        if (owner->owner != link_.window) return fail("another client kept the clipboard");
        return {};
    }

    // Until a requestor was given the text of the last take, or the
    // selection went to another client.
    bool wait_until_read(std::chrono::milliseconds limit) {
        std::unique_lock lock(text_mutex_);
        // After three takes with the second one read last, served_ is 2 and taken_ is 3, so this
        // waits until the third is handed out or text_ is reset. On time-out it returns the
        // condition's value, normally false.
        return read_.wait_for(lock, limit, [&] { return served_ == taken_ || !text_; });
    }

private:
    // One text on its way in pieces. It shares the data it started with, so a later take() cannot
    // change the text halfway. `done` means that the closing empty piece has been written.
    struct Transfer {
        xcb_window_t requestor;
        xcb_atom_t property;
        xcb_atom_t type;
        std::shared_ptr<const std::string> data;
        std::size_t sent = 0;
        bool done = false;
    };

    void serve() {
        xcb_connection_t* c = link_.c();
        while (!stop_) {
            // Wakes for X traffic or the destructor's byte. The one-second limit also covers
            // events that take(), while reading its reply on another thread, has moved from the
            // socket into xcb's queue, where poll() cannot see them.
            pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wake_[0], POLLIN, 0}};
            ::poll(fds, wake_[0] >= 0 ? 2 : 1, 1000);
            while (auto* raw = xcb_poll_for_event(c)) {
                XcbReply<xcb_generic_event_t> event(raw);
                handle(event.get());
            }
            if (xcb_connection_has_error(c)) {
                // The thread ends here, and Instance::ensure() sees the flag through broken() and
                // drops this owner.
                failed_ = true;
                return;
            }
            xcb_flush(c);
        }
    }

    void handle(xcb_generic_event_t* event) {
        // The top bit only marks events sent by another client with SendEvent; the type is in the
        // other seven.
        switch (event->response_type & 0x7f) {
            case XCB_SELECTION_REQUEST:
                answer(*reinterpret_cast<xcb_selection_request_event_t*>(event));
                break;
            case XCB_SELECTION_CLEAR: {
                {
                    std::lock_guard lock(text_mutex_);
                    // Another client owns the selection now. Without a text, answer() refuses late
                    // requests and wait_until_read() stops waiting.
                    text_.reset();
                }
                read_.notify_all();
                break;
            }
            case XCB_PROPERTY_NOTIFY: {
                const auto& p = *reinterpret_cast<xcb_property_notify_event_t*>(event);
                // Our own writes to the requestor's property raise events too, with the state for
                // a new value; only a deletion asks for more.
                if (p.state == XCB_PROPERTY_DELETE) continue_transfer(p.window, p.atom);
                break;
            }
            default: break;
        }
    }

    // Runs on the serving thread. Whether the request is met or refused, a notification goes out,
    // so the requestor is not left waiting for one.
    void answer(const xcb_selection_request_event_t& req) {
        xcb_connection_t* c = link_.c();
        const Atoms& a = link_.atoms;
        // Obsolete requestors name no property: the target is the property.
        xcb_atom_t property = req.property == xcb_atom_t{XCB_ATOM_NONE} ? req.target : req.property;
        std::shared_ptr<const std::string> data;
        std::uint64_t generation = 0;
        {
            // Text and number are copied together, so the number marked as served belongs to the
            // text that was sent, even if take() runs meanwhile.
            std::lock_guard lock(text_mutex_);
            data = text_;
            generation = taken_;
        }
        bool served = false;
        bool text_served = false;
        if (data && req.selection == a.clipboard) {
            if (req.target == a.targets) {
                // The count of 4 in the next call must match this array, and every target listed
                // here needs a branch that answers it.
                const xcb_atom_t targets[] = {a.targets, a.utf8, XCB_ATOM_STRING, a.text};
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, req.requestor, property, XCB_ATOM_ATOM, 32, 4, targets);
                served = true;
            } else if (req.target == a.utf8 || req.target == a.text || req.target == XCB_ATOM_STRING) {
                // STRING stands for Latin-1, so that text is converted; TEXT leaves the encoding
                // to the owner and is answered as UTF8_STRING.
                xcb_atom_t type = req.target == XCB_ATOM_STRING ? xcb_atom_t{XCB_ATOM_STRING} : a.utf8;
                auto bytes = type == XCB_ATOM_STRING ? std::make_shared<const std::string>(utf8_to_latin1(*data)) : data;
                send_text(req.requestor, property, type, std::move(bytes));
                served = true;
                text_served = true;
            }
        }
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = req.time;
        notify.requestor = req.requestor;
        notify.selection = req.selection;
        notify.target = req.target;
        // None tells the requestor that it was refused. Otherwise the property was written above,
        // before this notification, because the requestor reads it on arrival.
        notify.property = served ? property : xcb_atom_t{XCB_ATOM_NONE};
        xcb_send_event(c, 0, req.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
        xcb_flush(c);
        if (text_served) {
            {
                std::lock_guard lock(text_mutex_);
                // Uses the copied number: if take() raised taken_ to 5 while text 4 was being
                // answered, served_ becomes 4 and a waiter for 5 goes on waiting. A TARGETS
                // request does not get here, since listing the types is not reading the text.
                served_ = std::max(served_, generation);
            }
            read_.notify_all();
        }
    }

    void send_text(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type,
                   std::shared_ptr<const std::string> bytes) {
        xcb_connection_t* c = link_.c();
        // Fits into one request, so the property holds the whole text and nothing has to be
        // remembered.
        if (bytes->size() <= chunk_) {
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, type, 8,
                                static_cast<std::uint32_t>(bytes->size()), bytes->data());
            return;
        }
        std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        // Must come before the INCR property is written: without this event mask the requestor's
        // deletion of it would go unseen and the transfer would never start.
        xcb_change_window_attributes(c, requestor, XCB_CW_EVENT_MASK, &mask);
        auto size = static_cast<std::uint32_t>(bytes->size());
        // Type INCR announces a transfer in pieces; the value is the size of the text in bytes.
        // The text itself follows from continue_transfer().
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, link_.atoms.incr, 32, 1, &size);
        transfers_[{requestor, property}] = Transfer{requestor, property, type, std::move(bytes)};
    }

    // The requestor deleted the property: the next piece, and an empty one at the end.
    void continue_transfer(xcb_window_t window, xcb_atom_t property) {
        // The first call for a transfer comes from the deletion of the INCR property. With pieces
        // of 261116 bytes, a text of 600000 goes out as 261116, 261116, 77768 and 0 bytes; the
        // deletion after that ends the transfer.
        auto it = transfers_.find({window, property});
        // Deletions of properties that carry no transfer of ours are ignored.
        if (it == transfers_.end()) return;
        Transfer& t = it->second;
        xcb_connection_t* c = link_.c();
        // The requestor has taken the empty piece, so its window need not be watched any longer.
        if (t.done) {
            std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
            xcb_change_window_attributes(c, window, XCB_CW_EVENT_MASK, &none);
            transfers_.erase(it);
            return;
        }
        std::size_t n = std::min(chunk_, t.data->size() - t.sent);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, property, t.type, 8, static_cast<std::uint32_t>(n),
                            t.data->data() + t.sent);
        t.sent += n;
        // Set once the empty piece is written, but the entry stays until that piece is deleted as
        // well.
        if (n == 0) t.done = true;
        xcb_flush(c);
    }

    Link link_;
    std::size_t chunk_ = 4096;
    // Guards text_, taken_ and served_, which the callers' threads and the serving thread share.
    mutable std::mutex text_mutex_;
    std::shared_ptr<const std::string> text_;
    // Takes so far, and the latest one whose text a requestor was given.
    std::uint64_t taken_ = 0;
    std::uint64_t served_ = 0;
    std::condition_variable read_;
    // Used by the serving thread alone, hence without a lock. Keyed by window and property, so one
    // client can receive several texts at once through different properties.
    std::map<std::pair<xcb_window_t, xcb_atom_t>, Transfer> transfers_;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::atomic<bool> failed_{false};
    std::thread thread_;
};

struct NoText {};

// The process-wide clipboard client: a reading link and, once something was
// copied, the owner. A broken link is dropped and the next call reconnects.
class Instance {
public:
    // The methods below do not lock it themselves: the caller holds it across ensure() and the
    // call that follows, so the links cannot be replaced in between.
    std::mutex mutex;

    Status ensure(const Host& host) {
        auto display = host.var("DISPLAY").value_or("");
        // A changed DISPLAY, a reader that no longer answers or a broken owner drops both links
        // together, so they always belong to the same server. A text copied earlier is no longer
        // offered after that.
        if (display != display_ || (reader_ && !reader_->alive()) || (owner_ && owner_->broken())) {
            owner_.reset();
            reader_.reset();
            display_ = display;
        }
        // If opening fails below, reader_ stays null and the next call tries again.
        if (reader_) return {};
        auto link = Link::open(host);
        if (!link) return std::unexpected(link.error());
        reader_ = std::make_unique<Link>(std::move(*link));
        return {};
    }

    Result<std::string> read(const Host& host, bool primary) {
        xcb_connection_t* c = reader_->c();
        const Atoms& a = reader_->atoms;
        xcb_atom_t selection = primary ? xcb_atom_t{XCB_ATOM_PRIMARY} : a.clipboard;
        if (!primary && owner_) {
            // When the selection is our own, the text is taken straight from memory, without a
            // conversion through the server. If it was lost in the meantime, text() is null and
            // the normal path follows.
            XcbReply<xcb_get_selection_owner_reply_t> current(
                xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr));
            if (current && current->owner == owner_->window())
                if (auto ours = owner_->text()) return *ours;
        }
        (void)host;
        // UTF-8 first, as STRING can carry only Latin-1. A refused target leads to the next one,
        // while an error such as a time-out ends the read. An empty text counts as an answer, not
        // as a refusal.
        for (xcb_atom_t target : {a.utf8, xcb_atom_t{XCB_ATOM_STRING}}) {
            auto got = convert(selection, target);
            if (!got) return std::unexpected(got.error());
            if (*got) return target == XCB_ATOM_STRING ? latin1_to_utf8(**got) : lossy_utf8(**got);
        }
        return fail(kNoText);
    }

    // Lets get_text() tell an empty clipboard from one whose owner offers no text.
    Result<bool> has_owner() {
        xcb_connection_t* c = reader_->c();
        XcbReply<xcb_get_selection_owner_reply_t> owner(
            xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, reader_->atoms.clipboard), nullptr));
        if (!owner) return fail("failed to ask for the clipboard owner");
        return owner->owner != XCB_WINDOW_NONE;
    }

    Status write(const Host& host, const std::string& text) {
        // The second connection is opened at the first copy, so a process that only reads has no
        // serving thread.
        if (!owner_) {
            auto link = Link::open(host);
            if (!link) return std::unexpected(link.error());
            owner_ = std::make_shared<Owner>(std::move(*link));
        }
        return owner_->take(text);
    }

    // Kept by a waiter while it waits without the instance's lock.
    std::shared_ptr<Owner> owner() const { return owner_; }

private:
    // The text in `target`, none when the owner refused that target.
    Result<std::optional<std::string>> convert(xcb_atom_t selection, xcb_atom_t target) {
        xcb_connection_t* c = reader_->c();
        const Atoms& a = reader_->atoms;
        xcb_window_t window = reader_->window;
        while (auto* stale = xcb_poll_for_event(c)) std::free(stale);
        // Removes what an earlier, abandoned conversion may have left, so that old data is not
        // taken for this answer. Events left over from such a conversion were discarded just above
        // for the same reason.
        xcb_delete_property(c, window, a.property);
        xcb_convert_selection(c, window, selection, target, a.property, XCB_CURRENT_TIME);
        xcb_flush(c);
        auto notify = wait_event(c, [&](xcb_generic_event_t* e) {
            if ((e->response_type & 0x7f) != XCB_SELECTION_NOTIFY) return false;
            auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(e);
            return n->requestor == window && n->selection == selection;
        });
        if (!notify) return std::unexpected(notify.error());
        if (reinterpret_cast<xcb_selection_notify_event_t*>(notify->get())->property == XCB_ATOM_NONE)
            return std::optional<std::string>();
        // Some owners (xclip) answer any target with their one kind of data:
        // only a text type counts as text.
        auto is_text = [&](xcb_atom_t type) { return type == a.utf8 || type == XCB_ATOM_STRING || type == a.text; };
        // Reading also deletes the property. When its type is INCR, that deletion is the signal
        // for the owner to send the first piece.
        auto first = take_property(c, window, a.property);
        if (!first) return std::unexpected(first.error());
        if (first->first != a.incr) {
            if (!is_text(first->first)) return std::optional<std::string>();
            return std::optional<std::string>(std::move(first->second));
        }
        // Pieces until an empty one; each deletion asks for the next.
        std::string text;
        for (;;) {
            auto changed = wait_event(c, [&](xcb_generic_event_t* e) {
                if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
                auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
                // Our own deletions raise events as well, so only new values count. The event for
                // the INCR announcement normally precedes the notification and was dropped by the
                // first wait, so the first match here is a piece.
                return p->window == window && p->atom == a.property && p->state == XCB_PROPERTY_NEW_VALUE;
            });
            if (!changed) return std::unexpected(changed.error());
            auto piece = take_property(c, window, a.property);
            if (!piece) return std::unexpected(piece.error());
            // Tested before the type, because the closing empty piece ends the text whatever type
            // it carries.
            if (piece->second.empty()) return std::optional<std::string>(std::move(text));
            if (!is_text(piece->first)) return std::optional<std::string>();
            text += piece->second;
        }
    }

    // Reads and deletes the property: its type and bytes.
    static Result<std::pair<xcb_atom_t, std::string>> take_property(xcb_connection_t* c, xcb_window_t w,
                                                                    xcb_atom_t property) {
        // The 1 asks for deletion, which the server does only if the reply holds the rest of the
        // value. Hence the huge length: 0x1fffffff units of four bytes, just under 2 GiB. A
        // missing property gives type None and no bytes, which convert() does not count as text.
        XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            c, xcb_get_property(c, 1, w, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 0x1fffffff), nullptr));
        xcb_flush(c);
        if (!reply) return fail("failed to read the selection property");
        const char* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
        int len = xcb_get_property_value_length(reply.get());
        // Built with an explicit length, as the value may contain zero bytes and has no terminator
        // to rely on.
        return std::pair{reply->type, std::string(data, static_cast<std::size_t>(len))};
    }

    // The DISPLAY value the links were opened for; ensure() compares it with the current one.
    std::string display_;
    std::unique_ptr<Link> reader_;
    std::shared_ptr<Owner> owner_;
};

Instance& instance() {
    // Created at first use, which the language makes safe across threads. At normal process exit
    // its destructor stops the owner's thread.
    static Instance shared;
    return shared;
}

class X11Clipboard : public Clipboard {
public:
    explicit X11Clipboard(Host host) : host_(std::move(host)) {}

    Result<std::string> get_text() override {
        auto& x = instance();
        std::lock_guard lock(x.mutex);
        if (auto s = x.ensure(host_); !s) return fail("failed to open X11 clipboard", s.error());
        auto text = x.read(host_, false);
        if (text) return text;
        // Text is missing either because nobody owns the clipboard, which reads as "", or because
        // the owner has something else, such as an image, which stays an error.
        if (text.error().message() == kNoText) {
            auto owned = x.has_owner();
            if (owned && !*owned) return std::string();
        }
        return fail("failed to get text from X11 clipboard", text.error());
    }

    Result<std::string> get_primary_text() override {
        auto& x = instance();
        std::lock_guard lock(x.mutex);
        if (auto s = x.ensure(host_); !s) return fail("failed to open X11 clipboard", s.error());
        auto text = x.read(host_, true);
        if (!text) return fail("failed to get text from X11 primary selection", text.error());
        return text;
    }

    Status set_text(const std::string& text) override {
        auto& x = instance();
        std::lock_guard lock(x.mutex);
        if (auto s = x.ensure(host_); !s) return fail("failed to open X11 clipboard", s.error());
        if (auto s = x.write(host_, text); !s) return fail("failed to set text on X11 clipboard", s.error());
        return {};
    }

    bool wait_until_read(std::chrono::milliseconds limit) override {
        std::shared_ptr<Owner> owner;
        {
            // The lock is held just long enough to copy the pointer, so other clipboard calls can
            // go on during the wait. The copy keeps the Owner alive even if ensure() drops it
            // meanwhile.
            auto& x = instance();
            std::lock_guard lock(x.mutex);
            owner = x.owner();
        }
        // Without an owner nothing copied here is being offered, so the answer is false at once.
        return owner && owner->wait_until_read(limit);
    }

private:
    Host host_;
};

}  // namespace

std::shared_ptr<Clipboard> x11_clipboard(const Host& host) { return std::make_shared<X11Clipboard>(host); }

}  // namespace xkbtype
