/*
 * Runs a cpp-httplib server on a thread of its own and answers requests from a script. A request
 * is first copied into `seen`, then its reply is picked: the front of the queue, else the answer
 * function, else the standing reply. One mutex and one condition variable serve the test and the
 * server's threads alike, for new requests, the release of held chunks and the stop. The
 * destructor sets `stopping` before it stops the server, so handlers in a pause or a hold return
 * and the thread can be joined.
 */
#include "support/fake_http_server.hpp"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace parlox::testing {

namespace {

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower is undefined for a negative char, so bytes above 127 go through unsigned
               // char first.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

// The name matches in any letter case, so "content-type" finds "Content-Type"; of a repeated
// header only the first recorded value is returned.
std::optional<std::string> FakeHttpServer::Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (same_name(k, name)) return v;
    }
    return std::nullopt;
}

struct FakeHttpServer::Impl {
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int port = 0;
    bool tls = false;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Request> seen;
    std::deque<Reply> queued;
    Reply standing{200, {}, "application/json", "{}"};
    std::function<Reply(const Request&)> answer_by;
    // Stays set after the first release(), so holds reached later do not wait.
    bool released = false;
    bool stopping = false;

    // Waits `d` or until the server stops; false when it stopped.
    bool pause(std::chrono::milliseconds d) {
        std::unique_lock lk(mutex);
        // wait_for returns the predicate's value, hence the negation. A new request or a release()
        // also wakes this wait, but the predicate sends it back to sleep for the rest of `d`.
        return !changed.wait_for(lk, d, [&] { return stopping; });
    }
    bool wait_release() {
        std::unique_lock lk(mutex);
        changed.wait(lk, [&] { return released || stopping; });
        return !stopping;
    }

    // A queued reply is used up by one request, while the answer function and the standing reply
    // stay in force.
    Reply take_reply(const Request& request) {
        std::function<Reply(const Request&)> by;
        {
            std::lock_guard lk(mutex);
            if (!queued.empty()) {
                Reply r = std::move(queued.front());
                queued.pop_front();
                return r;
            }
            if (!answer_by) return standing;
            by = answer_by;
        }
        // Called on a copy with the mutex released, so the function may itself call requests() or
        // queue(), which take the same mutex.
        return by(request);
    }

    Request record(const httplib::Request& req, std::string body, std::vector<Part> parts) {
        Request r;
        r.method = req.method;
        r.path = req.path;
        r.target = req.target;
        for (const auto& [k, v] : req.params) r.query.emplace_back(k, v);
        for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
        r.body = std::move(body);
        r.parts = std::move(parts);
        std::lock_guard lk(mutex);
        // Recorded before the reply is chosen or any silence starts, so a test can see a request
        // whose answer is still held back.
        seen.push_back(r);
        changed.notify_all();
        return r;
    }

    void answer(const Request& request, httplib::Response& res) {
        Reply reply = take_reply(request);
        if (reply.silence.count() > 0 && !pause(reply.silence)) return;
        res.status = reply.status;
        // A kept-alive connection would hold the server's stop for seconds.
        res.set_header("Connection", "close");
        for (const auto& [k, v] : reply.headers) res.set_header(k, v);
        if (reply.chunks.empty()) {
            res.set_content(reply.body, reply.content_type);
            return;
        }
        // httplib calls the provider after this method has returned, so the reply is captured by
        // value. Returning false breaks off the response, and the client sees an unfinished body.
        res.set_chunked_content_provider(reply.content_type, [this, reply](size_t, httplib::DataSink& sink) {
            for (std::size_t i = 0; i < reply.chunks.size(); ++i) {
                // With three chunks and `hold_after` 1, chunk 0 goes out at once, chunk 1 waits
                // for release() and then for the interval, and chunk 2 follows one interval later.
                // An index at or past the chunk count holds nothing.
                if (reply.hold_after && i == *reply.hold_after && !wait_release()) return false;
                if (i > 0 && reply.chunk_interval.count() > 0 && !pause(reply.chunk_interval)) return false;
                if (!sink.write(reply.chunks[i].data(), reply.chunks[i].size())) return false;
            }
            // Ends the chunked body; without it httplib would call the provider again and the
            // pieces would be sent twice.
            sink.done();
            return true;
        });
    }

