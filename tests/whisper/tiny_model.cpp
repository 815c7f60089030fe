#include "tiny_model.hpp"

#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace parlox::testing {

namespace {

// The loader's layout: "ggml" magic, eleven 32-bit sizes, the mel filters,
// the vocabulary, then each tensor as (dims, name length, type, shape, name,
// data). Token ids are fixed by the English vocabulary's size, and the
// encoder's context by the 30 s window; the widths and depths are minimal.
constexpr std::int32_t kVocab = 51864;  // English-only
constexpr std::int32_t kAudioCtx = 1500;
constexpr std::int32_t kState = 16;
constexpr std::int32_t kHeads = 2;
constexpr std::int32_t kLayers = 1;
constexpr std::int32_t kTextCtx = 16;
constexpr std::int32_t kMels = 80;
constexpr std::int32_t kFft = 201;
constexpr std::int32_t kWrittenTokens = 1000;  // the rest the loader names itself

// IEEE half of a float well inside its range; tiny values become zero.
std::uint16_t half_bits(float f) {
    std::uint32_t x = 0;
    std::memcpy(&x, &f, sizeof x);
    const auto sign = static_cast<std::uint16_t>((x >> 16) & 0x8000u);
    const int exponent = static_cast<int>((x >> 23) & 0xffu) - 127 + 15;
    if (exponent <= 0) return sign;
    const auto mantissa = static_cast<std::uint16_t>((x >> 13) & 0x3ffu);
    return static_cast<std::uint16_t>(sign | (exponent << 10) | mantissa);
}

class Writer {
public:
    Writer(const std::filesystem::path& path, std::uint32_t seed) : out_(path, std::ios::binary), rng_(seed) {
        if (!out_) throw std::runtime_error("cannot write " + path.string());
    }
    void i32(std::int32_t v) { out_.write(reinterpret_cast<const char*>(&v), sizeof v); }
    void u32(std::uint32_t v) { out_.write(reinterpret_cast<const char*>(&v), sizeof v); }
    void bytes(const std::string& s) { out_.write(s.data(), static_cast<std::streamsize>(s.size())); }
    void random_floats(std::size_t n, float low, float high) {
        std::uniform_real_distribution<float> d(low, high);
        std::vector<float> values(n);
        for (float& v : values) v = d(rng_);
        out_.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(n * sizeof(float)));
    }
    // Matrices and convolution kernels in F16 (the convolution takes no
    // other), the rest in F32.
    void tensor(const std::string& name, std::vector<std::int32_t> shape, bool half = false) {
        i32(static_cast<std::int32_t>(shape.size()));
        i32(static_cast<std::int32_t>(name.size()));
        i32(half ? 1 : 0);
        std::size_t n = 1;
        for (std::int32_t d : shape) {
            i32(d);
            n *= static_cast<std::size_t>(d);
        }
        bytes(name);
        if (!half) {
            random_floats(n, -0.2f, 0.2f);
            return;
        }
        std::uniform_real_distribution<float> d(-0.2f, 0.2f);
        std::vector<std::uint16_t> values(n);
        for (auto& v : values) v = half_bits(d(rng_));
        out_.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(n * sizeof(std::uint16_t)));
    }

private:
    std::ofstream out_;
    std::mt19937 rng_;
};

void attention(Writer& w, const std::string& prefix, std::int32_t s) {
    w.tensor(prefix + "_ln.weight", {s});
    w.tensor(prefix + "_ln.bias", {s});
    w.tensor(prefix + ".query.weight", {s, s}, true);
    w.tensor(prefix + ".query.bias", {s});
    w.tensor(prefix + ".key.weight", {s, s}, true);
    w.tensor(prefix + ".value.weight", {s, s}, true);
    w.tensor(prefix + ".value.bias", {s});
    w.tensor(prefix + ".out.weight", {s, s}, true);
    w.tensor(prefix + ".out.bias", {s});
}

// A decoder block also attends to the audio.
void block(Writer& w, const std::string& prefix, std::int32_t s, bool cross) {
    w.tensor(prefix + "mlp_ln.weight", {s});
    w.tensor(prefix + "mlp_ln.bias", {s});
    w.tensor(prefix + "mlp.0.weight", {s, 4 * s}, true);
    w.tensor(prefix + "mlp.0.bias", {4 * s});
    w.tensor(prefix + "mlp.2.weight", {4 * s, s}, true);
    w.tensor(prefix + "mlp.2.bias", {s});
    attention(w, prefix + "attn", s);
    if (cross) attention(w, prefix + "cross_attn", s);
}

}  // namespace

void write_tiny_whisper_model(const std::filesystem::path& path, std::uint32_t seed) {
    Writer w(path, seed);
    w.u32(0x67676d6c);
    for (std::int32_t v : {kVocab, kAudioCtx, kState, kHeads, kLayers, kTextCtx, kState, kHeads, kLayers, kMels, 1}) {  // ftype 1: F16
        w.i32(v);
    }
    w.i32(kMels);
    w.i32(kFft);
    w.random_floats(static_cast<std::size_t>(kMels) * kFft, 0.0f, 0.05f);
    w.i32(kWrittenTokens);
    // The decoder looks up the blank token by its text.
    const std::string named[] = {" ", " -", " '"};
    for (std::int32_t i = 0; i < kWrittenTokens; ++i) {
        const std::string token = i < 3 ? named[i] : fmt::format(" w{}", i);
        w.u32(static_cast<std::uint32_t>(token.size()));
        w.bytes(token);
    }
    w.tensor("encoder.positional_embedding", {kState, kAudioCtx});
    w.tensor("encoder.conv1.weight", {3, kMels, kState}, true);
    w.tensor("encoder.conv1.bias", {1, kState});
    w.tensor("encoder.conv2.weight", {3, kState, kState}, true);
    w.tensor("encoder.conv2.bias", {1, kState});
    w.tensor("encoder.ln_post.weight", {kState});
    w.tensor("encoder.ln_post.bias", {kState});
    for (std::int32_t i = 0; i < kLayers; ++i) block(w, fmt::format("encoder.blocks.{}.", i), kState, false);
    w.tensor("decoder.positional_embedding", {kState, kTextCtx});
    w.tensor("decoder.token_embedding.weight", {kState, kVocab}, true);
    w.tensor("decoder.ln.weight", {kState});
    w.tensor("decoder.ln.bias", {kState});
    for (std::int32_t i = 0; i < kLayers; ++i) block(w, fmt::format("decoder.blocks.{}.", i), kState, true);
}

}  // namespace parlox::testing
