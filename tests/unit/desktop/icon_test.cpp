// The embedded tray icon: a 64 x 64 8-bit RGBA PNG, and exactly what the generator draws.
#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "desktop/icon_data.h"

namespace {

std::uint32_t be32(const std::string& s, std::size_t at) {
    auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

TEST(TrayIcon, DecodesToA64By64RgbaPng) {
    std::string png = tamvik::desktop::icon_png_bytes();
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_EQ(be32(png, 16), 64u);
    EXPECT_EQ(be32(png, 20), 64u);
    EXPECT_EQ(png[24], 8);  // bit depth
    EXPECT_EQ(png[25], 6);  // colour type RGBA
    EXPECT_EQ(png.substr(png.size() - 8, 4), "IEND");
}

using Rgba = std::array<int, 4>;

// The pixels of an 8-bit RGBA PNG without interlacing, decoded here on its own so that the
// test does not lean on the decoder it would be checking.
std::vector<Rgba> decode_rgba(const std::string& png, std::size_t width, std::size_t height) {
    std::string idat;
    for (std::size_t at = 8; at + 12 <= png.size();) {
        std::uint32_t n = be32(png, at);
        if (png.compare(at + 4, 4, "IDAT") == 0) idat += png.substr(at + 8, n);
        at += 12 + n;
    }
    const std::size_t stride = width * 4;
    std::string raw((stride + 1) * height, '\0');
    uLongf raw_size = raw.size();
    if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_size,
                   reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK ||
        raw_size != raw.size())
        throw std::runtime_error("the image data does not inflate to its size");
    std::vector<std::uint8_t> prev(stride, 0), line(stride);
    std::vector<Rgba> out;
    for (std::size_t y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const std::uint8_t*>(raw.data()) + y * (stride + 1);
        for (std::size_t x = 0; x < stride; ++x) {
            int a = x >= 4 ? line[x - 4] : 0, b = prev[x], c = x >= 4 ? prev[x - 4] : 0, pred = 0;
            switch (row[0]) {
                case 0:
                    pred = 0;
                    break;
                case 1:
                    pred = a;
                    break;
                case 2:
                    pred = b;
                    break;
                case 3:
                    pred = (a + b) / 2;
                    break;
                case 4: {
                    int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
                    pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
                    break;
                }
                default:
                    throw std::runtime_error("unknown PNG row filter");
            }
            line[x] = static_cast<std::uint8_t>(row[1 + x] + pred);
        }
        for (std::size_t x = 0; x < width; ++x)
            out.push_back({line[4 * x], line[4 * x + 1], line[4 * x + 2], line[4 * x + 3]});
        prev = line;
    }
    return out;
}

constexpr Rgba OUTLINE{0x2F, 0xE6, 0xA0, 255};
constexpr Rgba FILL{0x0D, 0x12, 0x14, 255};

TEST(TrayIcon, TransparentAroundATealOutlineAndPulseOnANearBlackFill) {
    const std::vector<Rgba> px = decode_rgba(tamvik::desktop::icon_png_bytes(), 64, 64);
    ASSERT_EQ(px.size(), 64u * 64u);
    auto at = [&](int x, int y) {
        return px[static_cast<std::size_t>(y) * 64 + static_cast<std::size_t>(x)];
    };

    struct Probe {
        int x, y;
        Rgba want;
        const char* what;
    } probes[] = {
        {0, 0, {0, 0, 0, 0}, "top left corner"},     {63, 0, {0, 0, 0, 0}, "top right corner"},
        {0, 63, {0, 0, 0, 0}, "bottom left corner"}, {63, 63, {0, 0, 0, 0}, "bottom right corner"},
        {2, 32, {0, 0, 0, 0}, "left of the shield"}, {62, 32, {0, 0, 0, 0}, "right of the shield"},
        {8, 60, {0, 0, 0, 0}, "beside the point"},   {6, 20, OUTLINE, "left outline"},
        {57, 20, OUTLINE, "right outline"},          {32, 3, OUTLINE, "top outline"},
        {32, 60, OUTLINE, "outline at the point"},   {16, 20, FILL, "fill, upper left"},
        {45, 45, FILL, "fill, lower right"},         {10, 33, OUTLINE, "flat start of the pulse"},
        {50, 33, OUTLINE, "flat end of the pulse"},
    };
    for (const auto& p : probes) {
        Rgba got = at(p.x, p.y);
        if (p.want[3] == 0)
            EXPECT_EQ(got[3], 0) << p.what << " (" << p.x << "," << p.y << ") is not transparent";
        else
            EXPECT_EQ(got, p.want) << p.what << " (" << p.x << "," << p.y << ")";
    }

    // From top to bottom, and smoothed: partly transparent edge pixels in the outline colour.
    int top = 64, bottom = -1, partial = 0;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            Rgba p = at(x, y);
            if (p[3] == 0) continue;
            top = std::min(top, y);
            bottom = std::max(bottom, y);
            if (p[3] < 255) {
                ++partial;
                EXPECT_EQ((Rgba{p[0], p[1], p[2], 255}), OUTLINE) << "edge pixel (" << x << "," << y << ")";
            } else {
                // Opaque pixels are the two colours or a blend of them where the pulse meets the fill.
                for (int c = 0; c < 3; ++c) {
                    EXPECT_GE(p[c], std::min(OUTLINE[c], FILL[c]) - 1) << x << "," << y;
                    EXPECT_LE(p[c], std::max(OUTLINE[c], FILL[c]) + 1) << x << "," << y;
                }
            }
        }
    EXPECT_LE(top, 2);
    EXPECT_GE(bottom, 61);
    EXPECT_GT(partial, 20);
}

TEST(TrayIcon, EmbeddedTextIsWhatTheGeneratorDraws) {
    std::string cmd =
        std::string("/usr/bin/python3 ") + TAMVIK_SOURCE_DIR + "/tools/icon/make_icon.py --stdout";
    std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
    ASSERT_TRUE(p);
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p.get()))
        out.append(buf, n);
    std::string body = out.substr(out.find("ICON_PNG_BASE64 =") + 17);
    std::string text;
    for (std::size_t i = body.find('"'); i != std::string::npos; i = body.find('"', i + 1)) {
        std::size_t end = body.find('"', i + 1);
        text += body.substr(i + 1, end - i - 1);
        i = end;
    }
    EXPECT_EQ(text, tamvik::desktop::ICON_PNG_BASE64);
}

}  // namespace
