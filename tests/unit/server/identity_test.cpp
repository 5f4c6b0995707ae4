#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "server/identity.h"

namespace tamvik::server {
namespace {

// Without a system id, every connection uses the address first read, even after another
// interface (a container bridge, a VPN) has appeared and would now be chosen.
TEST(MachineIdentityFallback, HardwareAddressReadOncePerProcess) {
    int reads = 0;
    std::uint64_t next = 0x0242AC110002ull;
    FallbackNode node([&]() -> std::optional<std::uint64_t> {
        ++reads;
        return next++;
    });
    const std::string first = "node:" + std::to_string(0x0242AC110002ull);
    EXPECT_EQ(raw_machine_id(std::nullopt, node), first);
    EXPECT_EQ(raw_machine_id(std::string(" \n"), node), first);  // empty once trimmed
    EXPECT_EQ(raw_machine_id(std::nullopt, node), first);
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(raw_machine_id(std::string("\xC2\xA0"
                                         "abc123\n"),
                             node),
              "abc123");
}

TEST(MachineIdentityFallback, RandomMulticastNumberWithoutHardwareAddressStays) {
    int reads = 0;
    FallbackNode node([&] {
        ++reads;
        return std::optional<std::uint64_t>();
    });
    std::uint64_t v = node.value();
    EXPECT_EQ(v >> 48, 0u);
    EXPECT_NE(v & (1ull << 40), 0u) << "the multicast bit marks it as no real interface";
    EXPECT_EQ(node.value(), v);
    EXPECT_EQ(raw_machine_id(std::nullopt, node), "node:" + std::to_string(v));
    EXPECT_EQ(reads, 1);
}

}  // namespace
}  // namespace tamvik::server
