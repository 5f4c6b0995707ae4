// The Windows shell's pure parts: its PNG decoder and icon scaling, and the texts it puts
// into the tray's fixed fields and menus.
#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "desktop/icon_data.h"
#include "desktop/win32/image.h"
#include "desktop/win32/text.h"

namespace {

using tamvik::desktop::win32::decode_png;
using tamvik::desktop::win32::fit_field;
using tamvik::desktop::win32::Image;
using tamvik::desktop::win32::menu_label;
using tamvik::desktop::win32::scale_image;

void put32(std::string& out, std::uint32_t v) {
    for (int shift : {24, 16, 8, 0})
        out += static_cast<char>((v >> shift) & 0xFF);
}

std::string chunk(const std::string& type, const std::string& body) {
    std::string out;
    put32(out, static_cast<std::uint32_t>(body.size()));
    std::string typed = type + body;
    out += typed;
    put32(out, static_cast<std::uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()))));
    return out;
}

std::string header(std::uint32_t w, std::uint32_t h, int depth, int colour_type, int interlace = 0) {
    std::string body;
    put32(body, w);
    put32(body, h);
    body += static_cast<char>(depth);
    body += static_cast<char>(colour_type);
    body += '\0';
    body += '\0';
    body += static_cast<char>(interlace);
    return chunk("IHDR", body);
}

int paeth(int a, int b, int c) {
    int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

std::string deflate(const std::string& raw) {
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string out(size, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
             static_cast<uLong>(raw.size()));
    out.resize(size);
    return out;
}

// An encoder written from the format's definition: each row filtered with its own filter type.
std::string encode(const std::vector<std::vector<std::uint8_t>>& rows, int width, int channels,
                   const std::vector<int>& filters) {
    std::string raw;
    std::vector<std::uint8_t> previous(rows[0].size(), 0);
    for (std::size_t y = 0; y < rows.size(); ++y) {
        const auto& row = rows[y];
        raw += static_cast<char>(filters[y]);
        for (std::size_t x = 0; x < row.size(); ++x) {
            int a = x >= static_cast<std::size_t>(channels) ? row[x - channels] : 0;
            int b = previous[x];
            int c = x >= static_cast<std::size_t>(channels) ? previous[x - channels] : 0;
            int predicted = 0;
            switch (filters[y]) {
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
            raw += static_cast<char>(static_cast<std::uint8_t>(row[x] - predicted));
        }
        previous = row;
    }
    return std::string("\x89PNG\r\n\x1a\n", 8) +
           header(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(rows.size()), 8,
                  channels == 4 ? 6 : 2) +
           chunk("IDAT", deflate(raw)) + chunk("IEND", "");
}

Image decode(const std::string& png) {
    return decode_png(reinterpret_cast<const unsigned char*>(png.data()), png.size());
}

// Pixels whose neighbours differ in every channel, so that each filter's predictor matters.
std::vector<std::vector<std::uint8_t>> sample_rows(int width, int height, int channels) {
    std::vector<std::vector<std::uint8_t>> rows;
    for (int y = 0; y < height; ++y) {
        std::vector<std::uint8_t> row;
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c)
                row.push_back(static_cast<std::uint8_t>((x * 97 + y * 61 + c * 45 + x * y * 13) % 256));
        rows.push_back(row);
    }
    return rows;
}

struct FilterCase {
    const char* name;
    int channels;
    std::vector<int> filters;  // one per row
};

TEST(Win32Png, EveryRowFilterDecodesToTheEncodedPixels) {
    const std::vector<FilterCase> cases = {
        {"none", 4, {0, 0, 0}},
        {"sub", 4, {1, 1, 1}},
        {"up", 4, {2, 2, 2}},
        {"average", 4, {3, 3, 3}},
        {"paeth", 4, {4, 4, 4}},
        {"mixed rows", 4, {4, 3, 1}},
        {"RGB, mixed rows", 3, {3, 4, 2}},
    };
    const int width = 5;
    for (const FilterCase& c : cases) {
        auto rows = sample_rows(width, static_cast<int>(c.filters.size()), c.channels);
        Image image = decode(encode(rows, width, c.channels, c.filters));
        ASSERT_EQ(image.width, width) << c.name;
        ASSERT_EQ(image.height, static_cast<int>(rows.size())) << c.name;
        for (std::size_t y = 0; y < rows.size(); ++y)
            for (int x = 0; x < width; ++x)
                for (int ch = 0; ch < 4; ++ch) {
                    int expected = ch < c.channels ? rows[y][x * c.channels + ch] : 255;
                    ASSERT_EQ(image.rgba[(y * width + x) * 4 + ch], expected)
                        << c.name << " at " << x << "," << y << " channel " << ch;
                }
    }
}

TEST(Win32Png, TheEmbeddedIconDecodesWithItsPalette) {
    std::string png = tamvik::desktop::icon_png_bytes();
    Image icon = decode(png);
    ASSERT_EQ(icon.width, 64);
    ASSERT_EQ(icon.height, 64);
    auto at = [&](int x, int y) {
        const std::uint8_t* p = icon.rgba.data() + (y * 64 + x) * 4;
        return std::array<int, 4>{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(at(0, 0)[3], 0);
    EXPECT_EQ(at(63, 63)[3], 0);
    int outline = 0, fill = 0;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            outline += at(x, y) == std::array<int, 4>{0x2F, 0xE6, 0xA0, 255};
            fill += at(x, y) == std::array<int, 4>{0x0D, 0x12, 0x14, 255};
        }
    EXPECT_GT(outline, 100);
    EXPECT_GT(fill, 500);
}

TEST(Win32Png, MalformedOrUnsupportedImagesAreRefused) {
    const auto rows = sample_rows(2, 2, 4);
    const std::string good = encode(rows, 2, 4, {0, 0});
    const std::string sig("\x89PNG\r\n\x1a\n", 8);
    std::string raw_two_rows(2 * (1 + 2 * 4), '\0');
    std::string bad_crc = good;
    bad_crc[8 + 8 + 3] ^= 1;  // a byte of the header's body
    std::string bad_filter = raw_two_rows;
    bad_filter[0] = 5;
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"no signature", good.substr(1)},
        {"cut inside a chunk", good.substr(0, good.size() - 20)},
        {"no end chunk", good.substr(0, good.size() - 12)},
        {"header checksum", bad_crc},
        {"data before the header",
         sig + chunk("IDAT", deflate(raw_two_rows)) + header(2, 2, 8, 6) + chunk("IEND", "")},
        {"no image data", sig + header(2, 2, 8, 6) + chunk("IEND", "")},
        {"too little data",
         sig + header(2, 2, 8, 6) + chunk("IDAT", deflate(raw_two_rows.substr(1))) + chunk("IEND", "")},
        {"too much data",
         sig + header(2, 2, 8, 6) + chunk("IDAT", deflate(raw_two_rows + "x")) + chunk("IEND", "")},
        {"not deflate data", sig + header(2, 2, 8, 6) + chunk("IDAT", "not zlib") + chunk("IEND", "")},
        {"unknown row filter",
         sig + header(2, 2, 8, 6) + chunk("IDAT", deflate(bad_filter)) + chunk("IEND", "")},
        {"16-bit", sig + header(2, 2, 16, 6) + chunk("IDAT", deflate(raw_two_rows)) + chunk("IEND", "")},
        {"palette", sig + header(2, 2, 8, 3) + chunk("IDAT", deflate(raw_two_rows)) + chunk("IEND", "")},
        {"interlaced",
         sig + header(2, 2, 8, 6, 1) + chunk("IDAT", deflate(raw_two_rows)) + chunk("IEND", "")},
        {"zero width", sig + header(0, 2, 8, 6) + chunk("IDAT", deflate(raw_two_rows)) + chunk("IEND", "")},
        {"unknown critical chunk", sig + header(2, 2, 8, 6) + chunk("ABCD", "x") +
                                       chunk("IDAT", deflate(raw_two_rows)) + chunk("IEND", "")},
    };
    // The well-formed image the cases are cut from decodes, and so does one with an
    // ancillary chunk the decoder skips.
    EXPECT_NO_THROW(decode(good));
    EXPECT_NO_THROW(decode(sig + header(2, 2, 8, 6) + chunk("tEXt", "a\0b") +
                           chunk("IDAT", deflate(raw_two_rows)) + chunk("IEND", "")));
    for (const auto& [name, png] : cases)
        EXPECT_THROW(decode(png), std::runtime_error) << name;
}

