#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "app/log.h"

namespace tamvik {
namespace {

// The texts a stream would have written for each kind of field.
TEST(LogFields, EachKindOfFieldReadsAsAStreamWouldWriteIt) {
    std::size_t many = 18446744073709551615u;
    EXPECT_EQ(format_fields("%d|%d|%d|%s", 42, -7L, many, 'c'), "42|-7|18446744073709551615|c");
    EXPECT_EQ(format_fields("%s %s", true, false), "True False");
    EXPECT_EQ(format_fields("%s %s %s %s", 2.5, 0.1, 1e20, 1234567.0), "2.5 0.1 1e+20 1.23457e+06");
    EXPECT_EQ(format_fields("%s on %s, 100%%", std::string("up"), "eth0"), "up on eth0, 100%");
    EXPECT_EQ(format_fields("%s and %s", 1), "1 and %s");
}

}  // namespace
}  // namespace tamvik
