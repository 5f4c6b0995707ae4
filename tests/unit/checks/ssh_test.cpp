// check_ssh against a throw-away sshd (tests/peers/sshd_peer.sh) on loopback ports, with a
// test user that exists only inside the sshd's own mount namespace. Needs root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "app/log.h"
#include "checks/cert_read.h"
#include "checks/probes.h"
#include "test_support.h"
#include "web_peer.h"

using namespace tamvik::checks;
using probe_test::read_file;
using probe_test::write_file;

namespace {

using probe_test::expect_down;

constexpr const char* kUser = "tpuser";
constexpr const char* kPassword = "right horse battery";
constexpr const char* kPort22Host = "127.0.3.22";

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.push_back(l);
    return out;
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

// "type base64" of a public key file, without its comment.
std::string key_of(const std::string& pub_file) {
    std::istringstream in(read_file(pub_file));
    std::string type, b64;
    in >> type >> b64;
    return type + " " + b64;
}

std::string new_public_key(const probe_test::TempDir& dir, const std::string& name, const std::string& type) {
    std::string path = dir.file(name);
    std::string cmd = "ssh-keygen -q -t " + type + " -N '' -C '' -f '" + path + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("ssh-keygen failed");
    return key_of(path + ".pub");
}

// An sshd of the test's own on a free loopback port, or nullptr when none came up.
probe_test::Peer* start_sshd(const probe_test::TempDir& dir, int& port, const std::string& extra_listen,
                             const std::string& auth) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        port = probe_test::free_port();
        auto peer = std::make_unique<probe_test::Peer>(
            std::vector<std::string>{"/bin/sh", probe_test::source_dir() + "/tests/peers/sshd_peer.sh",
                                     dir.path(), std::to_string(port), kUser, kPassword, extra_listen, auth},
            dir.file("sshd.log"));
        if (probe_test::wait_listening("127.0.0.1", port, std::chrono::seconds(10))) return peer.release();
    }
    return nullptr;
}

class Ssh : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!probe_test::is_root() || !std::filesystem::exists("/usr/sbin/sshd")) return;
        tamvik::enable_logging();
        server_dir_ = new probe_test::TempDir();
        sshd_ = start_sshd(*server_dir_, port_, std::string(kPort22Host) + ":22", "password");
        if (sshd_) host_key_ = key_of(server_dir_->file("host_ed25519.pub"));
    }
    static void TearDownTestSuite() {
        delete sshd_;
        sshd_ = nullptr;
        delete server_dir_;
        server_dir_ = nullptr;
    }
    void SetUp() override {
        if (!probe_test::is_root()) GTEST_SKIP() << "needs root: sshd with a test user of its own";
        ASSERT_NE(sshd_, nullptr) << "sshd did not start: " << read_file(server_dir_->file("sshd.log"));
        known_hosts_ = dir_.file("known_hosts");
        begin_check_pass();
    }

    ProbeResult login(const std::string& password = kPassword, int timeout_s = 5) {
        return check_ssh("127.0.0.1", port_, kUser, password, timeout_s, known_hosts_);
    }
    std::string host_field() const { return "[127.0.0.1]:" + std::to_string(port_); }

    static probe_test::TempDir* server_dir_;
    static probe_test::Peer* sshd_;
    static int port_;
    static std::string host_key_;
    probe_test::TempDir dir_;
    std::string known_hosts_;
};

probe_test::TempDir* Ssh::server_dir_ = nullptr;
probe_test::Peer* Ssh::sshd_ = nullptr;
int Ssh::port_ = 0;
std::string Ssh::host_key_;

}  // namespace

TEST(SshHostField, PlainAddressOnlyForPort22) {
    EXPECT_EQ(_ssh_host_field("10.0.0.5", 22), "10.0.0.5");
    EXPECT_EQ(_ssh_host_field("10.0.0.5", 2222), "[10.0.0.5]:2222");
    EXPECT_EQ(_ssh_host_field("::1", 2222), "[::1]:2222");
}

