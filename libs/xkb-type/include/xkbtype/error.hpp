#pragma once

#include <expected>
#include <memory>
#include <string>

namespace xkbtype {

// One sentence for the user, resting on the lower error that caused it.
class Error {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}
    // The system's text for `err` becomes the cause.
    static Error from_errno(std::string message, int err);

    const std::string& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }
    // The errno somewhere in the chain, 0 if none.
    int os_error() const;
    // "outer: inner: innermost"
    std::string full_text() const;

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
    int errno_ = 0;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(std::string message, Error cause) {
    return std::unexpected(Error(std::move(message), std::move(cause)));
}

}  // namespace xkbtype
