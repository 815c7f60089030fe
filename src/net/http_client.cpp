/*
 * Sends HTTP requests from coroutines through libcurl, which runs on one transfer thread. A call
 * checks and completes its request on the caller's side, wraps it in a shared Transfer and posts
 * an Add command; the thread takes the commands in order, drives all transfers through one multi
 * handle and enforces their time limits. A whole response comes back through a oneshot, a streamed
 * one as a head, chunks and an end through a channel. An awaiting task that goes away, or a
 * dropped stream, posts Cancel, and a reader that has caught up posts Resume. The mutex guards the
 * command queue and the stop flag, while the table of active transfers belongs to the thread
 * alone.
 */
#include "net/http_client.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "log/log.hpp"
#include "net/transfer.hpp"
#include "util/duration.hpp"
#include "util/url.hpp"

namespace parlox::net {

namespace {

constexpr const char* kHttpClientLog = "parloxd::http";

using detail::Transfer;

// The casts matter: tolower is undefined for the negative values that a plain char can hold.
bool equals_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Tries every start position that leaves room for the word: in "X-Api-Key", "key" is found at
// index 6. An empty word is found in every text.
bool contains_nocase(std::string_view text, std::string_view word) {
    if (word.size() > text.size()) return false;
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
        if (equals_nocase(text.substr(i, word.size()), word)) return true;
    }
    return false;
}

// The length 3 is given because the view would otherwise end at the NUL and never look for it. A
// line break in a header would let its value start another header line.
bool breaks_header(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// The message names the place of the bad text but never quotes it, since it may be a key.
Status check_header_text(std::string_view url, std::initializer_list<std::string_view> texts, std::string_view what) {
    for (auto t : texts) {
        if (breaks_header(t)) {
            return fail("refused to send the request to " + std::string(url) + ": " + std::string(what) +
                        " holds a carriage return, line feed or NUL");
        }
    }
    return {};
}

// Covers the texts that end up in header lines: the request's own headers, the labels of multipart
// parts and a body's content type. The bodies themselves may hold any bytes. `shown` is the
// display form of the URL, as it goes into the error.
Status check_request(const Request& r, std::string_view shown) {
    for (const auto& [name, value] : r.headers.fields()) {
        // A name that itself holds a line break is not repeated in the message; a sound name is,
        // so that the caller can find the bad value.
        const std::string what = breaks_header(name) ? std::string("a header name") : "the header " + name;
        if (auto s = check_header_text(shown, {name, value}, what); !s) return s;
    }
    if (const auto* multi = std::get_if<MultipartBody>(&r.body)) {
        for (const auto& p : multi->parts) {
            auto s = check_header_text(shown, {p.name, p.file_name.value_or(""), p.content_type.value_or("")},
                                       "a multipart part's name, file name or type");
            if (!s) return s;
        }
    }
    if (const auto* bytes = std::get_if<BytesBody>(&r.body)) {
        if (auto s = check_header_text(shown, {bytes->content_type}, "the content type"); !s) return s;
    }
    return {};
}

// Adds the user name, the password, the whole query and each query value of at least 4 characters.
// From "key=abcd1234&v=2" come the full query and "abcd1234"; the "2" is left out, as so short a
// text would also match unrelated parts of a message. A URL that does not parse adds nothing.
void add_url_secrets(std::string_view url, std::vector<std::string>& out) {
    auto parsed = parse_url(url);
    if (!parsed) return;
    if (!parsed->username.empty()) out.push_back(parsed->username);
    if (!parsed->password.empty()) out.push_back(parsed->password);
    if (parsed->query && !parsed->query->empty()) {
        out.push_back(*parsed->query);
        std::string_view q = *parsed->query;
        while (!q.empty()) {
            const auto amp = q.find('&');
            std::string_view pair = q.substr(0, amp);
            if (auto eq = pair.find('='); eq != std::string_view::npos && pair.size() - eq - 1 >= 4) {
                out.emplace_back(pair.substr(eq + 1));
            }
            // Must come before the cut below: npos + 1 wraps to 0, so nothing would be removed and
            // the loop would never end.
            if (amp == std::string_view::npos) break;
            q.remove_prefix(amp + 1);
        }
    }
}

// What a message about this request must never show: credentials in the
// URLs, the query, and the values of headers that carry keys.
std::vector<std::string> secrets_of(const Request& r, const std::optional<std::string>& proxy) {
    std::vector<std::string> out;
    add_url_secrets(r.url, out);
    if (proxy) add_url_secrets(*proxy, out);
    for (const auto& [name, value] : r.headers.fields()) {
        // Matches parts of names, so "Authorization", "X-Api-Key" and "Set-Cookie" all count. An
        // innocent name that happens to hold one of the words only means that more is hidden.
        const bool sensitive = contains_nocase(name, "auth") || contains_nocase(name, "key") ||
                               contains_nocase(name, "token") || contains_nocase(name, "secret") ||
                               contains_nocase(name, "cookie");
        if (!sensitive || value.empty()) continue;
        out.push_back(value);
        // "Bearer <key>", "Token <key>": the key alone too.
        if (auto sp = value.find(' '); sp != std::string::npos && sp + 1 < value.size()) out.push_back(value.substr(sp + 1));
    }
    // Longest first, so that a part never hides the rest of a longer one.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    return out;
}

// Several clients may send their first request at the same time, each under its own mutex only, so
// the global setup needs a guard shared by the whole process.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Headers::Headers(std::initializer_list<std::pair<std::string, std::string>> fields) : fields_(fields) {}

// Appends without looking for the name, so a repeated header is kept as a field of its own.
void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

// Gives the first field of that name, whatever its case. The view points into the stored value and
// must not be used after the headers change or go.
std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& [k, v] : fields_) {
        if (equals_nocase(k, name)) return std::string_view(v);
    }
    return std::nullopt;
}

