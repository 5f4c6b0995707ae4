// The update offer, the update item, and the update thread against a local HTTPS server
// (tests/peers/update_server.py with certificates from the fake server's test CA), with the
// system's self-update answers replaced by a double.
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/log.h"
#include "app/status.h"
#include "desktop/tray_menu.h"
#include "desktop/update.h"
#include "platform/platform.h"
#include "server/state.h"

namespace fs = std::filesystem;
using namespace tamvik;
using namespace tamvik::desktop;

namespace {

using Clock = std::chrono::steady_clock;

// What reached the tray: "status: …", "notify: title | message", "refresh", "quit".
struct TrayRecord {
    std::mutex m;
    std::vector<std::string> events;
    Clock::time_point quit_at{};
    void add(std::string e) {
        std::lock_guard<std::mutex> lock(m);
        if (e == "quit") quit_at = Clock::now();
        events.push_back(std::move(e));
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(m);
        return std::exchange(events, {});
    }
};
TrayRecord g_tray;
const TrayIcon g_icon{
    [](const std::string& t) { g_tray.add("status: " + t); },
    [](const std::string& t, const std::string& m) { g_tray.add("notify: " + t + " | " + m); },
    [] { g_tray.add("refresh"); }, [] { g_tray.add("quit"); }};

// The system's self-update answers, as a Windows packaged build would give them.
struct PlatformDouble : platform::SelfUpdatePlatform {
    bool packaged = true;
    std::intptr_t result = 42;
    std::vector<std::string> prefixes;
    std::mutex m;
    std::vector<std::string> started;  // "path|parameters|bytes read through the hold"
    bool windows_and_packaged() override { return packaged; }
    std::vector<std::string> launcher_variable_prefixes() override { return prefixes; }
    std::intptr_t start_elevated(platform::HeldFile& file, const std::string& parameters) override {
        std::lock_guard<std::mutex> lock(m);
        started.push_back(file.path() + "|" + parameters);
        return result;
    }
};

std::string sha256_hex(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out += digits[md[i] >> 4];
        out += digits[md[i] & 15];
    }
    return out;
}

