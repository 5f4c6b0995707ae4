#include "platform/module.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tamvik::platform {
namespace {

// zlib is on every system the agent runs on (OpenSSL and the package tools need it).
constexpr char kPresent[] = "libz.so.1";

TEST(Module, LoadsALibraryAndFindsItsFunctions) {
    Module m = Module::load(kPresent);
    ASSERT_TRUE(m) << m.error();
    using version_fn = const char* (*)();
    auto version = m.function<version_fn>("zlibVersion");
    ASSERT_NE(version, nullptr) << m.error();
    EXPECT_EQ(version()[0], '1');
    EXPECT_EQ(m.symbol("no_such_function_in_zlib"), nullptr);
    EXPECT_NE(m.error().find("no_such_function_in_zlib"), std::string::npos) << m.error();
}

TEST(Module, MissingLibraryIsAnEmptyModuleThatSaysWhy) {
    for (const char* name : {"libtamvik-not-installed.so.7", "/nonexistent/libz.so.1", ""}) {
        Module m = Module::load(name);
        EXPECT_FALSE(m) << name;
        EXPECT_FALSE(m.error().empty()) << name;
        EXPECT_EQ(m.symbol("zlibVersion"), nullptr) << name;
    }
}

TEST(Module, MovedFromModuleOwnsNothing) {
    Module a = Module::load(kPresent);
    ASSERT_TRUE(a);
    Module b = std::move(a);
    EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): the state after a move is the point
    EXPECT_NE(b.symbol("zlibVersion"), nullptr);
    b = Module::load("libtamvik-not-installed.so.7");
    EXPECT_FALSE(b);
}

}  // namespace
}  // namespace tamvik::platform
