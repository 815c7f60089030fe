#pragma once

// The few Asio names every async signature needs, without the heavy headers.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

// g++ 12 reports Asio's coroutine-frame allocator (its operator new/delete
// pair in awaitable_frame_base) as mismatched at the end of every coroutine
// body: a known false positive. Left on, it breaks -Werror builds of any file
// that writes a coroutine, so it is off from here to the end of such files.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace parlox::runtime {

using Executor = boost::asio::any_io_executor;

// A coroutine that runs on the daemon's io_context.
template <typename T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace parlox::runtime