TEST_F(Ssh, RightPasswordIsUpAndTheKeyIsRememberedOnce) {
    mode_t old_mask = ::umask(022);
    auto r = login();
    ::umask(old_mask);
    ASSERT_TRUE(r.up);
    ASSERT_TRUE(r.elapsed_ms.has_value());
    EXPECT_GT(*r.elapsed_ms, 0.0);
    EXPECT_LT(*r.elapsed_ms, 5000.0);
    std::string remembered = read_file(known_hosts_);
    EXPECT_EQ(lines_of(remembered), (std::vector<std::string>{host_field() + " " + host_key_}));
    struct stat st {};
    ASSERT_EQ(::stat(known_hosts_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "known_hosts is created owner-only whatever the umask";

    EXPECT_TRUE(login().up);
    EXPECT_EQ(read_file(known_hosts_), remembered) << "a known key is not written again";
}

TEST_F(Ssh, Port22HostFieldIsThePlainAddress) {
    // Another test process's sshd may hold the address; then ours logged that it could not bind.
    if (read_file(server_dir_->file("sshd.log")).find("Bind to port 22 ") != std::string::npos ||
        !check_tcp(kPort22Host, 22, 1).up)
        GTEST_SKIP() << "sshd could not listen on " << kPort22Host << ":22";
    EXPECT_TRUE(check_ssh(kPort22Host, 22, kUser, kPassword, 5, known_hosts_).up);
    EXPECT_EQ(lines_of(read_file(known_hosts_)),
              (std::vector<std::string>{std::string(kPort22Host) + " " + host_key_}));
}

TEST_F(Ssh, WrongPasswordIsNotUpAndKeyFilesAreNeverTried) {
    // A key that the server accepts for the user, where a client would look for keys: the
    // probe's own SSH folder (beside known_hosts). The system ssh client proves that it works.
    std::string key_pub = new_public_key(dir_, "id_ed25519", "ed25519");
    write_file(server_dir_->file("authorized_keys"), key_pub + "\n");
    std::string cmd = "ssh -v -i '" + dir_.file("id_ed25519") +
                      "' -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -p " +
                      std::to_string(port_) + " " + kUser + "@127.0.0.1 true 2>&1";
    std::string client_log;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[1024];
        while (std::fgets(buf, sizeof buf, p))
            client_log += buf;
        ::pclose(p);
    }
    EXPECT_NE(client_log.find("Authenticated to"), std::string::npos) << client_log;

    for (std::string wrong :
         std::initializer_list<std::string>{"wrong password", "", std::string(kPassword) + " "})
        expect_down(login(wrong), "password '" + wrong + "'");
    expect_down(check_ssh("127.0.0.1", port_, "nosuchuser", kPassword, 5, known_hosts_), "unknown user");
    write_file(server_dir_->file("authorized_keys"), "");
}

TEST_F(Ssh, ChangedOrOtherTypeKeyIsRefusedTheFileKeptAndWarnedOncePerPass) {
    probe_test::TempDir keys;
    struct Case {
        std::string what;
        std::string remembered_key;
        std::string warning;
    } cases[] = {
        {"changed key of the same type", new_public_key(keys, "other_ed25519", "ed25519"), "has changed"},
        {"key of another type", new_public_key(keys, "other_ecdsa", "ecdsa"), "of another type"},
    };
    for (const auto& c : cases) {
        std::string before = "10.77.3.2 " + host_key_ + "\n" + host_field() + " " + c.remembered_key + "\n";
        write_file(known_hosts_, before);
        begin_check_pass();

        ::testing::internal::CaptureStderr();
        expect_down(login(), c.what);
        expect_down(login(), c.what + ", re-check in the same pass");
        std::string log1 = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(read_file(known_hosts_), before) << c.what;
        EXPECT_EQ(count(log1, " WARNING "), 1u) << c.what << ": " << log1;
        EXPECT_NE(log1.find(c.warning), std::string::npos) << log1;
        EXPECT_NE(log1.find(host_field()), std::string::npos) << log1;
        EXPECT_EQ(log1.find(kPassword), std::string::npos) << "the password is never logged";

        begin_check_pass();
        ::testing::internal::CaptureStderr();
        expect_down(login(), c.what + ", next pass");
        EXPECT_EQ(count(::testing::internal::GetCapturedStderr(), " WARNING "), 1u)
            << "warned again in a new pass";
        EXPECT_EQ(read_file(known_hosts_), before);
    }
}

TEST_F(Ssh, UnusableKnownHostsFileIsNotUp) {
    std::filesystem::create_directory(known_hosts_);  // a folder where the file should be
    ::testing::internal::CaptureStderr();
    expect_down(login(), "known_hosts is a folder");
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(log, " WARNING "), 1u) << log;
}

