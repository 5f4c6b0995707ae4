#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/env_file.h"
#include "app/settings.h"
#include "app/token.h"

namespace tamvik {
namespace {

TEST(WholeSetting, Parsing) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> expected;
    } cases[] = {{"30", 30},
                 {"  45\t", 45},
                 {"+7", 7},
                 {"-3", -3},
                 {"9223372036854775807", INT64_MAX},
                 {"-9223372036854775808", INT64_MIN},
                 {"9223372036854775808", std::nullopt},
                 {"99999999999999999999999", std::nullopt},
                 {"", std::nullopt},
                 {" ", std::nullopt},
                 {"abc", std::nullopt},
                 {"4 5", std::nullopt},
                 {"1.5", std::nullopt},
                 {"0x10", std::nullopt},
                 {"+", std::nullopt}};
    for (auto& c : cases)
        EXPECT_EQ(parse_whole_setting(c.text), c.expected) << "'" << c.text << "'";
}

class Env : public ::testing::Test {
  protected:
    void SetUp() override {
        for (auto* v : {"TAMVIK_CHECK_INTERVAL_SECONDS", "TAMVIK_HEARTBEAT_INTERVAL_SECONDS",
                        "TAMVIK_DEVICE_REFRESH_SECONDS", "TAMVIK_METRICS_INTERVAL_SECONDS",
                        "TAMVIK_SERVER_URL", "TAMVIK_TEST_A", "TAMVIK_TEST_B", "TAMVIK_TEST_C"})
            unsetenv(v);
        dir = std::filesystem::temp_directory_path() / ("tamvik-env-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string write(const std::string& name, const std::string& text) {
        auto p = (dir / name).string();
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    std::filesystem::path dir;
};

TEST_F(Env, SettingsDefaultsPinningAndRefusals) {
    Settings s = read_settings();
    EXPECT_EQ(s.check_interval, 30);
    EXPECT_EQ(s.heartbeat_interval, 20);
    EXPECT_EQ(s.device_refresh_interval, 300);
    EXPECT_EQ(s.metrics_interval, 300);
    EXPECT_FALSE(s.env_check_interval_pinned);
    EXPECT_EQ(s.server_url.rfind("wss://", 0), 0u);

    setenv("TAMVIK_CHECK_INTERVAL_SECONDS", " 60 ", 1);
    setenv("TAMVIK_SERVER_URL", "WSS://Host.example:8443/api/agent/ws?x=1 ", 1);
    s = read_settings();
    EXPECT_EQ(s.check_interval, 60);
    EXPECT_TRUE(s.env_check_interval_pinned);
    EXPECT_EQ(s.server_url, "WSS://Host.example:8443/api/agent/ws?x=1 ");  // used exactly as found

    setenv("TAMVIK_SERVER_URL", "wss://127.0.0.1:9/x", 1);
    for (const char* bad : {"", "0", "-5", "abc", "99999999999999999999", "86401", "9223372037"}) {
        setenv("TAMVIK_HEARTBEAT_INTERVAL_SECONDS", bad, 1);
        try {
            read_settings();
            ADD_FAILURE() << "accepted '" << bad << "'";
        } catch (const SettingError& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("Invalid value for TAMVIK_HEARTBEAT_INTERVAL_SECONDS: '") + bad +
                          "' (expected a whole number of seconds from 1 to 86400)");
        }
    }
}

// The largest value a timer is given, for each interval setting; one more is refused.
TEST_F(Env, IntervalsUpToOneDay) {
    setenv("TAMVIK_SERVER_URL", "wss://127.0.0.1:9/x", 1);
    struct Case {
        const char* var;
        std::int64_t Settings::*field;
    } cases[] = {{"TAMVIK_CHECK_INTERVAL_SECONDS", &Settings::check_interval},
                 {"TAMVIK_HEARTBEAT_INTERVAL_SECONDS", &Settings::heartbeat_interval},
                 {"TAMVIK_DEVICE_REFRESH_SECONDS", &Settings::device_refresh_interval},
                 {"TAMVIK_METRICS_INTERVAL_SECONDS", &Settings::metrics_interval}};
    for (const Case& c : cases) {
        setenv(c.var, " +86400 ", 1);
        EXPECT_EQ(read_settings().*c.field, 86400) << c.var;
        setenv(c.var, "86401", 1);
        try {
            read_settings();
            ADD_FAILURE() << c.var << " accepted 86401";
        } catch (const SettingError& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("Invalid value for ") + c.var +
                          ": '86401' (expected a whole number of seconds from 1 to 86400)");
        }
        unsetenv(c.var);
    }
}

