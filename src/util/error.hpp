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
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Generic) {
    return std::unexpected(Error(std::move(message), kind));
}

}  // namespace parlox
