/*
 * Carries one HTTP request through a libcurl easy handle and turns the answer into a buffered body
 * or a series of stream events. setup_easy registers the Transfer itself as the callbacks' user
 * pointer, so it must not move while the handle lives. header_cb settles status, headers and
 * head_complete, which write_cb then uses to tell a wanted body from a skipped redirect's. A
 * callback that stops the transfer sets too_large or reader_gone and returns 0, and
 * transfer_failure looks at those flags before the curl code. For a stream, unread and
 * wants_resume are shared with the reader and hold data back when it is slow.
 */
#include "net/transfer.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "util/duration.hpp"

namespace parlox::net::detail {

namespace {

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

void touch(Transfer& t) { t.last_activity = Clock::now(); }

// A followed redirect's block: libcurl takes the next hop itself, and past
// the limit fails the transfer.
bool redirect_follows(const Transfer& t) {
    // Without Location libcurl has nowhere to go, so a 304 or a bare 300 is a final answer and has
    // to be delivered.
    return t.request.follow_redirects && t.status >= 300 && t.status < 400 && t.headers.get("location").has_value();
}

// One header line at a time; a status line starts a block (1xx blocks and
// the final one), a blank line ends it.
size_t header_cb(char* data, size_t size, size_t n, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t len = size * n;
    touch(t);
    const std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
        t.response_started = true;
        t.headers = Headers();
        t.status = 0;
        const auto sp = line.find(' ');
        // In "HTTP/1.1 200 OK" the space is at 8, so the digits are 9 to 11 and the range ends at
        // 12. The size test keeps a cut-off line from being read past its end; status then stays
        // 0.
        if (sp != std::string_view::npos && sp + 4 <= line.size()) {
            unsigned v = 0;
            const auto r = std::from_chars(line.data() + sp + 1, line.data() + sp + 4, v);
            if (r.ec == std::errc()) t.status = static_cast<std::uint16_t>(v);
        }
        return len;
    }
    const auto text = trim_ascii(line);
    if (text.empty()) {
        // libcurl goes on to the next hop; its answer is the one we want.
        if (redirect_follows(t)) return len;
        // The status test leaves out 1xx blocks. head_complete lets this run once, so a later
        // blank line cannot send a second StreamHead.
        if (t.status >= 200 && !t.head_complete) {
            t.head_complete = true;
            if (!t.streamed) {
                // Refused before a byte of an oversized body is kept.
                if (auto cl = t.headers.get("content-length")) {
                    // A length that does not parse or overflows is let through, because write_cb
                    // counts the real bytes against the same limit.
                    unsigned long long v = 0;
                    const auto r = std::from_chars(cl->data(), cl->data() + cl->size(), v);
                    if (r.ec == std::errc() && v > kMaxBodyBytes) {
                        t.too_large = true;
                        // A return other than len makes libcurl abort with a general write error;
                        // the flag is what lets transfer_failure name the cause.
                        return 0;
                    }
                }
            } else if (t.events.try_send(StreamHead{t.status, t.headers}) != runtime::TrySend::Sent) {
                t.reader_gone = true;
                return 0;
            }
        }
        return len;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t.headers.empty()) {
        // An obsolete folded line continues the last field.
        auto fields = t.headers.fields();
        // "X-A: one" followed by " two" becomes "one two". fields is a local copy, so the change
        // reaches t.headers only through the rebuilt list, which keeps the order.
        fields.back().second += " ";
        fields.back().second += text;
        Headers rebuilt;
        for (auto& [k, v] : fields) rebuilt.add(std::move(k), std::move(v));
        t.headers = std::move(rebuilt);
        return len;
    }
    const auto colon = text.find(':');
    if (colon != std::string_view::npos) {
        t.headers.add(std::string(trim_ascii(text.substr(0, colon))), std::string(trim_ascii(text.substr(colon + 1))));
    }
    return len;
}

// Keeps, forwards, drops or defers one chunk. A 3xx body is dropped only while head_complete is
// unset: header_cb leaves it so for a redirect libcurl follows, but sets it for a 3xx without
// Location, whose body is then kept like any other.
size_t write_cb(char* data, size_t size, size_t n, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t len = size * n;
    touch(t);
    // The body of a redirect that is followed is nobody's.
    if (!t.head_complete && t.request.follow_redirects && t.status >= 300 && t.status < 400) return len;
    if (!t.streamed) {
        if (t.body.size() + len > kMaxBodyBytes) {
            t.too_large = true;
            return 0;
        }
        t.body.append(data, len);
        return len;
    }
    if (t.unread.load() >= kStreamHighWater) {
        // Pause unless the reader caught up meanwhile; see ResponseStream's
        // side of the same pair of atomics.
        t.wants_resume.store(true);
        // unread is read again only after the flag is up. A reader that drained the queue just
        // before the store may have seen no flag, and pausing then could leave nobody to resume.
        // At, say, 200,000 unread bytes, below the low mark of 262,144, the flag comes down and
        // the chunk is sent.
        if (t.unread.load() >= kStreamLowWater) {
            t.paused = true;
            // libcurl holds on to a chunk refused this way and delivers it again after the pause,
            // so it is not counted here.
            return CURL_WRITEFUNC_PAUSE;
        }
        t.wants_resume.store(false);
    }
    // Counted before the send: the reader can have the chunk at once, and subtracting first would
    // wrap the unsigned counter.
    t.unread.fetch_add(len);
    if (t.events.try_send(std::string(data, len)) != runtime::TrySend::Sent) {
        t.reader_gone = true;
        return 0;
    }
    return len;
}

// libcurl calls this even while nothing moves, so only changed counters count as activity. It also
// notices an upload, during which the other callbacks may stay silent.
int progress_cb(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto& t = *static_cast<Transfer*>(user);
    if (down != t.seen_down || up != t.seen_up) {
        t.seen_down = down;
        t.seen_up = up;
        touch(t);
    }
    return 0;
}

// Ten bytes asked for 4 at a time come as 4, 4, 2 and then 0, which libcurl takes as the end of
// the part.
size_t part_read(char* buffer, size_t size, size_t n, void* arg) {
    auto& c = *static_cast<Cursor*>(arg);
    const size_t want = size * n;
    const size_t left = c.data->size() - c.pos;
    const size_t take = std::min(want, left);
    if (take) std::memcpy(buffer, c.data->data() + c.pos, take);
    c.pos += take;
    return take;
}

// Lets libcurl rewind a part when it has to send the body again. An offset equal to the size is
// allowed; the next read returns 0.
int part_seek(void* arg, curl_off_t offset, int origin) {
    auto& c = *static_cast<Cursor*>(arg);
    if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > c.data->size()) return CURL_SEEKFUNC_CANTSEEK;
    c.pos = static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

bool is_certificate_code(CURLcode code) {
    return code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE || code == CURLE_SSL_ISSUER_ERROR ||
           code == CURLE_SSL_PINNEDPUBKEYNOTMATCH || code == CURLE_SSL_INVALIDCERTSTATUS;
}

bool is_connect_code(CURLcode code) {
    return code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_CONNECT ||
           code == CURLE_SSL_CONNECT_ERROR || code == CURLE_SSL_ENGINE_NOTFOUND || code == CURLE_SSL_ENGINE_SETFAILED ||
           code == CURLE_SSL_CERTPROBLEM || code == CURLE_SSL_CIPHER || code == CURLE_USE_SSL_FAILED ||
           code == CURLE_PROXY || is_certificate_code(code);
}

bool contains(std::string_view text, int err) { return text.find(std::strerror(err)) != std::string_view::npos; }

// The system error is tested before the curl code, so a transfer that a reset cut short is Reset
// even when the code is CURLE_PARTIAL_FILE.
IoKind io_kind(const Transfer& t, CURLcode code) {
    long os = 0;
    curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os);
    const std::string_view text = t.error_text;
    if (os == ECONNRESET || contains(text, ECONNRESET)) return IoKind::Reset;
    if (os == EPIPE || contains(text, EPIPE)) return IoKind::BrokenPipe;
    if (code == CURLE_GOT_NOTHING || code == CURLE_PARTIAL_FILE) return IoKind::UnexpectedEnd;
    return IoKind::None;
}