// A plain form field: it carries neither a file name nor a content type, and that is what sets it
// apart from file().
Part Part::text(std::string name, std::string_view value) {
    return Part{std::move(name), std::vector<std::uint8_t>(value.begin(), value.end()), std::nullopt, std::nullopt};
}

Part Part::file(std::string name, std::vector<std::uint8_t> data, std::string file_name, std::string content_type) {
    return Part{std::move(name), std::move(data), std::move(file_name), std::move(content_type)};
}

namespace {

// Without the one the listing itself holds open.
std::vector<int> open_descriptors() {
    std::vector<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return fds;
    while (const dirent* e = readdir(dir)) {
        // Skips "." and "..", which atoi would turn into descriptor 0.
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);
        if (fd != dirfd(dir)) fds.push_back(fd);
    }
    closedir(dir);
    // Sorted because the caller looks numbers up with binary_search.
    std::sort(fds.begin(), fds.end());
    return fds;
}

// libcurl makes its wake-up socket pair without close-on-exec; programs the
// daemon starts must not inherit it.
CURLM* multi_close_on_exec() {
    // Compares the open descriptors from before and after the call and marks the new ones: with 0,
    // 1, 2, 5 before and 0, 1, 2, 5, 7, 8 after, 7 and 8 get the flag.
    const auto before = open_descriptors();
    CURLM* multi = curl_multi_init();
    for (int fd : open_descriptors()) {
        if (std::binary_search(before.begin(), before.end(), fd)) continue;
        const int flags = fcntl(fd, F_GETFD);
        if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    return multi;
}

}  // namespace

// The transfer thread: owns the multi handle and the share, and every easy
// handle from setup to clean-up, so libcurl is only ever used from it. It
// starts with the first request: a daemon that never sends one sets up no
// TLS library and keeps no thread for it.
struct HttpClient::Impl {
    // Holds a share in the transfer, so that it lives until the thread has looked at the command,
    // even if the poster is gone by then.
    struct Command {
        enum class Kind { Add, Cancel, Resume } kind;
        std::shared_ptr<Transfer> transfer;
    };

    explicit Impl(ClientOptions o) : options(std::move(o)) {}

    // The thread has to be joined first, since it uses both handles up to its end; it also
    // releases every active easy handle on its way out. The share goes last, after the multi
    // handle that worked with it.
    ~Impl() {
        shutdown();
        if (multi) curl_multi_cleanup(multi);
        if (share) curl_share_cleanup(share);
    }

    // False once the client is going: the command is not taken.
    bool post(Command::Kind kind, std::shared_ptr<Transfer> t) {
        {
            std::lock_guard lk(mutex);
            if (stopping) return false;
            // The first command starts the thread. The pointer stays null when that fails, so the
            // next request tries again.
            if (!multi && !start()) return false;
            commands.push_back(Command{kind, std::move(t)});
        }
        // Done after the lock is released, so the woken thread finds the mutex free. Reading
        // `multi` here needs no lock, as it does not change once the start has succeeded.
        curl_multi_wakeup(multi);
        return true;
    }