    void handle_plain(const httplib::Request& req, httplib::Response& res) {
        answer(record(req, req.body, {}), res);
    }

    void handle_reading(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        std::string body;
        std::vector<Part> parts;
        if (req.is_multipart_form_data()) {
            reader(
                [&](const httplib::MultipartFormData& f) {
                    parts.push_back(Part{f.name, f.filename, f.content_type, {}});
                    return true;
                },
                [&](const char* data, size_t n) {
                    // httplib announces a part before its data and may deliver the data in several
                    // pieces, so each piece belongs to the last part added.
                    parts.back().data.append(data, n);
                    return true;
                });
        } else {
            reader([&](const char* data, size_t n) {
                body.append(data, n);
                return true;
            });
        }
        answer(record(req, std::move(body), std::move(parts)), res);
    }

    void start() {
        auto plain = [this](const httplib::Request& q, httplib::Response& s) { handle_plain(q, s); };
        // Reading the body through the content reader keeps multipart parts in arrival order;
        // httplib's own parsed form is a map sorted by name.
        auto reading = [this](const httplib::Request& q, httplib::Response& s, const httplib::ContentReader& r) {
            handle_reading(q, s, r);
        };
        server->Get(".*", plain);
        server->Post(".*", reading);
        server->Put(".*", reading);
        server->Patch(".*", reading);
        server->Delete(".*", reading);
        // 256 << 20 is 268435456 bytes (256 MiB); httplib refuses a larger body before it can be
        // recorded.
        server->set_payload_max_length(std::size_t{256} << 20);
        // Binding comes before the thread starts, so port() and url() are valid once the
        // constructor returns.
        port = server->bind_to_any_port("127.0.0.1");
        if (port <= 0) throw std::runtime_error("FakeHttpServer: cannot bind 127.0.0.1");
        thread = std::thread([this] { server->listen_after_bind(); });
        // A stop() before the listener runs is lost and leaves it in accept()
        // for good: wait until it runs.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!server->is_running() && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

FakeHttpServer::FakeHttpServer() : impl_(std::make_unique<Impl>()) {
    impl_->server = std::make_unique<httplib::Server>();
    impl_->start();
}

FakeHttpServer::FakeHttpServer(const TestCa::Leaf& certificate) : impl_(std::make_unique<Impl>()) {
    auto server = std::make_unique<httplib::SSLServer>(certificate.cert_file.c_str(), certificate.key_file.c_str());
    // A certificate or key that fails to load shows up only here, as the httplib constructor does
    // not throw for it.
    if (!server->is_valid()) throw std::runtime_error("FakeHttpServer: the certificate does not load");
    impl_->server = std::move(server);
    impl_->tls = true;
    impl_->start();
}

FakeHttpServer::~FakeHttpServer() {
    {
        std::lock_guard lk(impl_->mutex);
        // Set under the mutex, so that a waiter cannot test the flag just before the change and
        // then miss the notification.
        impl_->stopping = true;
        impl_->changed.notify_all();
    }
    impl_->server->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t FakeHttpServer::port() const { return static_cast<std::uint16_t>(impl_->port); }

std::string FakeHttpServer::url(std::string_view path) const {
    return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

void FakeHttpServer::reply_with(Reply reply) {
    std::lock_guard lk(impl_->mutex);
    // Takes effect only for requests that find the queue empty and no answer function set.
    impl_->standing = std::move(reply);
}

void FakeHttpServer::queue(Reply reply) {
    std::lock_guard lk(impl_->mutex);
    impl_->queued.push_back(std::move(reply));
}

void FakeHttpServer::reply_by(std::function<Reply(const Request&)> answer) {
    std::lock_guard lk(impl_->mutex);
    // An empty function brings the standing reply back into use.
    impl_->answer_by = std::move(answer);
}

void FakeHttpServer::release() {
    std::lock_guard lk(impl_->mutex);
    impl_->released = true;
    impl_->changed.notify_all();
}

std::vector<FakeHttpServer::Request> FakeHttpServer::requests() const {
    std::lock_guard lk(impl_->mutex);
    return impl_->seen;
}

// Counts requests since construction, not since the last call; false means the limit passed first.
bool FakeHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lk(impl_->mutex);
    return impl_->changed.wait_for(lk, limit, [&] { return impl_->seen.size() >= count; });
}

}  // namespace parlox::testing
