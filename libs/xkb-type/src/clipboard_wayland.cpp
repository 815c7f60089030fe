/*
 * Reads and writes the desktop selections as text by running wl-paste and wl-copy through the
 * host's program runner, and picks between this clipboard and the X11 one. Copying is one run that
 * gets the text on standard input. Reading takes two runs: one lists the offered types, the next
 * asks for the best text type among them. Nothing is kept between calls but the Host, so they may
 * come in any order.
 */
#include <algorithm>
#include <optional>

#include "text.hpp"
#include "xkbtype/clipboard.hpp"

namespace xkbtype {
namespace {

constexpr auto kRunLimit = std::chrono::seconds(3);
// In order of preference: read() takes the first entry that is offered, so the type that names its
// charset stays in front.
constexpr const char* kTextTypes[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT", "STRING"};

class WaylandClipboard : public Clipboard {
public:
    explicit WaylandClipboard(Host host) : host_(std::move(host)) {}

    Result<std::string> get_text() override { return read("wl-paste", {}); }
    Result<std::string> get_primary_text() override { return read("wl-paste --primary", {"--primary"}); }

    Status set_text(const std::string& text) override {
        const std::string label = "wl-copy";
        // The text is always set as input, even when empty, so wl-copy never reads /dev/null
        // instead. The last field is leave_background: wl-copy leaves a process behind that serves
        // the selection, and the run must not wait for that one.
        ProgramRun run{{host_.programs.wl_copy}, text, kRunLimit, true};
        auto result = host_.run ? host_.run(run) : fail("no program runner");
        if (!result) return fail("failed to run wl-copy — is wl-clipboard installed?", result.error());
        if (result->timed_out) return fail(timed_out(label));
        // It ends at once when it cannot hold the selection (no compositor),
        // maybe before it read the text: nothing was copied, and its words
        // say why.
        const std::optional<std::string> words = result->success() ? std::nullopt : own_words(*result);
        if (words) return fail(label + " failed: " + *words);
        // Checked whatever the exit status: a run that ended with 0 but took half the text has not
        // copied it.
        if (result->input_incomplete) return fail("failed to write to wl-copy stdin");
        if (!result->success()) return fail(label + " failed: " + exit_reason(*result));
        return {};
    }

private:
    // The seconds are spelled out here, so they must change together with kRunLimit.
    static std::string timed_out(const std::string& label) { return label + " timed out after 3 s"; }

    // Its own words: the first line of its standard error, cut to a bound.
    static std::optional<std::string> own_words(const ProgramResult& result) {
        constexpr std::size_t kMaxBytes = 200;
        const std::string err = lossy_utf8(result.err);
        for (std::string_view line : split_lines(err)) {
            line = trim(line);
            if (line.empty()) continue;
            if (line.size() <= kMaxBytes) return std::string(line);
            // Steps back over UTF-8 continuation bytes so that no character is split. If a
            // three-byte character fills bytes 199 to 201, byte 200 is a continuation byte, the
            // cut moves to 199 and the whole character is left out.
            std::size_t cut = kMaxBytes;
            while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
            return std::string(line.substr(0, cut)) + "\u2026";
        }
        return std::nullopt;
    }

    // Its own words, else how it ended.
    static std::string exit_reason(const ProgramResult& result) {
        if (auto words = own_words(result)) return *words;
        if (result.exit_code) return "it exited with status " + std::to_string(*result.exit_code);
        return "it was ended by a signal";
    }

    // A non-zero exit is returned as a result, not as an error, because read() must look at
    // standard error to tell an empty clipboard from a failure.
    Result<ProgramResult> run_paste(std::vector<std::string> args, const std::string& start_error,
                                    const std::string& label) {
        ProgramRun run;
        run.argv.push_back(host_.programs.wl_paste);
        run.argv.insert(run.argv.end(), args.begin(), args.end());
        run.timeout = kRunLimit;
        auto result = host_.run ? host_.run(run) : fail("no program runner");
        if (!result) return fail(start_error, result.error());
        if (result->timed_out) return fail(timed_out(label));
        return result;
    }

    Result<std::string> read(const std::string& label, const std::vector<std::string>& extra) {
        std::vector<std::string> args{"--list-types"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto listed = run_paste(args, "failed to run wl-paste --list-types — is wl-clipboard installed?", label);
        if (!listed) return std::unexpected(listed.error());
        if (!listed->success()) {
            // wl-paste 2.1.0 says "No selection" where older ones said
            // "Nothing is copied"; both mean an empty clipboard.
            auto err = to_lower_ascii(listed->err);
            if (err.find("nothing is copied") != std::string::npos || err.find("no selection") != std::string::npos)
                return std::string();
            return fail(label + " --list-types failed: " + lossy_utf8(listed->err));
        }
        auto offered = split_lines(listed->out);
        if (offered.empty()) return std::string();
        const char* chosen = nullptr;
        // The outer loop runs over our list, so our order decides: with "STRING" and "text/plain"
        // offered in that order, "text/plain" is chosen.
        for (const char* type : kTextTypes)
            if (std::find(offered.begin(), offered.end(), std::string_view(type)) != offered.end()) {
                chosen = type;
                break;
            }
        if (!chosen) {
            std::string list;
            for (auto type : offered) list += (list.empty() ? "\"" : ", \"") + std::string(type) + "\"";
            return fail(label + ": clipboard holds non-text content (offered types: [" + list + "])");
        }
        // Without --no-newline wl-paste would add a line break that is not part of the copied
        // text.
        args = {"--no-newline", "--type", chosen};
        args.insert(args.end(), extra.begin(), extra.end());
        auto pasted = run_paste(args, "failed to run wl-paste — is wl-clipboard installed?", label);
        if (!pasted) return std::unexpected(pasted.error());
        if (!pasted->success())
            return fail(label + " --type " + chosen + " failed: " + lossy_utf8(pasted->err));
        return lossy_utf8(pasted->out);
    }

    Host host_;
};

}  // namespace

std::shared_ptr<Clipboard> wayland_clipboard(const Host& host) { return std::make_shared<WaylandClipboard>(host); }

// Presence alone decides: a WAYLAND_DISPLAY that is set but empty still selects Wayland.
std::shared_ptr<Clipboard> system_clipboard(const Host& host) {
    return host.has_var("WAYLAND_DISPLAY") ? wayland_clipboard(host) : x11_clipboard(host);
}

}  // namespace xkbtype