TEST_F(Env, ServerUrlMustBeWss) {
    struct Case {
        const char* url;
        const char* why;  // empty: accepted
    } cases[] = {
        {"wss://127.0.0.1:8443/api/agent/ws", ""},
        {"WSS://host.example/api/agent/ws", ""},
        {"wss://[::1]:9/x", ""},
        {"ws://127.0.0.1:8443/api/agent/ws", "expected a wss:// address"},
        {"https://host.example/api/agent/ws", "expected a wss:// address"},
        {"", "expected a wss:// address"},
        {" wss://host.example/x", "expected a wss:// address"},  // used exactly as found
        {"wss:///x", "invalid server URL (no host): wss:///x"},
        {"wss://host.example:99999/x", "invalid port in server URL: wss://host.example:99999/x"},
    };
    for (const Case& c : cases) {
        setenv("TAMVIK_SERVER_URL", c.url, 1);
        if (!*c.why) {
            EXPECT_EQ(read_settings().server_url, c.url);
            continue;
        }
        try {
            read_settings();
            ADD_FAILURE() << "accepted '" << c.url << "'";
        } catch (const SettingError& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("Invalid value for TAMVIK_SERVER_URL: '") + c.url + "' (" + c.why + ")");
        }
    }
}

TEST_F(Env, FileParsing) {
    auto entries = parse_env_text(
        "A=1\r\n\nB= two words \r\n# comment\nnot a line\nA=3\nexport C=\"quoted\"\n=x\n1X=2\nD=a=b");
    std::vector<std::pair<std::string, std::string>> expected = {
        {"A", "3"}, {"B", " two words "}, {"C", "quoted"}, {"D", "a=b"}};
    EXPECT_EQ(entries, expected);
}

TEST_F(Env, LoadingNeverReplacesWhatIsSet) {
    setenv("TAMVIK_TEST_A", "", 1);  // set, even though empty
    auto first = write("first.env", "TAMVIK_TEST_A=file\nTAMVIK_TEST_B=first\n");
    auto second = write("second.env", "TAMVIK_TEST_B=second\r\nTAMVIK_TEST_C=second\r\n");
    load_env_file(first);
    load_env_file(second);
    EXPECT_STREQ(getenv("TAMVIK_TEST_A"), "");
    EXPECT_STREQ(getenv("TAMVIK_TEST_B"), "first");
    EXPECT_STREQ(getenv("TAMVIK_TEST_C"), "second");
    EXPECT_THROW(load_env_file((dir / "missing.env").string()), std::runtime_error);
}

TEST_F(Env, TokenLineAppendedOwnerOnly) {
    auto fresh = (dir / "config.env").string();
    append_token_line(fresh, "tok1");
    struct stat st {};
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto existing = write("existing.env", "TAMVIK_SERVER_URL=wss://x/y");  // no final line break
    chmod(existing.c_str(), 0644);
    append_token_line(existing, "tok2");
    std::ifstream in(existing);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "TAMVIK_SERVER_URL=wss://x/y\nTAMVIK_AGENT_TOKEN=tok2\n");
    ASSERT_EQ(stat(existing.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);  // an existing file keeps its permissions
    EXPECT_THROW(append_token_line((dir / "no/such/dir/config.env").string(), "t"), std::system_error);
}

}  // namespace
}  // namespace tamvik