std::string upper(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool run_ok(const std::string& cmd) {
    return std::system(cmd.c_str()) == 0;
}

// One update server for the whole test binary.
class UpdateServer {
  public:
    static UpdateServer& get() {
        static UpdateServer s;
        return s;
    }
    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(port_) + path;
    }
    const std::string& ca() const { return ca_; }
    const std::string& other_ca() const { return other_ca_; }
    void put(const std::string& name, const std::string& data) {
        std::ofstream(dir_ + "/files/" + name, std::ios::binary) << data;
    }
    ~UpdateServer() {
        if (pid_ > 0) {
            ::close(stdin_fd_);
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

  private:
    UpdateServer() {
        char tmpl[] = "/tmp/tamvik-update-test-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        fs::create_directories(dir_ + "/files");
        const std::string src = TAMVIK_SOURCE_DIR;
        if (!run_ok("/usr/bin/python3 " + src + "/tools/fake-server/testca.py " + dir_ + "/pki >/dev/null"))
            throw std::runtime_error("testca.py failed");
        ca_ = dir_ + "/pki/ca.pem";
        other_ca_ = dir_ + "/pki/other-ca.pem";
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            std::string script = src + "/tests/peers/update_server.py";
            std::string cert = dir_ + "/pki/server.pem", key = dir_ + "/pki/server.key",
                        files = dir_ + "/files";
            ::execl("/usr/bin/python3", "python3", script.c_str(), cert.c_str(), key.c_str(), files.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        stdin_fd_ = in[1];
        FILE* f = ::fdopen(out[0], "r");
        char line[64];
        if (!f || !std::fgets(line, sizeof line, f)) throw std::runtime_error("update server did not start");
        port_ = std::atoi(line);
        if (!std::fgets(line, sizeof line, f) || std::string(line) != "ready\n")
            throw std::runtime_error("update server not ready");
        std::fclose(f);
    }
    std::string dir_, ca_, other_ca_;
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int port_ = 0;
};

json::Value text(const char* s) {
    return json::Value(s);
}

class UpdateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_update_state_for_tests();
        server::reset_server_state_for_tests();
        set_tray_icon(&g_icon);
        platform::set_self_update_platform(&double_);
        enable_logging();
        char tmpl[] = "/tmp/tamvik-update-tmp-XXXXXX";
        temp_ = ::mkdtemp(tmpl);
        g_tray.take();
    }
    void TearDown() override {
        platform::set_self_update_platform(nullptr);
        set_tray_icon(nullptr);
        reset_update_state_for_tests();
        std::error_code ec;
        fs::remove_all(temp_, ec);
    }

    void offer(const char* version, const std::string& installer, const std::string& sha) {
        json::Value v = text(version), u = json::Value(installer), s = json::Value(sha);
        _handle_update_available(&v, nullptr, &u, &s);
    }

    UpdateConfig config(double quit_delay_s = 0.0) {
        UpdateConfig c;
        c.ca_file = UpdateServer::get().ca();
        c.temp_dir = temp_;
        c.quit_delay_s = quit_delay_s;
        return c;
    }

    // Runs one update to its end; returns what the tray saw and the log lines written.
    std::vector<std::string> run(const UpdateConfig& c, std::string* log = nullptr) {
        testing::internal::CaptureStderr();
        EXPECT_TRUE(start_update_thread(c));
        auto deadline = Clock::now() + std::chrono::seconds(20);
        while (update_in_progress() && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(update_in_progress()) << "update thread still running after 20 s";
        if (log) *log = err;
        return g_tray.take();
    }

    std::string installer_path(const std::string& version = "1.21.0") const {
        return temp_ + "/BrindellAgentSetup-" + version + ".exe";
    }

    PlatformDouble double_;
    std::string temp_;
};

const std::string kTitle = "notify: Brindell Agent | ";

TEST_F(UpdateTest, OfferIsIgnoredWithoutAVersion) {
    json::Value empty = text(""), number = json::Value(121), null;
    const json::Value* versions[] = {nullptr, &null, &empty, &number};
    for (const json::Value* v : versions) {
        json::Value u = text("https://x.example/setup.exe");
        _handle_update_available(v, nullptr, &u, nullptr);
    }
    EXPECT_EQ(update_offer(), nullptr);
    EXPECT_FALSE(update_item_visible());
    EXPECT_TRUE(g_tray.take().empty());
}

TEST_F(UpdateTest, OfferFieldsMenuTextAndOneAnnouncement) {
    double_.packaged = false;
    json::Value v = text("1.21.0"), blank = text("");
    _handle_update_available(&v, &blank, nullptr, &blank);
    auto o = update_offer();
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->downloadUrl, "https://app.brindell.example/#download");
    EXPECT_FALSE(o->installerUrl);
    EXPECT_FALSE(o->installerSha256);
    EXPECT_TRUE(update_item_visible());
    EXPECT_EQ(_update_menu_text(), "\u2b06 Update available (v1.21.0)");
    EXPECT_EQ(g_tray.take(),
              (std::vector<std::string>{"refresh", kTitle + "A new version (v1.21.0) is available "
                                                            "\u2014 see the tray menu to download it."}));

    // A second offer replaces the first and refreshes the menu, but is not announced again.
    json::Value v2 = text("1.22.0"), page = text("https://dl.example/page");
    _handle_update_available(&v2, &page, nullptr, nullptr);
    EXPECT_EQ(update_offer()->downloadUrl, "https://dl.example/page");
    EXPECT_EQ(_update_menu_text(), "\u2b06 Update available (v1.22.0)");
    EXPECT_EQ(g_tray.take(), std::vector<std::string>{"refresh"});
}

TEST_F(UpdateTest, SelfUpdateOnlyForPackagedWindowsWithInstallerAndDigest) {
    offer("1.21.0", "https://x.example/setup.exe", "ABCDEF");
    EXPECT_EQ(update_offer()->installerSha256.value_or(""), "abcdef");
    EXPECT_TRUE(_can_self_update());
    EXPECT_EQ(_update_menu_text(), "\u2b06 Update to v1.21.0 now");
    auto seen = g_tray.take();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(
        seen[1],
        kTitle + "A new version (v1.21.0) is ready \u2014 open the tray menu and click \"Update now\".");

    double_.packaged = false;
    EXPECT_FALSE(_can_self_update());
    EXPECT_EQ(_update_menu_text(), "\u2b06 Update available (v1.21.0)");
    double_.packaged = true;
    offer("1.21.0", "https://x.example/setup.exe", "");
    EXPECT_FALSE(_can_self_update());
    offer("1.21.0", "", "abcdef");
    EXPECT_FALSE(_can_self_update());

    // This system's own answer: never a self-update.
    platform::set_self_update_platform(nullptr);
    offer("1.21.0", "https://x.example/setup.exe", "abcdef");
    EXPECT_FALSE(_can_self_update());
}

TEST(UpdateNames, InstallerFileNameAndParameters) {
    const std::pair<const char*, const char*> cases[] = {
        {"1.21.0", "BrindellAgentSetup-1.21.0.exe"},
        {"2.0.0-beta_1", "BrindellAgentSetup-2.0.0-beta_1.exe"},
        {"../../evil", "BrindellAgentSetup-.._.._evil.exe"},
        {"1 2\\3:4", "BrindellAgentSetup-1_2_3_4.exe"},
        {"v\u00e9", "BrindellAgentSetup-v__.exe"},  // both bytes of the UTF-8 letter
    };
    for (auto [version, name] : cases)
        EXPECT_EQ(installer_file_name(version), name) << version;
    EXPECT_EQ(installer_parameters("C:\\Temp\\BrindellAgentUpdate.log"),
              "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /FORCECLOSEAPPLICATIONS /RELAUNCH=1 "
              "/LOG=\"C:\\Temp\\BrindellAgentUpdate.log\"");
}

TEST_F(UpdateTest, VerifiedDownloadStartsInstallerAndQuitsTwoSecondsLater) {
    // Larger than one piece, through a redirect, with the digest published in upper case.
    std::string data(700000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 7919) >> 3);
    UpdateServer::get().put("good.exe", data);
    offer("1.21.0", UpdateServer::get().url("/redirect/good.exe"), upper(sha256_hex(data)));
    g_tray.take();

    std::string log;
    auto started_at = Clock::now();
    auto seen = run(config(UPDATE_QUIT_DELAY_S), &log);
    EXPECT_EQ(read_all(installer_path()), data);
    ASSERT_EQ(double_.started.size(), 1u);
    EXPECT_EQ(double_.started[0],
              installer_path() + "|" + installer_parameters(temp_ + "/BrindellAgentUpdate.log"));
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "status: Brindell Agent \u2014 downloading update v1.21.0\u2026",
                        kTitle + "Downloading Brindell Agent v1.21.0\u2026",
                        kTitle + "Installing v1.21.0 \u2014 the agent will restart itself in a few seconds.",
                        "quit"}));
    EXPECT_GE(std::chrono::duration<double>(g_tray.quit_at - started_at).count(), UPDATE_QUIT_DELAY_S);
    EXPECT_NE(log.find(" INFO update: installer v1.21.0 started, quitting so it can replace this .exe\n"),
              std::string::npos)
        << log;
}

