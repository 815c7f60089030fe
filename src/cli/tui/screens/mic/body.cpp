// The microphone screen's body: the format the input opened with, the level
// meter with the gate and the held peak, and the window's figures.
#include <cmath>

#include "cli/tui/screens/mic.hpp"
#include "cli/tui/widgets/meter.hpp"

namespace parlox::cli::tui {

using tuikit::Line;
using tuikit::Span;

namespace {

// This matches the two spaces and the 8-column label that mic_label_line puts before a value, so
// indented lines start under the value. Change the two together.
constexpr std::size_t kIndent = 10;

// std::lround rounds halves away from zero, so -42.5 gives "-43", and -0.4 gives "0" without a
// minus sign.
std::string whole(float value) { return std::to_string(std::lround(value)); }

Line indented(std::string text, const tuikit::Style& style) {
    return Line({Span(std::string(kIndent, ' ')), Span(std::move(text), style)});
}

// The text wrapped: its first line under `label`, the others indented.
void labelled_block(const DrawContext& context, std::string_view label, std::string_view text,
                    const tuikit::Style& style, std::size_t wrap, std::vector<Line>& out) {
    const std::vector<std::string> lines = wrap_text(text, wrap);
    // The label goes out with the first wrapped line, so a text that wraps to no lines adds
    // nothing at all, not even its label.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i == 0) {
            out.push_back(mic_label_line(context, label, {Span(lines[i], style)}));
        } else {
            out.push_back(indented(lines[i], style));
        }
    }
}

}  // namespace

std::string mic_format_text(std::uint32_t sample_rate, std::uint16_t channels) {
    // For example, 48000 and 2 give "48000 Hz, 2 channels, captured as 16000 Hz mono".
    return std::to_string(sample_rate) + " Hz, " + std::to_string(channels) + (channels == 1 ? " channel" : " channels") +
           ", captured as 16000 Hz mono";
}

Line mic_label_line(const DrawContext& context, std::string_view label, std::vector<Span> spans) {
    Line line({Span("  "), Span(pad_to_width(std::string(label), 8), context.theme.dim)});
    for (Span& span : spans) line.spans.push_back(std::move(span));
    return line;
}

std::vector<Line> mic_body_lines(const MicScreen* meter, std::size_t width, const DrawContext& context) {
    const Theme& theme = context.theme;
    const GlyphSet& glyphs = context.glyphs;
    // The widths are unsigned, so a screen of 10 columns or fewer must stop at 0 here, as the
    // subtraction would wrap to a huge number. Truncation takes that 0 as it is, while wrapping
    // gets at least 1.
    const std::size_t value_width = width > kIndent ? width - kIndent : 0;
    const std::size_t wrap = std::max<std::size_t>(value_width, 1);
    // A null meter is drawn as a default MicScreen. This object must stay in scope as long as m,
    // which may refer to it.
    const MicScreen empty;
    const MicScreen& m = meter ? *meter : empty;
    std::vector<Line> out;

    const MicFormat& format = m.format;
    switch (format.kind) {
    case MicFormat::Kind::Known: {
        const std::string text = mic_format_text(format.sample_rate, format.channels);
        out.push_back(mic_label_line(context, "format", {Span(truncate_to_width(text, glyphs.ellipsis, value_width))}));
        break;
    }
    case MicFormat::Kind::Probing:
        out.push_back(mic_label_line(context, "format", {Span("looking...", theme.dim)}));
        break;
    case MicFormat::Kind::Failed: {
        out.push_back(mic_label_line(context, "format",
                                     {Span(truncate_to_width(format.message, glyphs.ellipsis, value_width),
                                           theme.error)}));
        std::string note = "no input devices: is the microphone connected and the sound server running?";
        // Any device names replace the advice about connecting a microphone: devices A and B give
        // "there are: A, B".
        if (!format.devices.empty()) {
            note = "there are: ";
            for (std::size_t i = 0; i < format.devices.size(); ++i) note += (i ? ", " : "") + format.devices[i];
        }
        for (std::string& line : wrap_text(note, wrap)) out.push_back(indented(std::move(line), theme.dim));
        break;
    }
    }
    out.emplace_back();

    // An error comes before any level or analysis still held, so old figures are not drawn beneath
    // it.
    if (m.error) {
        labelled_block(context, "level", *m.error, theme.error, wrap, out);
        return out;
    }
    if (!m.level) {
        out.push_back(mic_label_line(context, "level", {Span("opening the microphone...", theme.dim)}));
        return out;
    }
    // The meter is told separately whether a peak is held, because the -120 used without one
    // equals the floor of a real reading.
    const bool held = m.peak.has_value();
    const float peak = held ? m.peak->dbfs : -120.0f;
    Line bar = draw_level_meter(held, value_width, context, *m.level, kGateLevelDbfs, peak);
    out.push_back(mic_label_line(context, "level", std::move(bar.spans)));

    std::string gate = "gate " + whole(kGateLevelDbfs);
    if (held) {
        // The test is on the unrounded value: exactly -120 reads "silence", while -119.8 still
        // reads "-120 dBFS".
        gate += " " + std::string(glyphs.separator) + " peak " + (peak <= -120.0f ? "silence" : whole(peak) + " dBFS");
    }
    out.push_back(indented(std::move(gate), theme.dim));

    if (!m.analysis) return out;
    const MicAnalysis& a = *m.analysis;
    std::vector<std::string> parts;
    // The first part is there even without speech, so the quality text is never empty. With every
    // figure present it reads like speech -20 dBFS, noise -55 dBFS, SNR 35 dB, with the separator
    // glyph between them.
    parts.push_back(a.speech_dbfs ? "speech " + whole(*a.speech_dbfs) + " dBFS" : std::string("no speech yet"));
    if (a.noise_dbfs) parts.push_back("noise " + whole(*a.noise_dbfs) + " dBFS");
    if (a.snr_db) parts.push_back("SNR " + whole(*a.snr_db) + " dB");
    std::string quality;
    for (const std::string& part : parts) {
        if (!quality.empty()) quality += " " + std::string(glyphs.separator) + " ";
        quality += part;
    }
    labelled_block(context, "quality", quality, tuikit::Style{}, wrap, out);
    if (a.verdict) {
        for (std::string& line : wrap_text(audio::quality_notice_text(*a.verdict), wrap)) {
            out.push_back(indented(std::move(line), theme.warning));
        }
    }
    return out;
}

}  // namespace parlox::cli::tui
