/*
 * Builds and walks chains of errors, each link owning the next one inwards. Lookups and the full
 * text start at the outer link and follow cause() inwards; copying duplicates the links but shares
 * their details.
 */
#include "util/error.hpp"

#include <cstring>

namespace parlox {

std::string os_error_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

Error Error::from_errno(std::string message, int err) {
    Error e(std::move(message), ErrorKind::Io);
    Error cause(std::strerror(err), ErrorKind::Io);
    // Both links carry the errno, so it survives when either is taken alone.
    cause.errno_ = err;
    e.errno_ = err;
    e.cause_ = std::make_unique<Error>(std::move(cause));
    return e;
}

int Error::os_error() const {
    // The outermost non-zero errno wins.
    for (const Error* e = this; e; e = e->cause()) {
        if (e->errno_ != 0) return e->errno_;
    }
    return 0;
}

Error& Error::with_cause(Error cause) {
    cause_ = std::make_unique<Error>(std::move(cause));
    return *this;
}

Error& Error::with_cause(std::string cause_text) { return with_cause(Error(std::move(cause_text))); }

const Error& Error::innermost() const {
    const Error* e = this;
    while (e->cause()) e = e->cause();
    return *e;
}

std::string Error::text() const {
    if (kind_ == ErrorKind::Config) return "configuration error: " + message_;
    return message_;
}

std::string Error::full_text() const {
    std::string out = text();
    for (const Error* c = cause(); c; c = c->cause()) {
        out += ": ";
        out += c->text();
    }
    return out;
}

// Copying *other.cause_ calls this constructor again, link by link.
Error::Error(const Error& other)
    : kind_(other.kind_),
      message_(other.message_),
      errno_(other.errno_),
      cause_(other.cause_ ? std::make_unique<Error>(*other.cause_) : nullptr),
      detail_(other.detail_) {}

Error& Error::operator=(const Error& other) {
    if (this != &other) {
        // The copy is complete before anything here is released, since other may be a link of this
        // error's own chain.
        Error copy(other);
        *this = std::move(copy);
    }
    return *this;
}

}  // namespace parlox