// Whether the request had gone out whole when the transfer failed.
bool request_sent(const Transfer& t) {
    curl_off_t sent = 0;
    curl_off_t total = -1;
    curl_easy_getinfo(t.easy, CURLINFO_SIZE_UPLOAD_T, &sent);
    curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_UPLOAD_T, &total);
    // total is negative when libcurl knows no upload size, and such a request counts as sent. With
    // 3,000 of 5,000 bytes gone the result is false.
    return total < 0 || sent >= total;
}

Error failure(const Transfer&, std::string message, HttpFailure detail) {
    Error e(std::move(message));
    // Has to come before the move below, which takes curl_text along.
    if (!detail.curl_text.empty()) e.with_cause(detail.curl_text);
    e.with_detail(std::move(detail));
    return e;
}

// Connections of our own are not for the programs the daemon starts.
curl_socket_t open_close_on_exec_socket(void*, curlsocktype, curl_sockaddr* address) {
    // The flag holds from the moment the socket exists; setting it in a second call would leave a
    // gap for another thread's fork and exec.
    return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

const char* method_name(Method m) {
    switch (m) {
        case Method::Get: return "GET";
        case Method::Post: return "POST";
        case Method::Put: return "PUT";
        case Method::Patch: return "PATCH";
        case Method::Delete: return "DELETE";
    }
    return "GET";
}

// The handle goes first because it still refers to the mime tree and the header list. A setup_easy
// that gave up early leaves some of these null.
Transfer::~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (mime) curl_mime_free(mime);
    if (header_list) curl_slist_free_all(header_list);
}

