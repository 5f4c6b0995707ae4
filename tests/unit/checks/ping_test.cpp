#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "checks/probes.h"
#include "platform/platform.h"
#include "test_support.h"

using namespace tamvik::checks;
using probe_test::seconds_since;

namespace {

using probe_test::expect_down;

// A `ping` of the test's own first on the search path: it records its arguments and
// answers as FAKE_PING_OUTPUT / FAKE_PING_EXIT / FAKE_PING_SLEEP say.
class FakePing : public ::testing::Test {
  protected:
    void SetUp() override {
        args_file_ = dir_.file("args");
        probe_test::write_file(dir_.file("ping"),
                               "#!/bin/sh\n"
                               "printf '%s\\n' \"$@\" > \"$FAKE_PING_ARGS\"\n"
                               "[ -n \"$FAKE_PING_SLEEP\" ] && exec sleep \"$FAKE_PING_SLEEP\"\n"
                               "printf '%b' \"$FAKE_PING_OUTPUT\"\n"
                               "printf 'noise on stderr: unreachable\\n' >&2\n"
                               "exit \"${FAKE_PING_EXIT:-0}\"\n");
        ::chmod(dir_.file("ping").c_str(), 0755);
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (dir_.path() + ":" + old_path_).c_str(), 1);
        ::setenv("FAKE_PING_ARGS", args_file_.c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", old_path_.c_str(), 1);
        for (auto v : {"FAKE_PING_ARGS", "FAKE_PING_OUTPUT", "FAKE_PING_EXIT", "FAKE_PING_SLEEP"})
            ::unsetenv(v);
    }
    void answer(const std::string& output, int exit_code) {
        ::setenv("FAKE_PING_OUTPUT", output.c_str(), 1);
        ::setenv("FAKE_PING_EXIT", std::to_string(exit_code).c_str(), 1);
    }
    std::string recorded_args() { return probe_test::read_file(args_file_); }

    probe_test::TempDir dir_;
    std::string args_file_;
    std::string old_path_;
};

}  // namespace

TEST(PingCommand, OneArgumentEachPerSystem) {
    EXPECT_EQ(_ping_command("10.0.0.5", 2, false),
              (std::vector<std::string>{"ping", "-c", "1", "-W", "2", "10.0.0.5"}));
    EXPECT_EQ(_ping_command("10.0.0.5", 2, true),
              (std::vector<std::string>{"ping", "-n", "1", "-w", "2000", "10.0.0.5"}));
    EXPECT_EQ(_ping_command("host.lan", 30, true),
              (std::vector<std::string>{"ping", "-n", "1", "-w", "30000", "host.lan"}));
}

TEST(PingOutput, UpOnlyOnExitZeroWithoutFailureWords) {
    struct Case {
        int exit_code;
        std::string output;
        bool up;
    } cases[] = {
        {0, "64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.04 ms\n1 packets transmitted, 1 received",
         true},
        {0, "Reply from 192.168.1.7: bytes=32 time<1ms TTL=128\r\n", true},
        // Windows: a router's answer counts as a reply, exit status 0.
        {0, "Reply from 192.168.1.1: Destination host unreachable.\r\n", false},
        {0, "Request timed out.\r\n", false},
        {0, "REQUEST TIMED OUT.", false},
        {0, "From 10.0.0.1 icmp_seq=1 Destination Net Unreachable", false},
        // An undecodable byte is dropped, not turned into a character that splits the word.
        {0,
         "Destination host unre\xff"
         "achable",
         false},
        {0,
         "Zeit\xfc"
         "berschreitung der Anforderung",
         true},
        {1, "1 packets transmitted, 0 received, 100% packet loss", false},
        {2, "ping: unknown host", false},
        {0, "", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(_ping_output_is_up(c.exit_code, c.output), c.up) << c.output;
}

TEST(PingAddress, OptionsWhiteSpaceAndControlCharactersAreRefused) {
    for (std::string bad : std::initializer_list<std::string>{
             "-f", "--help", "-c1000", " 10.0.0.1", "10.0.0.1 -f", "10.0.0.1\n", "10.0.0.1\t",
             std::string("10.0.0\0.1", 9), "10.0.0.1\x7f", "host\x1b[2J"})
        EXPECT_FALSE(_is_safe_command_argument(bad)) << bad;
    for (std::string good : {"10.0.0.1", "fe80::1", "printer.lan", "a-b.example", "10.0.0.1-"})
        EXPECT_TRUE(_is_safe_command_argument(good)) << good;
}

TEST_F(FakePing, PassesTheArgumentsAndJudgesTheOutput) {
    answer("64 bytes from 10.9.9.9: icmp_seq=1\\n", 0);
    auto r = check_ping("10.9.9.9", 4);
    EXPECT_TRUE(r.up);
    ASSERT_TRUE(r.elapsed_ms.has_value());
    EXPECT_GT(*r.elapsed_ms, 0.0);
    EXPECT_EQ(recorded_args(), "-c\n1\n-W\n4\n10.9.9.9\n");

    // What ping writes on standard error (the fake says "unreachable" there) is not read.
    answer("Reply from 10.9.9.9: bytes=32\\n", 0);
    EXPECT_TRUE(check_ping("10.9.9.9").up);
    EXPECT_EQ(recorded_args(), "-c\n1\n-W\n2\n10.9.9.9\n");

    answer("Reply from 10.0.0.1: Destination host unreachable.\\n", 0);
    expect_down(check_ping("10.9.9.9"), "unreachable with exit 0");
    answer("", 1);
    expect_down(check_ping("10.9.9.9"), "exit 1");
}

TEST_F(FakePing, UnsafeAddressRunsNoCommand) {
    answer("64 bytes\\n", 0);
    for (std::string bad : {"-f", "-i0.001 10.0.0.1", "10.0.0.1 ", "\n10.0.0.1"}) {
        expect_down(check_ping(bad), bad);
        EXPECT_FALSE(std::filesystem::exists(args_file_)) << "ping ran for " << bad;
    }
}

TEST_F(FakePing, KilledAtTimeOutPlusOneSecond) {
    ::setenv("FAKE_PING_SLEEP", "30", 1);
    auto start = probe_test::Clock::now();
    auto r = check_ping("10.9.9.9", 1);
    double took = seconds_since(start);
    expect_down(r, "hanging ping");
    EXPECT_GE(took, 1.9);
    EXPECT_LT(took, 2.6);
}

TEST_F(FakePing, NoPingCommandIsNotUp) {
    ::setenv("PATH", dir_.file("empty").c_str(), 1);
    expect_down(check_ping("127.0.0.1"), "no ping on the path");
}

TEST(Ping, LoopbackAnswers) {
    auto r = check_ping("127.0.0.1", 2);
    ASSERT_TRUE(r.up) << "is iputils-ping installed and allowed to send?";
    ASSERT_TRUE(r.elapsed_ms.has_value());
    EXPECT_GT(*r.elapsed_ms, 0.0);
    EXPECT_LT(*r.elapsed_ms, 2000.0);
}
