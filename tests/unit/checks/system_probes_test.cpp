// The real probe runner's preparation of a pass: it must give back every descriptor it took
// and must not fail a pass when the process runs short of descriptors.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <filesystem>

#include "checks/check_runner.h"

namespace tamvik::checks {
namespace {

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

TEST(SystemProbes, PreparingAPassLeavesNoDescriptorOpenEvenWhenTheyRunOut) {
    boost::asio::io_context loop;
    // The loop's own descriptors (epoll and its wake-ups) come with its first socket.
    boost::asio::ip::udp::socket(loop, boost::asio::ip::udp::v4());
    SystemProbes probes(1024, 256, 4);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const std::size_t before = open_descriptors();

    // Room for a few dozen only, against a pass that would want 1,000 and more.
    rlimit tight = saved;
    tight.rlim_cur = before + 40;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    EXPECT_NO_THROW(probes.prepare_pass(loop.get_executor(), 300, 700));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(open_descriptors(), before);

    // With descriptors to spare, and again for a smaller pass that needs nothing new.
    EXPECT_NO_THROW(probes.prepare_pass(loop.get_executor(), 100, 400));
    EXPECT_NO_THROW(probes.prepare_pass(loop.get_executor(), 1, 1));
    EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace tamvik::checks
