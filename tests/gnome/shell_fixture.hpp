// A headless GNOME Shell with parlox's extension installed the way
// `parlox setup` installs it (the contrib/ copy and gnome-extensions enable,
// before the session starts, as at a user's next login) and enabled.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/gnome_shell.hpp"

namespace parlox::testing {

class ShellWithExtension : public ::testing::Test {
protected:
    // Skips the case when the Shell is not installed.
    void start(const HeadlessGnomeShell::Options& options);
    // Every case ends its Shell as a session's end does and expects a clean
    // exit, whatever the extension showed at that moment.
    void TearDown() override;
    // Ends the Shell (SIGTERM); a failure names how it ended, with what it
    // wrote from then on, which must not mention the extension.
    ::testing::AssertionResult ends_cleanly();

    // Eval's value, failing the case (with the Shell's log) when it threw.
    nlohmann::json eval(const std::string& script);
    // The extension's state (1: enabled) and its error, as the Shell sees them.
    std::string extension_state();

    std::unique_ptr<HeadlessGnomeShell> shell_;
    // What the install step reported.
    std::vector<std::string> installed_;
};

}  // namespace parlox::testing
