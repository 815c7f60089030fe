#include "screenshot.hpp"

#include <spng.h>

#include <fstream>
#include <iterator>
#include <memory>

#include "support/temp_dir.hpp"
#include "util/process.hpp"

namespace parlox::overlay::testing {

Rgb8 Screenshot::at(std::uint32_t x, std::uint32_t y) const {
    const std::size_t i = (std::size_t{y} * width + x) * 4;
    return {rgba[i], rgba[i + 1], rgba[i + 2]};
}

std::optional<Screenshot::Box> Screenshot::differing_from(const Screenshot& background) const {
    std::optional<Box> box;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const bool outside = x >= background.width || y >= background.height;
            if (!outside && at(x, y) == background.at(x, y)) continue;
            if (!box) box = Box{x, y, x, y};
            box->x0 = std::min(box->x0, x);
            box->y0 = std::min(box->y0, y);
            box->x1 = std::max(box->x1, x);
            box->y1 = std::max(box->y1, y);
        }
    }
    return box;
}

std::optional<Screenshot> grab_screen(const std::string& wayland_display, std::string& error) {
    parlox::testing::TempDir dir;
    const auto file = (dir / "screen.png").string();
    ProcessOptions o;
    o.argv = {"grim", "-t", "png", "-l", "0", file};
    o.env = std::vector<std::string>{"WAYLAND_DISPLAY=" + wayland_display, "PATH=/usr/bin:/bin"};
    o.timeout = std::chrono::seconds(10);
    auto ran = run_process(o);
    if (!ran || !ran->success()) {
        error = ran ? ran->err : ran.error().full_text();
        return std::nullopt;
    }
    return read_png(file, error);
}

std::optional<Screenshot> read_png(const std::string& file, std::string& error) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<char> png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), &spng_ctx_free);
    spng_ihdr ihdr{};
    std::size_t size = 0;
    if (!ctx || spng_set_png_buffer(ctx.get(), png.data(), png.size()) != 0 || spng_get_ihdr(ctx.get(), &ihdr) != 0 ||
        spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size) != 0) {
        error = file + " does not decode as PNG";
        return std::nullopt;
    }
    Screenshot shot{ihdr.width, ihdr.height, std::vector<std::uint8_t>(size)};
    if (spng_decode_image(ctx.get(), shot.rgba.data(), size, SPNG_FMT_RGBA8, 0) != 0) {
        error = file + " does not decode as PNG";
        return std::nullopt;
    }
    return shot;
}

}  // namespace parlox::overlay::testing