// libcurl keeps plain pointers to the body bytes, the header list and the error buffer, so
// t.request must stay unchanged while the handle is in use. After an error return, ~Transfer frees
// what was built.
Status setup_easy(Transfer& t, CURLSH* share) {
    t.easy = curl_easy_init();
    if (!t.easy) return fail("could not start a transfer to " + t.shown_url + ": libcurl has no handle to give");
    CURL* e = t.easy;
    const Request& r = t.request;
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, open_close_on_exec_socket);
    curl_easy_setopt(e, CURLOPT_SHARE, share);
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_text);
    // One request per connection at a time, so that ending a transfer closes
    // its connection and a limit is about one exchange.
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    if (r.follow_redirects) {
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
        // Never down from https to http.
        const bool secure = r.url.size() >= 8 && std::equal(r.url.begin(), r.url.begin() + 8, "https://",
                                                            [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    } else {
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    }
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    if (t.ca_file) {
        curl_easy_setopt(e, CURLOPT_CAINFO, t.ca_file->c_str());
        curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, t.ca_file->c_str());
    }
    // The proxy is ours to choose: "" keeps libcurl from reading the
    // process environment behind the caller's back.
    curl_easy_setopt(e, CURLOPT_PROXY, t.proxy ? t.proxy->c_str() : "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    // Otherwise header_cb would take the proxy's 200 answer to CONNECT for the final head, and
    // with head_complete set the server's own head would not be sent to the stream.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.limits.connect.count()));
    curl_easy_setopt(e, CURLOPT_USERAGENT, "parlox");
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, header_cb);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, write_cb);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, progress_cb);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);

    // No "Expect: 100-continue": a server that ignores it would cost a
    // second of every large upload.
    t.header_list = curl_slist_append(t.header_list, "Expect:");
    for (const auto& [name, value] : r.headers.fields()) {
        // libcurl reads "Name;" as a field with an empty value, while "Name:" would mean leaving
        // the field out.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        t.header_list = curl_slist_append(t.header_list, line.c_str());
    }

    if (const auto* bytes = std::get_if<BytesBody>(&r.body)) {
        if (!bytes->content_type.empty()) {
            t.header_list = curl_slist_append(t.header_list, ("Content-Type: " + bytes->content_type).c_str());
        }
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, bytes->bytes.data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes->bytes.size()));
    } else if (const auto* json = std::get_if<JsonBody>(&r.body)) {
        t.header_list = curl_slist_append(t.header_list, "Content-Type: application/json");
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, json->text.data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json->text.size()));
    } else if (const auto* multi = std::get_if<MultipartBody>(&r.body)) {
        t.mime = curl_mime_init(e);
        // Sized before the loop: libcurl keeps the address of each cursor, and growing the vector
        // later could move them.
        t.cursors.resize(multi->parts.size());
        for (std::size_t i = 0; i < multi->parts.size(); ++i) {
            const Part& p = multi->parts[i];
            curl_mimepart* part = curl_mime_addpart(t.mime);
            curl_mime_name(part, p.name.c_str());
            t.cursors[i].data = &p.data;
            curl_mime_data_cb(part, static_cast<curl_off_t>(p.data.size()), part_read, part_seek, nullptr, &t.cursors[i]);
            if (p.file_name) curl_mime_filename(part, p.file_name->c_str());
            if (p.content_type) curl_mime_type(part, p.content_type->c_str());
        }
        curl_easy_setopt(e, CURLOPT_MIMEPOST, t.mime);
    }
    if (!t.header_list) return fail("could not start a transfer to " + t.shown_url + ": out of memory");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);

    // After the body options: POSTFIELDS and MIMEPOST switch libcurl to POST.
    switch (r.method) {
        case Method::Get:
            // HTTPGET would drop the body set above; CUSTOMREQUEST changes only the method word.
            if (!std::holds_alternative<std::monostate>(r.body)) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "GET");
            else curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
            break;
        case Method::Post:
            if (std::holds_alternative<std::monostate>(r.body)) {
                // With no body option set, libcurl would send a GET.
                curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
                curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
            }
            break;
        default:
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_name(r.method));
            break;
    }
    touch(t);
    t.started = t.last_activity;
    return {};
}

