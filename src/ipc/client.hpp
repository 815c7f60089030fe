#pragma once

// The one daemon client: connect, make sure the server is this user's, write
// one request frame and shut the writing side, read one reply frame, decode
// it. The same code runs on the runtime loop and on plain threads.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "ipc/command.hpp"
#include "ipc/response.hpp"
#include "runtime/task.hpp"

namespace parlox::ipc {

struct ClientError {
    // How far the exchange got.
    enum class Stage : std::uint8_t {
        Connect,     // nobody to talk to: no file, nobody listening, no permission, unusable path
        BeforeSend,  // connected, but nothing (or not all) of the request went out
        AfterSend,   // the request went out; the reply did not come back whole and valid
    };
    // What happened.
    enum class Kind : std::uint8_t {
        NotRunning,   // the connection failed; `text` is the OS text
        ForeignPeer,  // the server is not this user's (or cannot be told); nothing was sent
        Closed,       // the server hung up before a whole length prefix came (end of stream or reset)
        TimedOut,     // a phase outlasted the limit
        TooLarge,     // the request or the announced reply is over the frame limit
        Decode,       // the reply is no valid Response
        Io,           // any other failure of the socket, or of encoding the request
    };
    Stage stage;
    Kind kind;
    std::string text;  // the whole sentence ("failed to read the frame: Connection reset by peer")
    int os_error = 0;  // the errno behind it, when there is one
};
using ClientResult = std::expected<Response, ClientError>;

// `limit` bounds each of connecting, sending the request and waiting for the
// reply (none: no limit). A reply of status "error" is a reply, not a failure.
runtime::Task<ClientResult> request(const std::filesystem::path& socket, const Command& command,
                                    std::optional<std::chrono::milliseconds> limit);
ClientResult request_blocking(const std::filesystem::path& socket, const Command& command,
                              std::optional<std::chrono::milliseconds> limit);

}  // namespace parlox::ipc
