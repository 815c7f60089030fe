// What an installed user service starts, judged against the daemon setup
// would start: the answer the system checks turn into the service row.
#pragma once

#include <cstdint>
#include <string>

namespace parlox::service {

struct UnitExecCheck {
    enum class Kind : std::uint8_t { NotInstalled, Fine, RunsOther, CannotTell };
    Kind kind = Kind::NotInstalled;
    std::string runs;      // RunsOther: the unit's program as written (unquoted)
    std::string expected;  // RunsOther: the parloxd it should start
    friend bool operator==(const UnitExecCheck&, const UnitExecCheck&) = default;
};

}  // namespace parlox::service