    // Only the first call does the work; later ones return at once. The join happens without the
    // mutex, because the thread has to lock it once more to see the flag.
    void shutdown() {
        {
            std::lock_guard lk(mutex);
            if (stopping) return;
            stopping = true;
            if (!multi) return;  // never started
        }
        curl_multi_wakeup(multi);
        if (thread.joinable()) thread.join();
    }

    // With `mutex` held; the thread waits for it before its first look.
    // False when no thread could be made (the request is not taken).
    bool start() {
        init_curl_once();
        multi = multi_close_on_exec();
        // No lock callbacks are set, which is enough only as long as the handles using the share
        // stay on one thread. It lets transfers reuse each other's connections, TLS sessions and
        // DNS answers.
        share = curl_share_init();
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        try {
            thread = std::thread([this] { run(); });
        } catch (const std::system_error& e) {
            log::error(kHttpClientLog, "failed to start the HTTP transfer thread: {}", e.what());
            // Back to null, since post() takes a set `multi` to mean that the thread runs.
            curl_multi_cleanup(std::exchange(multi, nullptr));
            curl_share_cleanup(std::exchange(share, nullptr));
            return false;
        }
        return true;
    }

    // One round takes the posted commands, lets libcurl do what it can without blocking, hands out
    // finished transfers, ends overdue ones and then sleeps until there is traffic, a wake-up or
    // the next time limit.
    void run() {
        pthread_setname_np(pthread_self(), "parlox-http");
        for (;;) {
            std::vector<Command> batch;
            bool stop = false;
            {
                std::lock_guard lk(mutex);
                batch.swap(commands);
                stop = stopping;
            }
            // Adds still in the batch have no entry in `active`, so the loop at the end would miss
            // them and their callers would get no answer from it. Cancel and Resume can be
            // dropped, as everything ends now.
            if (stop) {
                for (auto& c : batch) {
                    if (c.kind == Command::Kind::Add) complete(*c.transfer, std::unexpected(detail::cancelled_failure(*c.transfer)));
                }
                break;
            }
            for (auto& c : batch) apply(c);
            int running = 0;
            curl_multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                Transfer* raw = nullptr;
                curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
                // Copied out before remove(), because the message is no longer valid once its
                // handle leaves the multi handle.
                const CURLcode code = msg->data.result;
                if (auto it = active.find(raw); it != active.end()) {
                    // A share of its own, since remove() erases the entry that `it` points to.
                    // finish() has to run before it, as it still asks the easy handle for the
                    // transfer time.
                    auto t = it->second;
                    finish(*t, code);
                    remove(t);
                }
            }
            const auto wait = check_inactivity();
            // libcurl remembers a wake-up sent while nobody is polling, so a command posted since
            // the swap above makes this return at once instead of waiting out the timeout.
            curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
        }
        // Always takes the first entry, because remove() erases it and would upset a running
        // iteration.
        while (!active.empty()) {
            auto t = active.begin()->second;
            complete(*t, std::unexpected(detail::cancelled_failure(*t)));
            remove(t);
        }
    }

    void apply(Command& c) {
        auto& t = c.transfer;
        switch (c.kind) {
            case Command::Kind::Add: {
                // On failure the transfer never enters `active`, so release() is called directly
                // to free whatever the setup had already made.
                auto ready = detail::setup_easy(*t, share);
                if (!ready) {
                    complete(*t, std::unexpected(std::move(ready.error())));
                    release(*t);
                    return;
                }
                curl_multi_add_handle(multi, t->easy);
                active.emplace(t.get(), t);
                return;
            }
            // A transfer that finished before the command arrived is no longer in `active`, and
            // nothing happens. Otherwise it goes without complete(), as the one who asked has
            // stopped waiting.
            case Command::Kind::Cancel:
                // Removing an unfinished transfer closes its connection.
                if (active.contains(t.get())) remove(t);
                return;
            case Command::Kind::Resume:
                if (active.contains(t.get()) && t->paused) {
                    // The flag is cleared and the clock restarted before libcurl is called, since
                    // curl_easy_pause may deliver held data from inside the call. Without the new
                    // time, a long pause would count as inactivity at the next check.
                    t->paused = false;
                    t->last_activity = detail::Clock::now();
                    curl_easy_pause(t->easy, CURLPAUSE_CONT);
                }
                return;
        }
    }

    // Ends transfers that sent and received nothing for their limit, or that
    // ran past their total limit (paused or not); the time until the next
    // such limit, at most a second.
    std::chrono::milliseconds check_inactivity() {
        const auto now = detail::Clock::now();
        auto next = now + std::chrono::seconds(1);
        // Collected first and ended afterwards, because remove() erases from the map that is being
        // walked.
        std::vector<std::pair<std::shared_ptr<Transfer>, bool>> expired;  // true: the total limit
        for (auto& [raw, t] : active) {
            const auto end = t->started + t->request.limits.total;
            if (end <= now) {
                expired.emplace_back(t, true);
                continue;
            }
            // The earliest limit sets the sleep: if the total ends in 600 ms and the inactivity
            // limit in 200 ms, the wait is 200 ms, and with neither within a second it is 1000 ms.
            next = std::min(next, end);
            // A paused transfer waits for its reader, not for the server, so only the total limit
            // applies to it.
            if (t->paused) continue;
            const auto deadline = t->last_activity + t->request.limits.inactivity;
            if (deadline <= now) expired.emplace_back(t, false);
            else next = std::min(next, deadline);
        }
        for (auto& [t, total] : expired) {
            Error e = total ? detail::total_limit_failure(*t) : detail::inactivity_failure(*t);
            log::debug(kHttpClientLog, "{} {} failed: {}", detail::method_name(t->request.method), t->shown_url, e.full_text());
            complete(*t, std::unexpected(std::move(e)));
            remove(t);
        }
        // Rounded up, so that the thread does not wake just short of a limit and spin through
        // rounds of zero milliseconds.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now);
        return std::max(wait, std::chrono::milliseconds(0));
    }

    // Tells transport failures from answers: once libcurl reports CURLE_OK, the status is passed
    // on as it is, an error status included. The headers and the body are moved out, so this has
    // to be the last use of them.
    void finish(Transfer& t, CURLcode code) {
        if (code != CURLE_OK) {
            Error e = detail::transfer_failure(t, code);
            log::debug(kHttpClientLog, "{} {} failed: {}", detail::method_name(t.request.method), t.shown_url, e.full_text());
            complete(t, std::unexpected(std::move(e)));
            return;
        }
        double total = 0;
        curl_easy_getinfo(t.easy, CURLINFO_TOTAL_TIME, &total);
        // libcurl gives seconds as a double: 0.25 becomes 250,000,000 ns for the formatter.
        log::debug(kHttpClientLog, "{} {}: HTTP {} in {}", detail::method_name(t.request.method), t.shown_url, t.status,
                   format_duration(std::chrono::nanoseconds(static_cast<std::int64_t>(total * 1e9))));
        complete(t, Response{t.status, std::move(t.headers), std::move(t.body)});
    }

    // Delivers the one outcome to whichever side waits, the oneshot of send() or the event channel
    // of a stream. A stream failure travels as an end event holding the error, whether or not a
    // head went out before.
    static void complete(Transfer& t, Result<Response> r) {
        if (!t.streamed) {
            t.done.send(std::move(r));
            return;
        }
        if (!r) {
            t.events.try_send(detail::StreamEnd{std::unexpected(std::move(r.error()))});
        } else {
            // Makes sure that a successful stream has its head before its end: open() waits for
            // the head and would treat an end in its place as a failure.
            if (!t.head_complete) t.events.try_send(detail::StreamHead{r->status, r->headers});
            t.events.try_send(detail::StreamEnd{Status{}});
        }
        // Lets go of the sending end, so the channel closes behind the last event.
        t.events = {};
    }

    // The order counts: libcurl wants a handle out of the multi handle before it is cleaned up,
    // and the map entry goes last since it may hold the last share. Callers pass a pointer of
    // their own, not the one in the map.
    void remove(const std::shared_ptr<Transfer>& t) {
        curl_multi_remove_handle(multi, t->easy);
        release(*t);
        active.erase(t.get());
    }

    // libcurl's parts of a transfer go on this thread, whoever drops it last.
    static void release(Transfer& t) {
        // The easy handle goes before the form and the header list it refers to. Each pointer is
        // set to null, so a second call does nothing.
        if (t.easy) curl_easy_cleanup(t.easy);
        t.easy = nullptr;
        if (t.mime) curl_mime_free(t.mime);
        t.mime = nullptr;
        if (t.header_list) curl_slist_free_all(t.header_list);
        t.header_list = nullptr;
    }

    ClientOptions options;
    CURLM* multi = nullptr;    // set once, under mutex, by the first request
    CURLSH* share = nullptr;
    std::mutex mutex;
    std::vector<Command> commands;  // guarded by mutex
    bool stopping = false;          // guarded by mutex
    // Keyed by the bare pointer because that is what libcurl hands back for a finished handle; the
    // shared pointer keeps the transfer alive meanwhile.
    std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active;  // transfer thread only
    std::thread thread;
};

