#pragma once

#include <optional>
#include <string_view>

#include "xkbtype/keyboard.hpp"

namespace xkbtype {

// Types `text` switching the desktop's input sources where one source lacks
// characters another has; none when switching does not apply and the
// keyboard's own layout types it.
std::optional<Result<TypeOutcome>> type_with_layout_switch(VirtualKeyboard& keyboard, const Host& host,
                                                           std::string_view text, const StopCheck& should_stop);

}  // namespace xkbtype