Error transfer_failure(const Transfer& t, CURLcode code) {
    const std::string text = scrub(t.error_text[0] ? t.error_text : curl_easy_strerror(code), t.secrets);
    // The flags come before the code, since a callback that returned 0 leaves only a write error,
    // which would end up as Receive below.
    if (t.too_large) {
        return failure(t, "the answer of " + t.shown_url + " is larger than 32 MiB",
                       HttpFailure(FailureCategory::TooLarge, IoKind::None, false, ""));
    }
    if (t.reader_gone || code == CURLE_ABORTED_BY_CALLBACK) return cancelled_failure(t);
    if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) {
        // A request that can never work: no detail, so nothing retries it.
        return Error("cannot send a request to " + t.shown_url).with_cause(text);
    }
    // Must precede is_connect_code, which accepts these codes too.
    if (is_certificate_code(code)) {
        return failure(t, "the TLS certificate of " + t.shown_url + " was not accepted",
                       HttpFailure(FailureCategory::Connect, IoKind::None, true, text));
    }
    if (is_connect_code(code)) {
        return failure(t, "could not connect to " + t.shown_url, HttpFailure(FailureCategory::Connect, IoKind::None, false, text));
    }
    // libcurl reports its connect timeout with this code as well, so that is a Timeout and not a
    // Connect failure.
    if (code == CURLE_OPERATION_TIMEDOUT) {
        return failure(t, "the request to " + t.shown_url + " timed out",
                       HttpFailure(FailureCategory::Timeout, IoKind::None, false, text));
    }
    if (code == CURLE_WEIRD_SERVER_REPLY || code == CURLE_BAD_CONTENT_ENCODING || code == CURLE_HTTP2 ||
        code == CURLE_HTTP2_STREAM || code == CURLE_HTTP3) {
        return failure(t, "could not decode the answer of " + t.shown_url,
                       HttpFailure(FailureCategory::Decode, io_kind(t, code), false, text));
    }
    const IoKind io = io_kind(t, code);
    // Send needs both: no status line and body bytes still to go. A server that answers early and
    // then drops the connection during the upload gives Receive.
    if (!t.response_started && !request_sent(t)) {
        return failure(t, "failed to send the request to " + t.shown_url, HttpFailure(FailureCategory::Send, io, false, text));
    }
    return failure(t, "failed to read the answer of " + t.shown_url, HttpFailure(FailureCategory::Receive, io, false, text));
}

Error inactivity_failure(const Transfer& t) {
    return failure(t,
                   "the request to " + t.shown_url + " timed out: nothing was sent or received for " +
                       format_duration(t.request.limits.inactivity),
                   HttpFailure(FailureCategory::Timeout, IoKind::None, false, ""));
}

Error total_limit_failure(const Transfer& t) {
    return failure(t,
                   "the request to " + t.shown_url + " timed out: no complete answer within " +
                       format_duration(t.request.limits.total),
                   HttpFailure(FailureCategory::Timeout, IoKind::None, false, ""));
}

Error cancelled_failure(const Transfer& t) {
    return failure(t, "the request to " + t.shown_url + " was cancelled",
                   HttpFailure(FailureCategory::Cancelled, IoKind::None, false, ""));
}

std::string scrub(std::string text, const std::vector<std::string>& secrets) {
    for (const auto& s : secrets) {
        if (s.empty()) continue;
        // Searching on after the three stars keeps a secret made of stars from matching its own
        // replacement. With the secret "abc", "k=abc,abc" becomes "k=***,***".
        for (auto at = text.find(s); at != std::string::npos; at = text.find(s, at + 3)) text.replace(at, s.size(), "***");
    }
    return text;
}

}  // namespace parlox::net::detail