namespace {

// Runs on the caller's side and makes no libcurl transfer calls. The query is joined to the URL
// first, so that the display form, the proxy choice and the secrets are all taken from the final
// URL: "/a?x=1" with the pair q, "a b" becomes "/a?x=1&q=a+b".
Result<std::shared_ptr<Transfer>> prepare(Request request, const ClientOptions& options, bool streamed) {
    if (!request.query.empty()) {
        request.url += request.url.find('?') == std::string::npos ? '?' : '&';
        request.url += form_encode(request.query);
        request.query.clear();
    }
    auto t = std::make_shared<Transfer>();
    t->shown_url = display_url(request.url);
    if (auto s = check_request(request, t->shown_url); !s) return std::unexpected(std::move(s.error()));
    t->proxy = proxy_for(request.url, options.env);
    // Needs the proxy from the line above, whose URL may hold credentials, and the request before
    // it is moved away below.
    t->secrets = secrets_of(request, t->proxy);
    if (options.ca_file) t->ca_file = options.ca_file->string();
    t->streamed = streamed;
    t->request = std::move(request);
    return t;
}

// Takes the transfer back from the thread when the awaiting task goes first.
struct CancelOnExit {
    // A share of the Impl, so that the guard can still post after the client is gone; post() then
    // just returns false.
    std::shared_ptr<HttpClient::Impl> impl;
    std::shared_ptr<Transfer> transfer;
    bool armed = true;
    ~CancelOnExit() {
        if (armed) impl->post(HttpClient::Impl::Command::Kind::Cancel, transfer);
    }
};

}  // namespace

