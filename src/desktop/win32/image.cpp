#include "desktop/win32/image.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tamvik::desktop::win32 {

namespace {

// Far above any icon, and small enough that the inflated rows cannot overflow a size.
constexpr std::uint32_t MAX_SIDE = 4096;

std::uint32_t be32(const unsigned char* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

[[noreturn]] void fail(const std::string& why) {
    throw std::runtime_error("the PNG image " + why);
}

int paeth(int a, int b, int c) {
    int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

}  // namespace

Image decode_png(const unsigned char* data, std::size_t size) {
    static const unsigned char SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (size < 8 || std::memcmp(data, SIGNATURE, 8) != 0) fail("has no PNG signature");
    Image image;
    int channels = 0;
    std::string compressed;
    bool ended = false;
    for (std::size_t at = 8; !ended;) {
        if (size - at < 12) fail("is cut short");
        std::uint32_t length = be32(data + at);
        if (length > size - at - 12) fail("is cut short");
        const unsigned char* type = data + at + 4;
        const unsigned char* body = type + 4;
        uLong crc = crc32(crc32(0, nullptr, 0), type, length + 4);
        if (crc != be32(body + length)) fail("fails a chunk checksum");
        const std::string name(reinterpret_cast<const char*>(type), 4);
        if (name == "IHDR") {
            if (image.width != 0 || length != 13) fail("has a malformed header");
            std::uint32_t w = be32(body), h = be32(body + 4);
            if (w == 0 || h == 0 || w > MAX_SIDE || h > MAX_SIDE) fail("has an unsupported size");
            if (body[8] != 8 || (body[9] != 6 && body[9] != 2) || body[10] != 0 || body[11] != 0 ||
                body[12] != 0)
                fail("is not 8-bit RGB or RGBA without interlacing");
            image.width = static_cast<int>(w);
            image.height = static_cast<int>(h);
            channels = body[9] == 6 ? 4 : 3;
        } else if (image.width == 0) {
            fail("does not start with its header");
        } else if (name == "IDAT") {
            compressed.append(reinterpret_cast<const char*>(body), length);
        } else if (name == "IEND") {
            ended = true;
        } else if ((type[0] & 0x20) == 0 && name != "PLTE") {
            // A critical chunk this decoder does not know changes how the image reads.
            fail("has an unsupported chunk " + name);
        }
        at += 12 + std::size_t{length};
    }
    if (compressed.empty()) fail("has no image data");

    const std::size_t width = static_cast<std::size_t>(image.width);
    const std::size_t height = static_cast<std::size_t>(image.height);
    const std::size_t stride = width * static_cast<std::size_t>(channels);
    std::vector<std::uint8_t> raw((stride + 1) * height);
    uLongf inflated = static_cast<uLongf>(raw.size());
    if (uncompress(raw.data(), &inflated, reinterpret_cast<const Bytef*>(compressed.data()),
                   static_cast<uLong>(compressed.size())) != Z_OK ||
        inflated != raw.size())
        fail("data does not inflate to the image's size");

    const std::size_t bpp = static_cast<std::size_t>(channels);
    std::vector<std::uint8_t> previous(stride, 0), line(stride);
    image.rgba.resize(width * height * 4);
    for (std::size_t y = 0; y < height; ++y) {
        const std::uint8_t* row = raw.data() + y * (stride + 1);
        const std::uint8_t filter = row[0];
        if (filter > 4) fail("has an unknown row filter");
        for (std::size_t x = 0; x < stride; ++x) {
            int a = x >= bpp ? line[x - bpp] : 0, b = previous[x], c = x >= bpp ? previous[x - bpp] : 0;
            int predicted = 0;
            switch (filter) {
                case 1:
                    predicted = a;
                    break;
                case 2:
                    predicted = b;
                    break;
                case 3:
                    predicted = (a + b) / 2;
                    break;
                case 4:
                    predicted = paeth(a, b, c);
                    break;
                default:
                    break;
            }
            line[x] = static_cast<std::uint8_t>(row[1 + x] + predicted);
        }
        std::uint8_t* out = image.rgba.data() + y * width * 4;
        for (std::size_t x = 0; x < width; ++x) {
            std::memcpy(out + x * 4, line.data() + x * bpp, 3);
            out[x * 4 + 3] = channels == 4 ? line[x * bpp + 3] : 255;
        }
        previous.swap(line);
    }
    return image;
}

Image scale_image(const Image& source, int width, int height) {
    if (width <= 0 || height <= 0 || source.width <= 0 || source.height <= 0)
        throw std::invalid_argument("scale_image: empty image");
    Image out;
    out.width = width;
    out.height = height;
    out.rgba.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    const double sx = static_cast<double>(source.width) / width;
    const double sy = static_cast<double>(source.height) / height;
    for (int dy = 0; dy < height; ++dy) {
        const double y0 = dy * sy, y1 = (dy + 1) * sy;
        for (int dx = 0; dx < width; ++dx) {
            const double x0 = dx * sx, x1 = (dx + 1) * sx;
            double area = 0, alpha = 0, colour[3] = {0, 0, 0};
            for (int y = static_cast<int>(y0); y < source.height && y < y1; ++y) {
                const double wy = std::min(y1, y + 1.0) - std::max(y0, static_cast<double>(y));
                for (int x = static_cast<int>(x0); x < source.width && x < x1; ++x) {
                    const double w = wy * (std::min(x1, x + 1.0) - std::max(x0, static_cast<double>(x)));
                    if (w <= 0) continue;
                    const std::uint8_t* p =
                        source.rgba.data() + (static_cast<std::size_t>(y) * source.width + x) * 4;
                    const double a = p[3] * w;
                    area += w;
                    alpha += a;
                    for (int i = 0; i < 3; ++i)
                        colour[i] += p[i] * a;
                }
            }
            std::uint8_t* q = out.rgba.data() + (static_cast<std::size_t>(dy) * width + dx) * 4;
            for (int i = 0; i < 3; ++i)
                q[i] = alpha > 0 ? static_cast<std::uint8_t>(std::lround(colour[i] / alpha)) : 0;
            q[3] = area > 0 ? static_cast<std::uint8_t>(std::lround(alpha / area)) : 0;
        }
    }
    return out;
}

}  // namespace tamvik::desktop::win32
