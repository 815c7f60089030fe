/*
 * Implements EvdevDevice with Linux ioctl calls on one open descriptor. open_evdev_device opens
 * the node and hands path and descriptor to the device object, which keeps the descriptor for its
 * own lifetime. Queries use that descriptor, while a reader of events gets a duplicate.
 */
#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "hotkey/evdev_device.hpp"

namespace parlox::hotkey {
namespace {

static_assert(kKeyCount == KEY_CNT);

// The operating system's text alone, errno kept.
Error os_error(int err) { return *Error::from_errno("", err).cause(); }

// The kernel's bitmaps are arrays of bytes, lowest code first.
KeyBits bits_of(const unsigned char (&bytes)[kKeyCount / 8]) {
    KeyBits out;
    for (std::size_t i = 0; i < kKeyCount; ++i) {
        // Code 125, for example, is bit 5 of byte 15: 15 * 8 + 5.
        if (bytes[i / 8] & (1u << (i % 8))) out.set(i);
    }
    return out;
}

class LinuxEvdevDevice final : public EvdevDevice {
public:
    LinuxEvdevDevice(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

    const std::filesystem::path& path() const override { return path_; }

    std::optional<std::string> name() override {
        char buf[256] = {};
        // One byte less than the buffer is offered, so the last one stays zero and the text is
        // terminated even when a long name is cut.
        const int n = ::ioctl(fd_.get(), EVIOCGNAME(sizeof(buf) - 1), buf);
        if (n <= 0 || buf[0] == '\0') return std::nullopt;
        return std::string(buf);
    }

    Result<KeyBits> key_capabilities() override {
        // Zeroed first: the kernel may fill fewer bytes than asked for, and codes it leaves out
        // must read as absent.
        unsigned char bytes[kKeyCount / 8] = {};
        if (::ioctl(fd_.get(), EVIOCGBIT(EV_KEY, sizeof(bytes)), bytes) < 0) {
            return std::unexpected(Error::from_errno("cannot read the key capabilities of " + path_.string(), errno));
        }
        return bits_of(bytes);
    }

    Result<KeyBits> key_state() override {
        unsigned char bytes[kKeyCount / 8] = {};
        if (::ioctl(fd_.get(), EVIOCGKEY(sizeof(bytes)), bytes) < 0) {
            return std::unexpected(Error::from_errno("cannot read the key state of " + path_.string(), errno));
        }
        return bits_of(bytes);
    }

    Result<UniqueFd> event_descriptor() override {
        // The duplicate shares the open file and with it the non-blocking mode set in
        // open_evdev_device; close-on-exec belongs to each descriptor and has to be asked for
        // again.
        UniqueFd dup(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
        if (!dup) return std::unexpected(Error::from_errno("cannot duplicate the descriptor of " + path_.string(), errno));
        return dup;
    }

private:
    std::filesystem::path path_;
    UniqueFd fd_;
};

}  // namespace

Result<std::unique_ptr<EvdevDevice>> open_evdev_device(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::unexpected(os_error(errno));
    return std::make_unique<LinuxEvdevDevice>(path, std::move(fd));
}

}  // namespace parlox::hotkey