TEST_F(Ssh, FirstLoginsAtTheSameMomentLeaveOneLine) {
    for (int round = 0; round < 3; ++round) {
        std::filesystem::remove(known_hosts_);
        constexpr int kThreads = 8;
        std::vector<ProbeResult> results(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] { results[i] = login(); });
        for (auto& t : threads)
            t.join();
        for (int i = 0; i < kThreads; ++i)
            EXPECT_TRUE(results[i].up) << "round " << round << " login " << i;
        EXPECT_EQ(lines_of(read_file(known_hosts_)),
                  (std::vector<std::string>{host_field() + " " + host_key_}))
            << "round " << round;
    }
}

TEST_F(Ssh, ClosedPortAndSilentServerAreNotUp) {
    expect_down(check_ssh("127.0.0.1", probe_test::free_port(), kUser, kPassword, 2, known_hosts_),
                "closed port");
    // Accepts the connection (the kernel does) but never sends a banner.
    probe_test::Listener silent;
    auto start = probe_test::Clock::now();
    expect_down(check_ssh("127.0.0.1", silent.port(), kUser, kPassword, 1, known_hosts_), "no banner");
    double took = probe_test::seconds_since(start);
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 2.5);
    EXPECT_FALSE(std::filesystem::exists(known_hosts_));
}

TEST_F(Ssh, FailedConnectionsNeverCloseAnotherThreadsDescriptor) {
    // libssh closes the socket itself when a connection breaks; closing it once more would
    // hit whatever another thread opened under the same number in the meantime.
    auto& web = probe_test::WebPeer::get();
    std::atomic<bool> done{false};
    std::atomic<int> lost{0};
    auto watch = [&] {
        while (!done) {
            int p[2];
            if (::pipe2(p, O_CLOEXEC) != 0) continue;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            if (::fcntl(p[0], F_GETFD) < 0 || ::fcntl(p[1], F_GETFD) < 0) ++lost;
            ::close(p[0]);
            ::close(p[1]);
        }
    };
    std::vector<std::thread> others;
    for (int i = 0; i < 3; ++i)
        others.emplace_back(watch);
    auto start = probe_test::Clock::now();
    for (int i = 0; i < 1000 && probe_test::seconds_since(start) < 20; ++i)
        check_ssh("127.0.0.1", web.port("garbage"), kUser, kPassword, 2, known_hosts_);
    done = true;
    for (auto& t : others)
        t.join();
    EXPECT_EQ(lost.load(), 0);
}

TEST_F(Ssh, ProbesCloseWhatTheyOpen) {
    auto& web = probe_test::WebPeer::get();
    int closed = probe_test::free_port();
    struct Case {
        std::string what;
        std::function<void()> run;
    } cases[] = {
        {"ssh up", [&] { login(); }},
        {"ssh wrong password", [&] { login("wrong"); }},
        {"ssh to a server that is not SSH",
         [&] { check_ssh("127.0.0.1", web.port("garbage"), kUser, kPassword, 1, known_hosts_); }},
        {"ssh closed port", [&] { check_ssh("127.0.0.1", closed, kUser, kPassword, 1, known_hosts_); }},
        {"tcp up", [&] { check_tcp("127.0.0.1", port_); }},
        {"tcp closed", [&] { check_tcp("127.0.0.1", closed); }},
        {"http 404", [&] { check_http("127.0.0.1", web.port("404")); }},
        {"https up", [&] { check_http("127.0.0.1", web.port("valid"), 5, true, web.ca_file()); }},
        {"https self-signed", [&] { check_http("127.0.0.1", web.port("self"), 5, true, web.ca_file()); }},
        {"http endless body", [&] { check_http("127.0.0.1", web.port("stream")); }},
        {"cert read", [&] { read_cert_expiry("127.0.0.1", web.port("valid")); }},
        {"cert read of plain HTTP", [&] { read_cert_expiry("127.0.0.1", web.port("200")); }},
        {"ping", [&] { check_ping("127.0.0.1", 1); }},
    };
    for (const auto& c : cases) {
        c.run();  // libraries may keep descriptors of their own after first use
        std::size_t before = probe_test::open_fd_count();
        for (int i = 0; i < 3; ++i)
            c.run();
        EXPECT_EQ(probe_test::open_fd_count(), before) << c.what;
    }
}

