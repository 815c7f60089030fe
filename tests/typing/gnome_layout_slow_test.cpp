#include <gtest/gtest.h>

#include "gnome_session.hpp"
#include "xkbtype/layout_control.hpp"
#include "xkbtype/layout_control_json.hpp"

namespace parlox::testing {
namespace {

using namespace std::chrono_literals;

// gdbus's own --timeout 2 ends each call to an extension that never answers.
TEST(GnomeLayoutSlowTest, AnExtensionThatNeverAnswers) {
    if (!GnomeSession::available()) GTEST_SKIP() << "dbus-daemon or gdbus is missing (packages dbus, libglib2.0-bin)";
    GnomeSession session;
    session.edit_all([](nlohmann::json) { return std::nullopt; });
    auto begun = std::chrono::steady_clock::now();
    auto reply = xkbtype::gdbus_call(session.host(), "Snapshot");
    auto took = std::chrono::steady_clock::now() - begun;
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().full_text(), "GNOME layout control: Error: Timeout was reached");
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 4s);

    // Snapshot answers, Select never: the trial and its restore each time out,
    // before any key.
    GnomeSession stuck;
    stuck.edit_all([](nlohmann::json) { return std::nullopt; });
    stuck.edit_call(0, [](nlohmann::json answer) { return answer; });
    RecordedKeyboard keys(stuck.host());
    keys.log->clear();
    auto typed = keys.keyboard->type_text("hello \xd0\xbf", {});
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().full_text(),
              "failed to restore layout after preflight: GNOME layout control: Error: Timeout was reached");
    EXPECT_TRUE(keys.log->empty());
    EXPECT_EQ(stuck.call_names(), (std::vector<std::string>{"Snapshot", "Select(ru)", "Select(us)"}));
}

}  // namespace
}  // namespace parlox::testing