TEST_F(UpdateTest, WrongDigestDeletesTheFileAndStartsNothing) {
    UpdateServer::get().put("bad.exe", "not what was published");
    const std::string expected(64, 'a');
    offer("1.21.0", UpdateServer::get().url("/files/bad.exe"), expected);
    g_tray.take();
    std::string log;
    auto seen = run(config(), &log);
    EXPECT_FALSE(fs::exists(installer_path()));
    EXPECT_TRUE(double_.started.empty());
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[2],
              kTitle +
                  "The downloaded update didn't match the published checksum, so it was not installed. "
                  "Please try again later.");
    EXPECT_EQ(seen[3], "status: Brindell Agent \u2014 update failed (checksum)");
    EXPECT_NE(log.find(" ERROR update: SHA-256 mismatch (expected " + expected + ", got " +
                       sha256_hex("not what was published") + ") \u2014 not running it\n"),
              std::string::npos)
        << log;
}

TEST_F(UpdateTest, DeclinedElevationKeepsTheFileAndAllowsAnotherTry) {
    UpdateServer::get().put("ok.exe", "installer bytes");
    offer("1.21.0", UpdateServer::get().url("/files/ok.exe"), sha256_hex("installer bytes"));
    g_tray.take();
    double_.result = 5;
    std::string log;
    auto seen = run(config(), &log);
    EXPECT_EQ(read_all(installer_path()), "installer bytes");
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[2], kTitle +
                           "Update cancelled \u2014 the installer wasn't allowed to start. You can try again "
                           "from the tray menu.");
    EXPECT_EQ(seen[3], "status: Brindell Agent \u2014 update to v1.21.0 cancelled");
    EXPECT_NE(log.find(" WARNING update: ShellExecuteW returned 5 \u2014 installer not started\n"),
              std::string::npos)
        << log;
    double_.result = 33;
    run(config());
    EXPECT_EQ(double_.started.size(), 2u);
}

TEST_F(UpdateTest, FailuresNameTheirKind) {
    UpdateServer::get().put("ok.exe", "installer bytes");
    struct Case {
        std::string url, ca, kind, log_part;
    };
    const Case cases[] = {
        {UpdateServer::get().url("/files/missing.exe"), UpdateServer::get().ca(), "HTTPError", "404"},
        {UpdateServer::get().url("/files/ok.exe"), UpdateServer::get().other_ca(), "SSLError",
         "update failed: "},
        {"ftp://127.0.0.1/setup.exe", UpdateServer::get().ca(), "URLError", "update failed: "},
    };
    for (const Case& c : cases) {
        offer("1.21.0", c.url, sha256_hex("installer bytes"));
        g_tray.take();
        UpdateConfig cfg = config();
        cfg.ca_file = c.ca;
        std::string log;
        auto seen = run(cfg, &log);
        ASSERT_EQ(seen.size(), 4u) << c.url;
        EXPECT_EQ(seen[2], kTitle + "Couldn't download the update (" + c.kind +
                               "). The current version keeps running; try again later.")
            << c.url;
        EXPECT_EQ(seen[3], "status: Brindell Agent \u2014 update failed");
        EXPECT_NE(log.find(" ERROR update failed: "), std::string::npos) << log;
        EXPECT_NE(log.find(c.log_part), std::string::npos) << log;
        EXPECT_TRUE(double_.started.empty());
    }
}

