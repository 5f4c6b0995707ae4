// Helpers for the probe tests: temporary folders, peer processes started and stopped by the
// test, loopback ports, certificates made per run with OpenSSL.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "checks/probe_result.h"

struct evp_pkey_st;
struct x509_st;

namespace probe_test {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t);

std::string source_dir();  // the repository root
std::size_t open_fd_count();
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);
bool is_root();

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// A process started by a test and ended by it (by pid), also if the test binary dies: its
// standard input is a pipe that closes then, and it gets SIGKILL when we go away.
class Peer {
  public:
    Peer(const std::vector<std::string>& argv, const std::string& stderr_path);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    // Next line of its standard output; none at end of output or when time runs out.
    std::optional<std::string> read_line(std::chrono::milliseconds limit);
    bool running();
    pid_t pid() const { return pid_; }
    void stop();

  private:
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    std::string buffer_;
};

// A loopback port that was free a moment ago.
int free_port(const std::string& host = "127.0.0.1");
// Polls with plain connects until something listens there, for at most `limit`.
bool wait_listening(const std::string& host, int port, std::chrono::milliseconds limit);

// A TCP listener of the test's own on 127.0.0.1 that never accepts.
class Listener {
  public:
    explicit Listener(const std::string& host = "127.0.0.1", int backlog = 16);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    int port() const { return port_; }
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// Certificates and keys made with OpenSSL for this run.
struct KeyDeleter {
    void operator()(evp_pkey_st* k) const;
};
struct CertDeleter {
    void operator()(x509_st* c) const;
};
using KeyPtr = std::unique_ptr<evp_pkey_st, KeyDeleter>;
using CertPtr = std::unique_ptr<x509_st, CertDeleter>;

struct NameEntry {
    std::string field;  // "O", "CN", "OU", "C"
    std::string value;  // UTF-8 unless as_bmp
    bool as_bmp = false;
};

struct CertParams {
    std::vector<NameEntry> subject;
    std::vector<std::string> alt_names;  // "IP:127.0.0.1", "DNS:localhost"
    std::string not_before = "20200101000000Z";
    std::string not_after = "20991231235959Z";
    bool is_ca = false;
};

struct Issued {
    KeyPtr key;
    CertPtr cert;
    std::string cert_pem() const;
    std::string key_pem() const;
    std::string der() const;
    // Writes NAME.crt and NAME.key into dir and gives their paths.
    std::pair<std::string, std::string> write(const std::string& dir, const std::string& name) const;
};

// Signed by `issuer`, or self-signed when issuer is null.
Issued make_cert(const CertParams& params, const Issued* issuer);

// A probe result that is not up carries no time; an up one carries a plausible time.
inline void expect_down(const tamvik::checks::ProbeResult& r, const std::string& what) {
    EXPECT_FALSE(r.up) << what;
    EXPECT_FALSE(r.elapsed_ms.has_value()) << what;
}

inline void expect_up(const tamvik::checks::ProbeResult& r, const std::string& what, double max_ms) {
    EXPECT_TRUE(r.up) << what;
    ASSERT_TRUE(r.elapsed_ms.has_value()) << what;
    EXPECT_GT(*r.elapsed_ms, 0.0) << what;
    EXPECT_LT(*r.elapsed_ms, max_ms) << what;
}

}  // namespace probe_test
