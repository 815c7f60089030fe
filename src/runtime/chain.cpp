/*
 * Builds a chain around a root coroutine and starts it, at once or through the loop. make_chain
 * joins the two, then run_root_now or post_root passes the root to a Resumption, which holds the
 * chain while the coroutine runs.
 */
#include "runtime/chain.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace parlox::runtime::detail {

Executor executor_of(const Chain& chain) { return chain.ex; }

void root_ended(Chain& chain, std::exception_ptr error) noexcept {
    // Taken out before it is called, so a second end finds nothing to run.
    if (chain.on_end) std::exchange(chain.on_end, nullptr)(std::move(error));
}

void throw_aborted() { throw boost::system::system_error(boost::asio::error::operation_aborted); }

std::exception_ptr aborted_error() {
    return std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
}

std::shared_ptr<Chain> make_chain(const Executor& ex, Task<void> body,
                                  std::move_only_function<void(std::exception_ptr)> on_end) {
    auto chain = std::make_shared<Chain>(ex);
    auto h = body.release();
    // A raw pointer, since the chain owns this frame: a shared one would keep both alive forever.
    h.promise().chain = chain.get();
    chain->root = h;
    chain->on_end = std::move(on_end);
    return chain;
}

void run_root_now(Chain& chain) { Resumption(chain, chain.root).resume(); }

void post_root(Chain& chain) { Resumption(chain, chain.root).post(); }

std::shared_ptr<Chain> start_chain(const Executor& ex, Task<void> body,
                                   std::move_only_function<void(std::exception_ptr)> on_end) {
    auto chain = make_chain(ex, std::move(body), std::move(on_end));
    post_root(*chain);
    return chain;
}

}  // namespace parlox::runtime::detail