TEST_F(UpdateTest, ClickWhileRunningDoesNothingAndAStalledDownloadTimesOut) {
    offer("1.21.0", UpdateServer::get().url("/stall"), std::string(64, 'a'));
    g_tray.take();
    UpdateConfig c = config();
    c.read_timeout_s = 1;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(start_update_thread(c));
    EXPECT_FALSE(start_update_thread(c));
    EXPECT_TRUE(update_in_progress());
    auto deadline = Clock::now() + std::chrono::seconds(15);
    while (update_in_progress() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(update_in_progress());
    auto seen = g_tray.take();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[2], kTitle +
                           "Couldn't download the update (TimeoutError). The current version keeps running; "
                           "try again later.");
}

TEST_F(UpdateTest, TenRedirectsAreFollowedAndAnEleventhIsAFailure) {
    std::string data = "installer after many hops";
    UpdateServer::get().put("hops.exe", data);
    offer("1.21.0", UpdateServer::get().url("/hops/10/hops.exe"), sha256_hex(data));
    g_tray.take();
    std::string log;
    run(config(), &log);
    EXPECT_EQ(read_all(installer_path()), data) << log;
    EXPECT_EQ(double_.started.size(), 1u);

    fs::remove(installer_path());
    offer("1.21.0", UpdateServer::get().url("/hops/11/hops.exe"), sha256_hex(data));
    g_tray.take();
    auto seen = run(config());
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[2], kTitle +
                           "Couldn't download the update (HTTPError). The current version keeps running; try "
                           "again later.");
    EXPECT_FALSE(fs::exists(installer_path()));
    EXPECT_EQ(double_.started.size(), 1u);
}

TEST_F(UpdateTest, BodyEndedByClosingTheConnectionIsDownloadedWhole) {
    std::string data(300000, 'q');
    UpdateServer::get().put("nolength.exe", data);
    offer("1.21.0", UpdateServer::get().url("/nolength/nolength.exe"), sha256_hex(data));
    g_tray.take();
    run(config());
    EXPECT_EQ(read_all(installer_path()), data);
    EXPECT_EQ(double_.started.size(), 1u);
}

TEST_F(UpdateTest, AFailedDownloadLeavesNoPartialFile) {
    UpdateServer::get().put("part.exe", std::string(5000, 'p'));
    struct Case {
        std::string path, kind;
        long read_timeout_s;
    } cases[] = {
        {"/short/part.exe", "ConnectionError", 60},  // closed 1000 bytes before its announced end
        {"/stall", "TimeoutError", 1},               // a first piece, then silence
        {"/huge", "DownloadError", 60},              // announced larger than any installer may be
        {"/files/missing.exe", "HTTPError", 60},
    };
    for (const Case& c : cases) {
        offer("1.21.0", UpdateServer::get().url(c.path), std::string(64, 'a'));
        g_tray.take();
        UpdateConfig cfg = config();
        cfg.read_timeout_s = c.read_timeout_s;
        auto seen = run(cfg);
        ASSERT_EQ(seen.size(), 4u) << c.path;
        EXPECT_EQ(seen[2], kTitle + "Couldn't download the update (" + c.kind +
                               "). The current version keeps running; try again later.")
            << c.path;
        EXPECT_FALSE(fs::exists(installer_path())) << c.path;
    }
    EXPECT_TRUE(double_.started.empty());
}

TEST_F(UpdateTest, AboutContentFollowsBranchAndOffer) {
    AboutContent c = about_content();
    EXPECT_EQ(c.facts, "Version 1.20.0\nBuilt 2026-10-14 10:05 UTC");
    EXPECT_FALSE(c.notice);
    ASSERT_EQ(c.links.size(), 2u);
    EXPECT_EQ(c.links[0].target, "https://app.brindell.example/#download");
    EXPECT_EQ(c.links[1].text, "support@brindell.example");
    EXPECT_EQ(c.links[1].target, "mailto:support@brindell.example");

    server::set_branch_name("Main");
    offer("1.21.0", "", "");
    c = about_content();
    EXPECT_EQ(c.facts, "Version 1.20.0\nBuilt 2026-10-14 10:05 UTC\nBranch: Main");
    EXPECT_EQ(c.notice.value_or(""), "A newer version (v1.21.0) is available.");
}

}  // namespace
