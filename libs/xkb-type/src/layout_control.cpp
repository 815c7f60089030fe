#include "layout_control.hpp"

namespace xkbtype {

// GNOME input source switching is not built yet: no session qualifies, so the
// keyboard always types with its own layout.
std::optional<Result<TypeOutcome>> type_with_layout_switch(VirtualKeyboard&, const Host&, std::string_view,
                                                           const StopCheck&) {
    return std::nullopt;
}

}  // namespace xkbtype
