// The injection front under headless sway: the Wayland virtual keyboard into
// the Wayland test client, the clipboard through wl-copy and wl-paste.
#include <gtest/gtest.h>

#include "daemon/injection/injection_front.hpp"
#include "desktop.hpp"
#include "fakes.hpp"
#include "support/eventually.hpp"
#include "support/sway.hpp"
#include "support/wayland_window.hpp"

namespace parlox::daemon::injection::testing {
namespace {

using namespace std::chrono_literals;
using parlox::testing::desktop_host;
using parlox::testing::eventually;
using parlox::testing::have_program;
using parlox::testing::HeadlessSway;
using parlox::testing::run_tool;
using parlox::testing::WaylandTestClient;

TEST(WaylandInjection, APasteSendsCtrlVAndPutsTheEarlierTextBack) {
    if (!HeadlessSway::available()) GTEST_SKIP() << "needs root, runuser and sway (scripts/install-deps)";
    for (const char* program : {"wl-copy", "wl-paste"})
        if (!have_program(program)) GTEST_SKIP() << program << " is not installed (scripts/install-deps)";
    HeadlessSway sway;
    const std::map<std::string, std::string> env = {{"WAYLAND_DISPLAY", sway.wayland_display()},
                                                    {"XDG_RUNTIME_DIR", sway.runtime_dir().string()}};
    InjectionFrontOptions options;
    options.openers = system_injector_openers(desktop_host(env));
    options.probe = std::make_shared<FakeProbe>(std::vector<bool>{false});
    InjectionFront front(std::move(options));
    const InjectionSettings settings{.key_delay = 2ms, .modifier_wait = 10s, .backend = config::InjectorBackend::WaylandVk};
    front.init_virtual_keyboard(settings.key_delay, settings.backend);
    ASSERT_TRUE(front.has_injector());
    // The seat has a keyboard only now that ours exists.
    WaylandTestClient client(sway.wayland_display());
    client.wait_ready();

    auto clipboard = [&] { return run_tool({"wl-paste", "--no-newline"}, env); };
    run_tool({"wl-copy"}, env, std::string("earlier"));
    ASSERT_EQ(clipboard(), "earlier");
    const std::string text = "pasted \xce\xa9";
    auto result = front.inject_text(text, settings, {.paste = true});
    const auto returned = std::chrono::steady_clock::now();
    ASSERT_TRUE(result) << result.error().full_text();
    EXPECT_EQ(*result, std::nullopt);
    // The restore comes 500 ms after the paste: a read that ended well before
    // it still sees the pasted text (on a busy machine the read may be late).
    const std::string right_after = clipboard();
    if (std::chrono::steady_clock::now() - returned < 300ms) {
        EXPECT_EQ(right_after, text);
    }
    std::string now;
    EXPECT_TRUE(eventually([&] { return (now = clipboard()) == "earlier"; })) << now;

    // Markers end no line: a line feed of ours closes it.
    ASSERT_TRUE(front.inject_text("\n", settings, {}));
    EXPECT_EQ(client.read(6), "<C-v>\n");
}

}  // namespace
}  // namespace parlox::daemon::injection::testing
