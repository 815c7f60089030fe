/*
 * Drives a virtual input device through the kernel's uinput interface. The calls build on each
 * other: open, enable_keys and setup describe the device, create registers it, and only then does
 * write deliver events. The descriptor and the created flag are the shared state, and destroy uses
 * them to undo just what was done.
 */
#include "xkbtype/uinput.hpp"

#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace xkbtype {
namespace {

class KernelUinputSink : public UinputSink {
public:
    ~KernelUinputSink() override { destroy(); }

    Status open(const std::string& path) override {
        fd_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) return std::unexpected(Error::from_errno("cannot open " + path, errno));
        return {};
    }

    Status enable_keys(std::uint16_t first, std::uint16_t last) override {
        if (ioctl(fd_, UI_SET_EVBIT, EV_KEY) < 0) return std::unexpected(Error::from_errno("UI_SET_EVBIT", errno));
        // The counter is wider than the arguments; a 16-bit one would wrap at last = 65535 and
        // never end the loop.
        for (unsigned code = first; code <= last; ++code)
            if (ioctl(fd_, UI_SET_KEYBIT, code) < 0)
                return std::unexpected(Error::from_errno("UI_SET_KEYBIT", errno));
        return {};
    }

    Status setup(const std::string& name) override {
        uinput_setup setup{};
        setup.id.bustype = BUS_VIRTUAL;
        // The struct starts zeroed and at most size - 1 characters are copied, so a longer name is
        // cut and still ends in NUL.
        std::strncpy(setup.name, name.c_str(), UINPUT_MAX_NAME_SIZE - 1);
        if (ioctl(fd_, UI_DEV_SETUP, &setup) < 0) return std::unexpected(Error::from_errno("UI_DEV_SETUP", errno));
        return {};
    }

    Status create() override {
        if (ioctl(fd_, UI_DEV_CREATE) < 0) return std::unexpected(Error::from_errno("UI_DEV_CREATE", errno));
        created_ = true;
        return {};
    }

    Status write(std::span<const InputEvent> events) override {
        // The kernel reads its own input_event layout, which also has a time field; that stays
        // zero here.
        std::vector<input_event> raw(events.size());
        for (std::size_t i = 0; i < events.size(); ++i) {
            raw[i] = input_event{};
            raw[i].type = events[i].type;
            raw[i].code = events[i].code;
            raw[i].value = events[i].value;
        }
        const auto* bytes = reinterpret_cast<const char*>(raw.data());
        std::size_t left = raw.size() * sizeof(input_event);
        while (left > 0) {
            // A write may take only part of the bytes, so the loop goes on from there. As the
            // descriptor is non-blocking, a full queue comes back as an error and is not waited
            // for.
            ssize_t n = ::write(fd_, bytes, left);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(Error::from_errno("failed to write uinput event", errno));
            bytes += n;
            left -= static_cast<std::size_t>(n);
        }
        return {};
    }

    // May be called more than once: resetting the descriptor turns a later call, such as the
    // destructor's, into a no-op.
    void destroy() override {
        if (fd_ < 0) return;
        if (created_) ioctl(fd_, UI_DEV_DESTROY);
        ::close(fd_);
        fd_ = -1;
        created_ = false;
    }

private:
    int fd_ = -1;
    bool created_ = false;
};

}  // namespace

std::unique_ptr<UinputSink> kernel_uinput_sink() { return std::make_unique<KernelUinputSink>(); }

}  // namespace xkbtype
