/*
 * Turns the key events of one device into commands. The coroutine gives a duplicate descriptor to
 * an asio stream, then loops: read bytes, cut them into input_event records, update the held set
 * and send the command of each matching binding. No further events are read while a send waits, as
 * both happen in the same loop.
 */
#include "hotkey/keyboard_listener.hpp"

#include <linux/input.h>

#include <array>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <cstring>

#include "log/log.hpp"
#include "runtime/asio.hpp"

namespace parlox::hotkey {
namespace {

namespace asio = boost::asio;

constexpr const char* kKeyboardListenerLog = "parloxd::hotkey";

constexpr std::int32_t kRelease = 0;
constexpr std::int32_t kPress = 1;

void stopped(const std::string& name, const std::string& why) {
    log::debug(kKeyboardListenerLog, "hotkey listener for '{}' stopped: {}", name, why);
}

}  // namespace

runtime::Task<void> keyboard_listener(std::unique_ptr<EvdevDevice> device, std::string name,
                                      std::vector<HotkeyBinding> bindings, runtime::Sender<ipc::Command> commands) {
    auto fd = device->event_descriptor();
    if (!fd) {
        stopped(name, fd.error().full_text());
        co_return;
    }
    asio::posix::stream_descriptor stream(runtime::asio_executor(co_await runtime::this_executor()));
    boost::system::error_code ec;
    stream.assign(fd->get(), ec);
    if (ec) {
        stopped(name, ec.message());
        co_return;
    }
    // The stream owns the descriptor from here on; without the release it would be closed twice.
    // On the early returns above, fd still closes it.
    fd->release();

    HeldKeys held;
    // A read may end inside a record; the rest comes with the next one.
    std::array<unsigned char, 64 * sizeof(input_event)> buf;
    std::size_t have = 0;
    for (;;) {
        const std::size_t n = co_await stream.async_read_some(asio::buffer(buf.data() + have, buf.size() - have),
                                                              asio::redirect_error(runtime::use_task, ec));
        // A cancelled read ends the listener without the debug line.
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            stopped(name, ec.message());
            co_return;
        }
        have += n;
        std::size_t at = 0;
        for (; have - at >= sizeof(input_event); at += sizeof(input_event)) {
            input_event ev;
            std::memcpy(&ev, buf.data() + at, sizeof ev);
            if (ev.type != EV_KEY) continue;
            if (ev.value == kRelease) {
                held.erase(ev.code);
                continue;
            }
            // Auto-repeat (2) never fires a hotkey again.
            if (ev.value != kPress) continue;
            held.insert(ev.code);
            for (const auto& b : bindings) {
                // The key must be the one just pressed. For key 30 with modifier 29, pressing 29
                // and then 30 fires; pressing 30 first and then 29 does not.
                if (b.hotkey.key != ev.code || !modifiers_match(held, b.hotkey.modifiers)) continue;
                log::debug(kKeyboardListenerLog, "hotkey matched: {}", ipc::debug_string(b.command));
                // The one wait without a limit: a full channel holds back this
                // listener only. A closed one loses this command; the walk goes on.
                auto send = commands.send(b.command);
                co_await std::move(send);
            }
        }
        // Keeps the unfinished record: with 24-byte records, 60 bytes give two records, and the
        // other 12 move to the front for the next read to continue. Less than one record is left
        // over, so the buffer has room.
        std::memmove(buf.data(), buf.data() + at, have - at);
        have -= at;
    }
}

}  // namespace parlox::hotkey
