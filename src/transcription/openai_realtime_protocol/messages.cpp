/*
 * Builds the JSON text a realtime client sends and reads the JSON a server sends back. The session
 * update goes through nlohmann::json, while audio messages are assembled by hand in one buffer,
 * with the base64 written straight into its middle. Server messages are read by a streaming record
 * reader that keeps only the listed fields. The functions share no mutable state, so the order in
 * which messages are sent is up to the caller.
 */
#include "transcription/openai_realtime_protocol/messages.hpp"

#include <nlohmann/json.hpp>

#include "config/backend_names.hpp"
#include "util/json_record.hpp"
#include "util/json_stream.hpp"
#include "util/utf8.hpp"

namespace parlox::transcription {

namespace {

namespace rec = json::record;
constexpr rec::Ctx kRealtimeCtx{true};

nlohmann::json server_vad_type() { return {{"type", "server_vad"}}; }

}  // namespace

// Produces two shapes. OpenAi nests model, language, prompt and audio format under
// session.audio.input, while the other profiles put the model directly in the session and leave
// out language and prompt.
Result<std::string> serialize_session_update(RealtimeProfile profile, std::string_view model, std::string_view language,
                                             const std::vector<std::string>& languages,
                                             const std::optional<std::string>& prompt, bool manual_commit) {
    // nlohmann::json keeps object keys sorted, which is the order written.
    nlohmann::json session;
    if (profile != RealtimeProfile::OpenAi) {
        session["model"] = model;
        // With manual commit the turn_detection key is left out entirely, not written as null.
        if (!manual_commit) session["turn_detection"] = server_vad_type();
        if (profile == RealtimeProfile::LlamaCpp) {
            // Indexing a null json value turns it into an object, so the nested levels come into
            // being on the way.
            session["audio"]["input"]["format"] = {{"type", "audio/pcm"}, {"rate", 16000}};
        }
    } else {
        nlohmann::json transcription{{"model", model}};
        // Some models take a "languages" list and others a single "language"; just one of the two
        // keys is ever written.
        if (config::openai_model_takes_languages(model)) {
            // An empty language with an empty list asks for nothing: leaving
            // both out lets the server detect it, as "auto" does.
            if (!languages.empty()) {
                transcription["languages"] = languages;
            } else if (language != "auto" && !language.empty()) {
                // A single language still goes out as a list: "de" becomes ["de"].
                transcription["languages"] = std::vector<std::string>{std::string(language)};
            }
        } else if (language != "auto" && !language.empty()) {
            transcription["language"] = language;
        }
        // This one model gets no prompt, whatever the case its name is written in. For others, a
        // blank prompt is left out and a long one is cut by clamp_realtime_prompt.
        if (!utf8::equals_ascii_nocase(model, "gpt-realtime-whisper")) {
            if (auto clamped = clamp_realtime_prompt(prompt)) transcription["prompt"] = *clamped;
        }
        // The rate must match the samples that are sent: 24000 is what resample_16k_to_24k yields.
        // Nested braces of key and value pairs become JSON objects here.
        nlohmann::json input{{"format", {{"type", "audio/pcm"}, {"rate", 24000}}}, {"transcription", transcription}};
        if (!manual_commit) {
            input["turn_detection"] = {
                {"type", "server_vad"}, {"threshold", 0.5}, {"prefix_padding_ms", 300}, {"silence_duration_ms", 500}};
        }
        session["type"] = "transcription";
        session["audio"]["input"] = std::move(input);
    }
    // dump() throws when a string is not valid UTF-8, which a model name or prompt could cause.
    // The exception becomes an ordinary failure for the caller.
    try {
        return nlohmann::json{{"type", "session.update"}, {"session", std::move(session)}}.dump();
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
}

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Writes the base64 of `bytes` at `out`, which has room for it.
void encode_into(std::span<const std::uint8_t> bytes, char* out) {
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // Three bytes form 24 bits, read out as four groups of six: 77, 97, 110 ("Man") gives
        // "TWFu".
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        *out++ = kAlphabet[(v >> 18) & 63];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = kAlphabet[(v >> 6) & 63];
        *out++ = kAlphabet[v & 63];
    }
    // One or two bytes are left over. The missing low bits count as zero and '=' fills the group:
    // "M" gives "TQ==" and "Ma" gives "TWE=".
    if (i < bytes.size()) {
        const bool two = i + 1 < bytes.size();
        const std::uint32_t v = (bytes[i] << 16) | (two ? bytes[i + 1] << 8 : 0);
        *out++ = kAlphabet[(v >> 18) & 63];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = two ? kAlphabet[(v >> 6) & 63] : '=';
        *out++ = '=';
    }
}

// Rounds up to whole groups of three bytes, four characters each: 0 gives 0, 1 to 3 give 4, and 4
// gives 8.
std::size_t encoded_size(std::size_t n) { return (n + 2) / 3 * 4; }

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    // encode_into does no bounds check, so the string must have its full size before the call.
    std::string out(encoded_size(bytes.size()), '\0');
    encode_into(bytes, out.data());
    return out;
}