Image solid(int w, int h, std::array<std::uint8_t, 4> px) {
    Image image{w, h, {}};
    for (int i = 0; i < w * h; ++i)
        image.rgba.insert(image.rgba.end(), px.begin(), px.end());
    return image;
}

TEST(Win32Icon, ScalingWeighsColourByAlpha) {
    struct Case {
        const char* name;
        Image source;
        int width, height;
        std::vector<std::uint8_t> expected;
    };
    Image quarter_red{2, 2, {255, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
    Image thirds{3, 1, {0, 0, 0, 255, 90, 30, 60, 255, 255, 255, 255, 255}};
    const std::vector<Case> cases = {
        // Transparent black around an opaque red pixel must not darken the red.
        {"red over transparent", quarter_red, 1, 1, {255, 0, 0, 64}},
        {"uniform 64 to 16", solid(64, 64, {0x2F, 0xE6, 0xA0, 200}), 1, 1, {0x2F, 0xE6, 0xA0, 200}},
        // 3 to 2: the middle pixel is split between both targets.
        {"three to two", thirds, 2, 1, {30, 10, 20, 255, 200, 180, 190, 255}},
        {"fully transparent", solid(4, 4, {9, 9, 9, 0}), 2, 2, std::vector<std::uint8_t>(16, 0)},
    };
    for (const Case& c : cases) {
        Image out = scale_image(c.source, c.width, c.height);
        ASSERT_EQ(out.width, c.width) << c.name;
        ASSERT_EQ(out.height, c.height) << c.name;
        std::vector<std::uint8_t> first(out.rgba.begin(),
                                        out.rgba.begin() + static_cast<long>(c.expected.size()));
        EXPECT_EQ(first, c.expected) << c.name;
    }
}

TEST(Win32Text, FieldsAreCutWithoutSplittingACharacter) {
    const std::wstring face = L"\U0001F600";  // a surrogate pair
    struct Case {
        const char* name;
        std::wstring text;
        std::size_t capacity;
        std::wstring expected;
    };
    const std::vector<Case> cases = {
        {"fits", L"abc", 4, L"abc"},
        {"one too long", L"abcd", 4, L"abc"},
        {"pair kept whole", L"ab" + face, 5, L"ab" + face},
        {"pair dropped whole", L"abc" + face, 5, L"abc"},
        {"pair that would be halved", L"ab" + face + L"c", 4, L"ab"},
        {"no room", L"abc", 1, L""},
        {"no field", L"abc", 0, L""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fit_field(c.text, c.capacity), c.expected) << c.name;
}

TEST(Win32Text, MenuLabelsShowAmpersandsAndTabsAsWritten) {
    EXPECT_EQ(menu_label(L"R&D\tlab && co"), L"R&&D lab &&&& co");
    EXPECT_EQ(menu_label(L"\u2B06 Update to v1.21.0 now"), L"\u2B06 Update to v1.21.0 now");
}

}  // namespace
