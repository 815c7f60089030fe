#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace parlox {

enum class ErrorKind {
    Generic,
    Config,  // shown with the "configuration error: " prefix
    Io,
    Protocol,
    Timeout,
    NotFound,
    Unsupported,
};

// A typed fact about a failure, beside its text: an HTTP status, the kind of a
// transfer failure. Callers look for one along the cause chain with
// Error::find_detail instead of reading the text.
class ErrorDetail {
public:
    virtual ~ErrorDetail() = default;
};

// A user-facing error: one sentence for the user, optionally resting on a cause
// (an operating-system error or a reader's error) shown after it.
class Error {
public:
    Error() = default;
    explicit Error(std::string message, ErrorKind kind = ErrorKind::Generic)
        : kind_(kind), message_(std::move(message)) {}

    static Error config(std::string message) { return Error(std::move(message), ErrorKind::Config); }
    // errno-based error: message plus strerror text as its cause.
    static Error from_errno(std::string message, int err);

    ErrorKind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }
    // The errno this error (or its cause chain) was built from, 0 if none.
    int os_error() const;

    Error& with_cause(Error cause);
    Error& with_cause(std::string cause_text);

    // Attaches a detail to this link of the chain, replacing any there.
    template <typename D>
    Error& with_detail(D detail) {
        detail_ = std::make_shared<const D>(std::move(detail));
        return *this;
    }
    // This link's detail when it is a D.
    template <typename D>
    const D* detail() const {
        return dynamic_cast<const D*>(detail_.get());
    }
    // The first detail that is a D, from this link inwards.
    template <typename D>
    const D* find_detail() const {
        for (const Error* e = this; e; e = e->cause()) {
            if (const D* d = e->detail<D>()) return d;
        }
        return nullptr;
    }
    // The last link of the chain (this one when there is no cause).
    const Error& innermost() const;

    // The message alone, with the kind's prefix ("configuration error: ...").
    std::string text() const;
    // The message followed by each cause: "outer: inner: innermost".
    std::string full_text() const;

    Error(const Error& other);
    Error& operator=(const Error& other);
    Error(Error&&) noexcept = default;
    Error& operator=(Error&&) noexcept = default;

private:
    ErrorKind kind_ = ErrorKind::Generic;
    std::string message_;
    int errno_ = 0;
    std::unique_ptr<Error> cause_;
    std::shared_ptr<const ErrorDetail> detail_;  // immutable, so copies share it
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// The system's words for an errno value, as file errors are shown:
// "Permission denied (os error 13)".
std::string os_error_text(int err);

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Generic) {
    return std::unexpected(Error(std::move(message), kind));
}

}  // namespace parlox
