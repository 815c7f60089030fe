/*
 * Exercises the X11 clipboard against xclip on a private Xvfb server, in both directions and with
 * texts small and large. A raw xcb connection plays the owner that never answers, for the timeout
 * and for losing the selection. The fixture hands one environment to the clipboard and to xclip,
 * so both talk to the same server. Reads are expected to tell three outcomes apart: no owner gives
 * empty text, an owner without text gives an error, and a silent owner gives an error after about
 * 2 s.
 */
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>

#include "desktop.hpp"
#include "support/xvfb.hpp"
#include "xkbtype/clipboard.hpp"

namespace parlox::testing {
namespace {

class X11Clipboard : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* program : {"Xvfb", "xclip"})
            if (!have_program(program)) GTEST_SKIP() << program << " is not installed (scripts/install-deps)";
        xvfb_ = std::make_unique<Xvfb>();
        env_ = {{"DISPLAY", xvfb_->display()}};
        clipboard_ = xkbtype::x11_clipboard(desktop_host(env_));
    }

    void xclip_in(const std::string& selection, const std::string& text, const std::string& type = "UTF8_STRING") {
        xclip_copy(env_, selection, text, type);
    }
    std::string xclip_out(const std::string& selection) {
        return run_tool({"xclip", "-selection", selection, "-o"}, env_);
    }

    // A client that takes CLIPBOARD and then reads none of its events; the
    // caller disconnects it.
    xcb_connection_t* silent_owner() {
        xcb_connection_t* silent = xcb_connect(xvfb_->display().c_str(), nullptr);
        // A null result stands for a failed setup; the tests assert on it before they go on.
        if (xcb_connection_has_error(silent)) return nullptr;
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(silent)).data;
        xcb_window_t window = xcb_generate_id(silent);
        // A selection is owned through a window, so a minimal input-only one is created. It is
        // never mapped.
        xcb_create_window(silent, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        // The 9 is the length of "CLIPBOARD", which the protocol sends without a terminator.
        auto* atom = xcb_intern_atom_reply(silent, xcb_intern_atom(silent, 0, 9, "CLIPBOARD"), nullptr);
        if (!atom) return nullptr;
        xcb_set_selection_owner(silent, window, atom->atom, XCB_CURRENT_TIME);
        // The reply itself is of no interest. The server handles a connection's requests in order,
        // so once it arrives the ownership is in force and the caller may test against it.
        free(xcb_get_input_focus_reply(silent, xcb_get_input_focus(silent), nullptr));
        free(atom);
        return silent;
    }

    std::unique_ptr<Xvfb> xvfb_;
    std::map<std::string, std::string> env_;
    std::shared_ptr<xkbtype::Clipboard> clipboard_;
};

// Above what xclip and we send in one piece (about 1 MiB and 256 KiB), so
// both directions go through INCR.
std::string large_text() {
    std::string text;
    while (text.size() < 1536 * 1024) text += "line " + std::to_string(text.size()) + " \xc3\xa9\n";
    return text;
}

TEST_F(X11Clipboard, NoOwnerReadsEmpty) {
    auto text = clipboard_->get_text();
    ASSERT_TRUE(text) << text.error().full_text();
    EXPECT_EQ(*text, "");
}

TEST_F(X11Clipboard, ReadsWhatAnotherClientCopied) {
    // The short text fits one property, the long one has to come in pieces.
    for (const auto& text : {std::string("from xclip \xce\xa9\n"), large_text()}) {
        xclip_in("clipboard", text);
        auto got = clipboard_->get_text();
        ASSERT_TRUE(got) << got.error().full_text();
        EXPECT_EQ(got->size(), text.size());
        // Compared as a bool, so that a mismatch does not print both texts of 1.5 MiB; the size
        // check before it gives the useful number.
        EXPECT_TRUE(*got == text);
    }
    xclip_in("primary", "selected");
    auto primary = clipboard_->get_primary_text();
    ASSERT_TRUE(primary) << primary.error().full_text();
    EXPECT_EQ(*primary, "selected");
}

TEST_F(X11Clipboard, OthersReadWhatWeCopied) {
    for (const auto& text : {std::string("ours \xce\xa9\n"), large_text()}) {
        ASSERT_TRUE(clipboard_->set_text(text));
        EXPECT_TRUE(xclip_out("clipboard") == text);
        // Reading back our own text while we are the owner has to work too, and without any other
        // client's help.
        auto again = clipboard_->get_text();
        ASSERT_TRUE(again);
        EXPECT_TRUE(*again == text);
    }
    // Another owner takes over; our copy is no longer the answer.
    xclip_in("clipboard", "theirs");
    auto got = clipboard_->get_text();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "theirs");
}

// What a paste waits for before the text goes: another client's read of it
// (our own reads do not count), or another owner.
TEST_F(X11Clipboard, WaitsUntilAnotherClientReadWhatWeCopied) {
    using namespace std::chrono_literals;
    ASSERT_TRUE(clipboard_->set_text("first"));
    ASSERT_TRUE(clipboard_->get_text());
    // With a limit of zero this only asks for the present state, right after a read of our own
    // that must not count.
    EXPECT_FALSE(clipboard_->wait_until_read(0ms));
    EXPECT_EQ(xclip_out("clipboard"), "first");
    // The 10 s are a ceiling for a busy machine: xclip has already finished its read by now.
    EXPECT_TRUE(clipboard_->wait_until_read(10s));
    // A new text is unread again.
    ASSERT_TRUE(clipboard_->set_text("second"));
    EXPECT_FALSE(clipboard_->wait_until_read(0ms));
    // Taken by a client that reads nothing: it is not ours to wait for.
    xcb_connection_t* taker = silent_owner();
    ASSERT_NE(taker, nullptr);
    // True here means that the selection has passed to another owner, so a true result alone does
    // not prove that the text was read.
    EXPECT_TRUE(clipboard_->wait_until_read(10s));
    xcb_disconnect(taker);
}

TEST_F(X11Clipboard, AnOwnerWithoutTextIsAnError) {
    xclip_in("clipboard", "\x89PNG\r\n", "image/png");
    auto got = clipboard_->get_text();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "failed to get text from X11 clipboard");
}

TEST_F(X11Clipboard, AnOwnerThatNeverAnswersTimesOut) {
    xcb_connection_t* silent = silent_owner();
    ASSERT_NE(silent, nullptr);

    auto start = std::chrono::steady_clock::now();
    auto got = clipboard_->get_text();
    auto waited = std::chrono::steady_clock::now() - start;
    // Disconnected ahead of the assertions, because a failing ASSERT returns at once and would
    // leave the connection open.
    xcb_disconnect(silent);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().full_text(),
              "failed to get text from X11 clipboard: the clipboard owner did not answer within 2 s");
    // Allows 100 ms below the nominal 2 s for timer differences; the upper bound rules out a
    // second full wait.
    EXPECT_GE(waited, std::chrono::milliseconds(1900));
    EXPECT_LT(waited, std::chrono::seconds(4));
}

TEST_F(X11Clipboard, NoServerIsAnErrorEveryTime) {
    // Creating the clipboard reports nothing about the unreachable display; the error appears at
    // the read. The second attempt checks that a failed first one does not turn into an empty
    // success.
    auto missing = xkbtype::x11_clipboard(desktop_host({{"DISPLAY", ":99999"}}));
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto got = missing->get_text();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), "failed to open X11 clipboard");
    }
}

}  // namespace
}  // namespace parlox::testing