namespace {

// A server that refuses the password method and asks for the password through a
// keyboard-interactive prompt instead (PAM behind it).
class SshKeyboardInteractive : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!probe_test::is_root() || !std::filesystem::exists("/usr/sbin/sshd")) return;
        tamvik::enable_logging();
        server_dir_ = new probe_test::TempDir();
        sshd_ = start_sshd(*server_dir_, port_, "", "keyboard-interactive");
        if (sshd_) host_key_ = key_of(server_dir_->file("host_ed25519.pub"));
    }
    static void TearDownTestSuite() {
        delete sshd_;
        sshd_ = nullptr;
        delete server_dir_;
        server_dir_ = nullptr;
    }
    void SetUp() override {
        if (!probe_test::is_root()) GTEST_SKIP() << "needs root: sshd with a test user of its own";
        ASSERT_NE(sshd_, nullptr) << "sshd did not start: " << read_file(server_dir_->file("sshd.log"));
        known_hosts_ = dir_.file("known_hosts");
        begin_check_pass();
    }

    // What OpenSSH's own client makes of the server with only `method` allowed: true when it
    // logged in, answering every password prompt with `password`.
    bool openssh_logs_in(const std::string& method, const std::string& password) {
        std::string askpass = dir_.file("askpass");
        write_file(askpass, "#!/bin/sh\nprintf '%s\\n' '" + password + "'\n");
        std::filesystem::permissions(askpass, std::filesystem::perms::owner_all);
        std::string cmd =
            "SSH_ASKPASS='" + askpass + "' SSH_ASKPASS_REQUIRE=force setsid -w ssh -F none " +
            "-o PreferredAuthentications=" + method + " -o NumberOfPasswordPrompts=1 " +
            "-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o ConnectTimeout=5 -p " +
            std::to_string(port_) + " " + kUser + "@127.0.0.1 true </dev/null >/dev/null 2>&1";
        return std::system(cmd.c_str()) == 0;
    }

    static probe_test::TempDir* server_dir_;
    static probe_test::Peer* sshd_;
    static int port_;
    static std::string host_key_;
    probe_test::TempDir dir_;
    std::string known_hosts_;
};

probe_test::TempDir* SshKeyboardInteractive::server_dir_ = nullptr;
probe_test::Peer* SshKeyboardInteractive::sshd_ = nullptr;
int SshKeyboardInteractive::port_ = 0;
std::string SshKeyboardInteractive::host_key_;

}  // namespace

TEST_F(SshKeyboardInteractive, PasswordIsAnsweredAtThePromptWhenThePasswordMethodIsRefused) {
    // The server is what it claims to be: OpenSSH's client gets in only through the prompt.
    EXPECT_FALSE(openssh_logs_in("password", kPassword));
    EXPECT_TRUE(openssh_logs_in("keyboard-interactive", kPassword));

    auto r = check_ssh("127.0.0.1", port_, kUser, kPassword, 5, known_hosts_);
    ASSERT_TRUE(r.up);
    ASSERT_TRUE(r.elapsed_ms.has_value());
    EXPECT_GT(*r.elapsed_ms, 0.0);
    EXPECT_EQ(lines_of(read_file(known_hosts_)),
              (std::vector<std::string>{"[127.0.0.1]:" + std::to_string(port_) + " " + host_key_}));

    for (std::string wrong : std::initializer_list<std::string>{"wrong password", ""})
        expect_down(check_ssh("127.0.0.1", port_, kUser, wrong, 5, known_hosts_), "password '" + wrong + "'");
    expect_down(check_ssh("127.0.0.1", port_, "nosuchuser", kPassword, 5, known_hosts_), "unknown user");
}
