// The real device side on nodes that are no input devices: what fails, and how.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <cerrno>

#include "hotkey/evdev_device.hpp"
#include "support/temp_dir.hpp"

namespace parlox::hotkey {
namespace {

TEST(EvdevDevice, AMissingNodeFailsWithTheSystemsWords) {
    parlox::testing::TempDir dir;
    auto device = open_evdev_device(dir / "event0");
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().full_text(), "No such file or directory");
    EXPECT_EQ(device.error().os_error(), ENOENT);
}

TEST(EvdevDevice, ANodeThatIsNoInputDeviceOpensButIsNoKeyboard) {
    parlox::testing::TempDir dir;
    parlox::testing::write_file(dir / "event0", "");
    auto device = open_evdev_device(dir / "event0");
    ASSERT_TRUE(device) << device.error().full_text();
    EXPECT_EQ((*device)->name(), std::nullopt);
    EXPECT_EQ(device_name_or_unknown(**device), "unknown");
    const auto caps = (*device)->key_capabilities();
    ASSERT_FALSE(caps);
    EXPECT_EQ(caps.error().full_text(),
              "cannot read the key capabilities of " + (dir / "event0").string() + ": Inappropriate ioctl for device");
    EXPECT_FALSE((*device)->key_state());
    EXPECT_FALSE(is_keyboard(**device, dir / "event0"));

    // The event descriptor is a duplicate of its own, closed on exec.
    auto fd = (*device)->event_descriptor();
    ASSERT_TRUE(fd) << fd.error().full_text();
    EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_ACCMODE, O_RDONLY);
    EXPECT_NE(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
}

}  // namespace
}  // namespace parlox::hotkey
