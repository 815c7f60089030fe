#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "xkbtype/error.hpp"
#include "xkbtype/host.hpp"
#include "xkbtype/layout.hpp"

namespace xkbtype {

// Fake key events by X keycode on the X server of DISPLAY.
class XtestKeyboard {
public:
    struct Impl;
    explicit XtestKeyboard(std::unique_ptr<Impl> impl);
    // Releases every key still pressed.
    ~XtestKeyboard();
    XtestKeyboard(const XtestKeyboard&) = delete;
    XtestKeyboard& operator=(const XtestKeyboard&) = delete;

    Status key(std::uint8_t keycode, bool pressed);
    Status flush();
    // Returns once the server has handled everything sent so far.
    Status round_trip();

private:
    std::unique_ptr<Impl> impl_;
};

// Connects and checks that fake keys would reach every client and type what
// `layout` expects.
Result<std::unique_ptr<XtestKeyboard>> open_xtest_keyboard(const LayoutKeymap& layout, const Host& host);

using ServerKeySyms = std::map<std::uint16_t, std::array<std::uint32_t, 4>>;

// What the server's key symbols disagree with in `layout`, at most 12 items.
std::vector<std::string> xtest_mapping_differences(const LayoutKeymap& layout, const ServerKeySyms& server);

}  // namespace xkbtype