HttpClient::HttpClient(ClientOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

// Shut down explicitly, because streams and guards may hold the Impl longer than the client lives.
// Transfers still under way end as cancelled.
HttpClient::~HttpClient() { impl_->shutdown(); }

runtime::Task<Result<Response>> HttpClient::send(Request request) {
    auto prepared = prepare(std::move(request), impl_->options, false);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    auto transfer = std::move(*prepared);
    auto [tx, rx] = runtime::make_oneshot<Result<Response>>();
    // The sending end has to be in place before the command is posted, since the thread may
    // complete the transfer at once.
    transfer->done = std::move(tx);
    if (!impl_->post(Impl::Command::Kind::Add, transfer)) co_return std::unexpected(detail::cancelled_failure(*transfer));
    // Made only after the command was taken. If the task is destroyed while it waits below, the
    // guard's destructor posts Cancel; once an answer is there, it is disarmed.
    CancelOnExit guard{impl_, transfer};
    auto answer = rx.recv();
    auto r = co_await std::move(answer);
    guard.armed = false;
    if (!r) co_return std::unexpected(detail::cancelled_failure(*transfer));
    co_return std::move(*r);
}

struct ResponseStream::State {
    std::shared_ptr<HttpClient::Impl> impl;
    std::shared_ptr<Transfer> transfer;
    runtime::Receiver<detail::StreamEvent> events;
    bool ended = false;

    // Runs when the last holder lets go. A stream dropped before its end would otherwise go on
    // loading with nobody to read it.
    ~State() {
        if (!ended) impl->post(HttpClient::Impl::Command::Kind::Cancel, transfer);
    }
};

ResponseStream::ResponseStream(std::shared_ptr<State> state, std::uint16_t status, Headers headers)
    : state_(std::move(state)), status_(status), headers_(std::move(headers)) {}
ResponseStream::ResponseStream(ResponseStream&&) noexcept = default;
ResponseStream& ResponseStream::operator=(ResponseStream&&) noexcept = default;
ResponseStream::~ResponseStream() = default;

runtime::Task<Result<std::optional<std::string>>> ResponseStream::next_chunk() {
    // A share of its own keeps the state alive across the wait, even if the stream object is moved
    // or destroyed meanwhile.
    auto st = state_;
    // Once ended, every call gives the empty value. A failure is therefore reported only once, and
    // a later call looks like a normal end.
    if (!st || st->ended) co_return std::optional<std::string>();
    auto next = st->events.recv();
    std::optional<detail::StreamEvent> event = co_await std::move(next);
    if (!event) {
        st->ended = true;
        co_return std::unexpected(detail::cancelled_failure(*st->transfer));
    }
    if (auto* chunk = std::get_if<std::string>(&*event)) {
        auto& t = *st->transfer;
        // fetch_sub returns the count from before, so the chunk is subtracted again: with 100,000
        // unread and a chunk of 16,000 this gives 84,000.
        const std::size_t unread = t.unread.fetch_sub(chunk->size()) - chunk->size();
        // The exchange clears the wish in the same step that reads it, so one wish leads to one
        // Resume however many chunks are read below the mark.
        if (unread < detail::kStreamLowWater && t.wants_resume.exchange(false)) {
            st->impl->post(HttpClient::Impl::Command::Kind::Resume, st->transfer);
        }
        co_return std::optional<std::string>(std::move(*chunk));
    }
    // Set before the outcome is looked at, so that the destructor posts no Cancel for a transfer
    // that is already over.
    st->ended = true;
    if (auto* end = std::get_if<detail::StreamEnd>(&*event); end && !end->outcome) {
        co_return std::unexpected(std::move(end->outcome.error()));
    }
    co_return std::optional<std::string>();
}

// Waits only for the head, so the caller can look at the status and headers before it reads the
// body. Both channel ends are placed before the command is posted, as events may come right away.
runtime::Task<Result<ResponseStream>> HttpClient::open(Request request) {
    auto prepared = prepare(std::move(request), impl_->options, true);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    auto state = std::make_shared<ResponseStream::State>();
    state->impl = impl_;
    state->transfer = std::move(*prepared);
    auto [tx, rx] = runtime::make_unbounded_channel<detail::StreamEvent>();
    state->transfer->events = std::move(tx);
    state->events = std::move(rx);
    if (!impl_->post(Impl::Command::Kind::Add, state->transfer)) {
        // The command was not taken, so there is nothing for the state's destructor to cancel.
        state->ended = true;
        co_return std::unexpected(detail::cancelled_failure(*state->transfer));
    }
    // Dropping `state` on the way out, cancelled or failed, ends the transfer.
    auto first = state->events.recv();
    std::optional<detail::StreamEvent> event = co_await std::move(first);
    if (!event) {
        state->ended = true;
        co_return std::unexpected(detail::cancelled_failure(*state->transfer));
    }
    if (auto* head = std::get_if<detail::StreamHead>(&*event)) {
        co_return ResponseStream(std::move(state), head->status, std::move(head->headers));
    }
    // An end came in place of the head: its own error is returned if it has one, else a cancelled
    // failure.
    state->ended = true;
    if (auto* end = std::get_if<detail::StreamEnd>(&*event); end && !end->outcome) {
        co_return std::unexpected(std::move(end->outcome.error()));
    }
    co_return std::unexpected(detail::cancelled_failure(*state->transfer));
}

// Encodes pairs as an HTML form does: a space becomes "+", letters, digits and * - . _ stay, and
// every other byte becomes % with two hex digits. The pair q, "a b&" gives "q=a+b%26", and an
// empty value still gets its equals sign.
std::string form_encode(const QueryPairs& pairs) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const auto append = [](std::string& out, std::string_view text) {
        for (const char c : text) {
            // Unsigned, so that bytes from 0x80 up give an index between 0 and 15: 0xC3 becomes
            // "%C3".
            const auto b = static_cast<unsigned char>(c);
            const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                              c == '-' || c == '.' || c == '_';
            if (kept) out += c;
            else if (c == ' ') out += '+';
            else {
                out += '%';
                out += kHex[b >> 4];
                out += kHex[b & 0x0F];
            }
        }
    };
    std::string out;
    for (const auto& [key, value] : pairs) {
        if (!out.empty()) out += '&';
        append(out, key);
        out += '=';
        append(out, value);
    }
    return out;
}

}  // namespace parlox::net
