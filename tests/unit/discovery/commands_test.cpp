// The readers when their command cannot run: an empty result and one warning each.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "app/log.h"
#include "discovery/local_networks.h"
#include "platform/platform.h"

using namespace tamvik;

namespace {

// Runs fn with PATH pointing at an empty folder, so that no command can be found.
template <class F>
std::string with_no_commands(F fn) {
    auto dir = std::filesystem::temp_directory_path() / ("tamvik-nocmd-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string saved = platform::get_env("PATH").value_or("");
    platform::set_env("PATH", dir.string());
    enable_logging();
    ::testing::internal::CaptureStderr();
    fn();
    std::string log = ::testing::internal::GetCapturedStderr();
    platform::set_env("PATH", saved);
    std::filesystem::remove_all(dir);
    return log;
}

std::size_t lines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

TEST(MissingCommands, EmptyResultsAndOneWarningEach) {
    discovery::NeighbourTable table;
    table.set("x", "y");
    std::string log = with_no_commands([&] { table = discovery::_arp_table(); });
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(lines(log), 1u) << log;
    EXPECT_NE(
        log.find(" WARNING Could not read ARP table: could not run 'ip neigh': No such file or directory\n"),
        std::string::npos)
        << log;

    std::vector<std::string> networks{"stale"};
    log = with_no_commands([&] { networks = discovery::local_networks(); });
    EXPECT_TRUE(networks.empty());
    EXPECT_EQ(lines(log), 1u) << log;
    EXPECT_NE(
        log.find(
            " WARNING Could not list local networks: could not run 'ip -o -4 addr show': No such file or "
            "directory\n"),
        std::string::npos)
        << log;
}