std::string audio_append_message(std::span<const std::int16_t> samples) {
    std::vector<std::uint8_t> pcm(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Going through the unsigned type keeps the bit pattern and makes the shift well defined.
        // The sample -2 is 0xFFFE and is stored as FE, then FF, whatever the byte order of the
        // machine.
        const auto u = static_cast<std::uint16_t>(samples[i]);
        pcm[2 * i] = static_cast<std::uint8_t>(u & 0xFF);
        pcm[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
    }
    // Base64 needs no JSON escaping.
    static constexpr std::string_view kHead = R"({"type":"input_audio_buffer.append","audio":")";
    static constexpr std::string_view kTail = "\"}";
    // Sized once for head, base64 and tail, so the audio is encoded in place without a second
    // string.
    std::string out(kHead.size() + encoded_size(pcm.size()) + kTail.size(), '\0');
    kHead.copy(out.data(), kHead.size());
    encode_into(pcm, out.data() + kHead.size());
    // The tail is placed by counting back from the end. It meets the base64 without a gap or
    // overlap only because encoded_size is exact.
    kTail.copy(out.data() + out.size() - kTail.size(), kTail.size());
    return out;
}

std::string audio_commit_message() { return R"({"type":"input_audio_buffer.commit"})"; }

Result<ServerMessage> parse_server_message(std::string_view text) {
    // Read from the text: a member the event does not know is stepped over
    // unbuilt, however deep it nests; object and array forms alike.
    static constexpr json::stream::FieldSpec kFields[] = {
        {"type", true}, {"item_id"}, {"delta"}, {"transcript"}, {"error"}};
    // Only the message of an error is kept; its other members are stepped over like unknown ones.
    static constexpr json::stream::FieldSpec kErrorFields[] = {{"message"}};
    const auto opt_string = [](const json::Value& x) { return rec::read_opt_string(kRealtimeCtx, x); };
    // A `message` that is there must be a string (null too is refused).
    const auto read_error = [](json::Reader& r, ServerError& e) {
        return json::stream::read_record(r, "struct ServerError", kErrorFields, [&](std::size_t, json::Reader& rr) {
            return json::stream::read_value(rr, e.message, [](const json::Value& y) { return rec::read_string(kRealtimeCtx, y); });
        });
    };
    auto read = json::stream::parse_document<ServerMessage>(text, [&](json::Reader& r, ServerMessage& m) {
        return json::stream::read_record(r, "struct ServerMessage", kFields, [&](std::size_t i, json::Reader& rr) {
            // i is the position in kFields, so a field added or moved there needs the same change
            // in these cases. The default is the last entry, "error".
            switch (i) {
                case 0: return json::stream::read_value(rr, m.type, [](const json::Value& x) { return rec::read_string(kRealtimeCtx, x); });
                case 1: return json::stream::read_value(rr, m.item_id, opt_string);
                case 2: return json::stream::read_value(rr, m.delta, opt_string);
                case 3: return json::stream::read_value(rr, m.transcript, opt_string);
                default: return json::stream::read_optional(rr, m.error, read_error);
            }
        });
    });
    if (!read) return fail(read.error().text());
    return std::move(*read);
}

}  // namespace parlox::transcription
