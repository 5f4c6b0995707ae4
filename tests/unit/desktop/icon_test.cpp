// The embedded tray icon: a 64 x 64 8-bit RGBA PNG, and exactly what the generator draws.
#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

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
