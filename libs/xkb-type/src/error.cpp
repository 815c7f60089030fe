/*
 * Chains an outer message to its cause, finds the first nonzero errno from the outermost error
 * inward, and joins the messages with ": " into one text.
 */
#include "xkbtype/error.hpp"

#include <cstring>

namespace xkbtype {

Error Error::from_errno(std::string message, int err) {
    Error e(std::move(message), Error(std::strerror(err)));
    e.errno_ = err;
    return e;
}

int Error::os_error() const {
    for (const Error* e = this; e; e = e->cause())
        if (e->errno_ != 0) return e->errno_;
    return 0;
}

std::string Error::full_text() const {
    std::string text = message_;
    for (const Error* e = cause(); e; e = e->cause()) text += ": " + e->message();
    return text;
}

}  // namespace xkbtype
