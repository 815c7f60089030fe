#include "runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <exception>
#include <future>
#include <thread>
#include <vector>

#include "log/log.hpp"

namespace parlox::runtime {

namespace asio = boost::asio;

namespace {
constexpr std::size_t kDefaultBlockingThreads = 16;
}

struct Runtime::Impl {
    explicit Impl(const Options& o)
        : blocking(o.blocking_threads ? o.blocking_threads : kDefaultBlockingThreads),
          work(asio::make_work_guard(io)) {
        std::size_t n = o.threads ? o.threads : std::thread::hardware_concurrency();
        if (n == 0) n = 1;
        threads.reserve(n);
        for (std::size_t i = 0; i < n; ++i) threads.emplace_back([this] { drive(); });
    }

    // A handler that throws must not take the thread (and the process) down.
    void drive() {
        for (;;) {
            try {
                io.run();
                return;
            } catch (const std::exception& e) {
                log::error("parloxd::runtime", "unexpected exception in the runtime: {}", e.what());
            } catch (...) {
                log::error("parloxd::runtime", "unexpected exception in the runtime");
            }
        }
    }

    asio::io_context io;
    BlockingPool blocking;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::vector<std::thread> threads;
};

Runtime::Runtime() : Runtime(Options{}) {}
Runtime::Runtime(const Options& options) : impl_(std::make_unique<Impl>(options)) {}

Runtime::~Runtime() {
    impl_->work.reset();
    impl_->io.stop();
    for (auto& t : impl_->threads) {
        if (t.joinable()) t.join();
    }
    impl_->blocking.join();
}

Executor Runtime::executor() const { return impl_->io.get_executor(); }
BlockingPool& Runtime::blocking() { return impl_->blocking; }
std::size_t Runtime::threads() const { return impl_->threads.size(); }
void Runtime::stop() { impl_->io.stop(); }

void Runtime::block_on_void(Task<void> body) {
    std::promise<void> done;
    auto result = done.get_future();
    asio::co_spawn(asio::make_strand(impl_->io), std::move(body), [&done](std::exception_ptr e) {
        if (e) {
            done.set_exception(e);
        } else {
            done.set_value();
        }
    });
    result.get();
}

}  // namespace parlox::runtime
