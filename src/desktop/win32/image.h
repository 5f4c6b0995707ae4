// The tray icon's pixels: its PNG decoded, and scaled to the sizes the system asks for.
// Pure functions over bytes, kept apart from the icon handles built from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tamvik::desktop::win32 {

struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;  // rows top to bottom, 4 bytes a pixel, alpha not premultiplied
};

// Decodes a PNG of 8-bit RGB or RGBA without interlacing, the forms an icon is drawn in.
// Throws std::runtime_error for anything else, and for data that is cut short, fails a
// checksum or does not inflate to the image's size.
Image decode_png(const unsigned char* data, std::size_t size);

// The image at another size, each target pixel the average of the source area it covers,
// weighted by alpha, so that transparent pixels give no colour to the edges.
Image scale_image(const Image& source, int width, int height);

}  // namespace tamvik::desktop::win32
