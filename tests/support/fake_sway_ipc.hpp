#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace parlox::testing {

// An i3-ipc server on a Unix socket in a temporary folder that answers each
// request with what the test set for its type.
class FakeSwayIpc {
public:
    enum class Mode {
        Answer,   // the canned reply, whole
        CutOff,   // the header and half the body, then close
        Silent,   // read the request, never answer (the connection stays open)
    };
    struct Request {
        std::uint32_t type;
        std::string payload;
    };

    explicit FakeSwayIpc(const std::filesystem::path& folder);
    ~FakeSwayIpc();
    FakeSwayIpc(const FakeSwayIpc&) = delete;
    FakeSwayIpc& operator=(const FakeSwayIpc&) = delete;

    const std::string& socket_path() const { return path_; }
    void set_reply(std::uint32_t type, std::string body);
    void set_mode(Mode mode);
    std::vector<Request> requests() const;

private:
    void serve();
    void answer(int fd);

    std::string path_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    mutable std::mutex m_;
    std::vector<std::pair<std::uint32_t, std::string>> replies_;
    Mode mode_ = Mode::Answer;
    std::vector<Request> requests_;
    std::vector<int> held_;  // silent connections, closed at the end
    std::thread thread_;
};

}  // namespace parlox::testing
