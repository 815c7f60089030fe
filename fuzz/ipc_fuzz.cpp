// Random bytes into the control protocol's readers: the blocking frame reader,
// the Asio frame reader, decode_command and decode_response. None may crash,
// hang or allocate without bound; whatever decodes must encode and decode again
// to the same value.

#include <sys/mman.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "ipc/asio_framing.hpp"
#include "ipc/command.hpp"
#include "ipc/framing.hpp"
#include "ipc/response.hpp"

namespace {

using namespace parlox::ipc;

void check(bool ok) {
    if (!ok) std::abort();
}

void decode_both(std::string_view body) {
    if (auto c = decode_command(body)) {
        (void)describe_command(*c);
        (void)debug_string(*c);
        auto again = encode_command_body(*c);
        check(again.has_value());
        auto back = decode_command(*again);
        check(back.has_value() && *back == *c);
    }
    if (auto r = decode_response(body)) {
        (void)debug_string(*r);
        auto again = encode_response_body(*r);
        check(again.has_value());
        auto back = decode_response(*again);
        check(back.has_value() && *back == *r);
    }
}

// The blocking reader over a memory file holding the input.
void blocking_reader(const std::uint8_t* data, std::size_t size) {
    const int fd = ::memfd_create("fuzz", MFD_CLOEXEC);
    if (fd < 0) return;
    if (write_all(fd, std::string_view(reinterpret_cast<const char*>(data), size)) && ::lseek(fd, 0, SEEK_SET) == 0) {
        if (auto body = read_frame(fd)) {
            check(body->size() <= kMaxFrameBody);
            decode_both(*body);
        }
    }
    ::close(fd);
}

// The Asio reader over a socket pair (small inputs fit the socket buffer).
void asio_reader(const std::uint8_t* data, std::size_t size) {
    if (size > 65536) return;
    boost::asio::io_context ctx;
    UnixSocket a(ctx), b(ctx);
    boost::asio::local::connect_pair(a, b);
    if (!write_frame(a.native_handle(), std::string_view(reinterpret_cast<const char*>(data), size))) return;
    std::optional<parlox::Result<std::string>> got;
    boost::asio::co_spawn(ctx, async_read_frame(b),
                          [&got](std::exception_ptr e, parlox::Result<std::string> r) {
                              check(!e);
                              got = std::move(r);
                          });
    ctx.run();
    check(got.has_value());
    if (*got) check((*got)->size() <= kMaxFrameBody);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    decode_both(std::string_view(reinterpret_cast<const char*>(data), size));
    blocking_reader(data, size);
    asio_reader(data, size);
    return 0;
}
