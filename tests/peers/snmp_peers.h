// SNMP test peers, all on 127.0.0.1: Debian's snmpd with a configuration of our own, a scripted
// UDP responder for answers snmpd will not give, and a silent port. Every wait is bounded by
// count and time; only processes started here are signalled, by pid.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tamvik::snmp::peers {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

inline sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// A UDP socket bound to 127.0.0.1 on a port the system picks; -1 on failure.
inline int bound_udp_socket(std::uint16_t* port_out) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    if (port_out) *port_out = ntohs(a.sin_port);
    return fd;
}

struct CommandResult {
    int exit_code = -1;
    bool timed_out = false;
    std::string out;
};

// Starts argv (no shell, looked up on PATH) with extra NAME=VALUE environment entries, standard
// output to out_fd and standard error to err_fd (-1: /dev/null). Everything the child needs is
// prepared before fork, since the test process may have threads.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env_extra,
                   int out_fd, int err_fd) {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        bool replaced = false;
        for (const auto& x : env_extra)
            if (entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0) replaced = true;
        if (!replaced) env_strings.push_back(entry);
    }
    env_strings.insert(env_strings.end(), env_extra.begin(), env_extra.end());
    std::vector<char*> envp, args;
    for (auto& e : env_strings)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy)
        args.push_back(a.data());
    args.push_back(nullptr);
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out_fd >= 0 ? out_fd : devnull, 1);
        ::dup2(err_fd >= 0 ? err_fd : devnull, 2);
        ::execvpe(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    if (devnull >= 0) ::close(devnull);
    return pid;
}

// Runs argv to completion, collecting standard output; killed by pid when it outlives the
// time limit.
inline CommandResult run_command(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                 double timeout_s) {
    CommandResult r;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return r;
    pid_t pid = spawn(argv, env, pipe_fds[1], -1);
    ::close(pipe_fds[1]);
    if (pid < 0) {
        ::close(pipe_fds[0]);
        return r;
    }
    const auto start = Clock::now();
    char buf[8192];
    for (;;) {
        double left = timeout_s - seconds_since(start);
        if (left <= 0) {
            r.timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd p{pipe_fds[0], POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left * 1000) + 1);
        if (ready <= 0) continue;
        ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
        if (n <= 0) break;
        r.out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    return r;
}

// Debian's snmpd on a loopback port, community "public" read-only, the system group filled in,
// and tests/peers/snmp_pass.py serving 1.3.6.1.4.1.99999.
class SnmpdPeer {
  public:
    static constexpr const char* SYS_DESCR = "test device";
    static constexpr const char* SYS_NAME = "snmp-peer";

    SnmpdPeer() {
        char tmpl[] = "/tmp/tamvik-snmpd-XXXXXX";
        if (!::mkdtemp(tmpl)) return;
        dir_ = tmpl;
        // The port is free when probed and taken by snmpd a moment later; another process may
        // win that race, so a few attempts are allowed.
        for (int attempt = 0; attempt < 3 && !ready_; ++attempt)
            start();
    }
    ~SnmpdPeer() {
        stop();
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }
    SnmpdPeer(const SnmpdPeer&) = delete;
    SnmpdPeer& operator=(const SnmpdPeer&) = delete;

    bool ready() const { return ready_; }
    std::uint16_t port() const { return port_; }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string log() const {
        std::ifstream in(dir_ + "/snmpd.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Runs one of net-snmp's tools (snmpwalk, snmpget) with MIB loading and persistence kept
    // away from the system; `args` come before the agent's endpoint, `tail` after it.
    CommandResult tool(const std::string& name, const std::vector<std::string>& args,
                       const std::vector<std::string>& tail, double timeout_s = 30) const {
        std::vector<std::string> argv{name, "-m", ""};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(endpoint());
        argv.insert(argv.end(), tail.begin(), tail.end());
        return run_command(argv, {"MIBS=", "SNMP_PERSISTENT_DIR=" + dir_ + "/tool"}, timeout_s);
    }

  private:
    void start() {
        int probe = bound_udp_socket(&port_);
        if (probe < 0) return;
        ::close(probe);
        {
            std::ofstream conf(dir_ + "/snmpd.conf");
            conf << "rocommunity public 127.0.0.1\n"
                 << "sysDescr " << SYS_DESCR << "\n"
                 << "sysContact ops@example.invalid\n"
                 << "sysName " << SYS_NAME << "\n"
                 << "sysLocation lab\n"
                 << "sysServices 72\n"
                 << "pass .1.3.6.1.4.1.99999 /usr/bin/python3 " << TAMVIK_SOURCE_DIR
                 << "/tests/peers/snmp_pass.py\n";
        }
        std::string conf = dir_ + "/snmpd.conf", log = dir_ + "/snmpd.log", state = dir_ + "/state";
        std::string listen = "udp:127.0.0.1:" + std::to_string(port_);
        int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        pid_ = spawn({"snmpd", "-f", "-Lo", "-C", "-c", conf, listen},
                     {"MIBS=", "SNMP_PERSISTENT_DIR=" + state}, out, out);
        if (out >= 0) ::close(out);
        if (pid_ < 0) return;
        ready_ = wait_ready();
        if (!ready_) stop();
    }

    // Ready once it answers the plain sysUpTime GET; at most 10 s.
    bool wait_ready() {
        static const unsigned char get[] = {0x30, 0x26, 0x02, 0x01, 0x01, 0x04, 0x06, 'p',  'u',  'b',
                                            'l',  'i',  'c',  0xA0, 0x19, 0x02, 0x01, 0x01, 0x02, 0x01,
                                            0x00, 0x02, 0x01, 0x00, 0x30, 0x0E, 0x30, 0x0C, 0x06, 0x08,
                                            0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x03, 0x00, 0x05, 0x00};
        int fd = bound_udp_socket(nullptr);
        if (fd < 0) return false;
        sockaddr_in to = loopback(port_);
        bool ok = false;
        for (int i = 0; i < 50 && !ok; ++i) {
            int status;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            ::sendto(fd, get, sizeof get, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 200) == 1) ok = true;
        }
        ::close(fd);
        return ok;
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status;
        for (int i = 0; i < 50; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    std::string dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// One datagram the responder sends back: from its own port, or from a second socket whose port
// differs, optionally after a delay.
struct Send {
    std::string bytes;
    bool from_other_port = false;
    double delay_s = 0;
};
// Given each request (and its 0-based count), what to send back, in order.
using Script = std::function<std::vector<Send>(const std::string& request, int index)>;

class ScriptedResponder {
  public:
    explicit ScriptedResponder(Script script) : script_(std::move(script)) {
        fd_ = bound_udp_socket(&port_);
        other_fd_ = bound_udp_socket(nullptr);
        if (fd_ >= 0 && other_fd_ >= 0) thread_ = std::thread([this] { run(); });
    }
    ~ScriptedResponder() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
        if (other_fd_ >= 0) ::close(other_fd_);
    }
    ScriptedResponder(const ScriptedResponder&) = delete;
    ScriptedResponder& operator=(const ScriptedResponder&) = delete;

    bool ready() const { return thread_.joinable(); }
    std::uint16_t port() const { return port_; }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    void run() {
        char buf[65536];
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (stop_) return;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) continue;
            std::string request(buf, static_cast<std::size_t>(n));
            int index;
            {
                std::lock_guard lock(mutex_);
                index = static_cast<int>(requests_.size());
                requests_.push_back(request);
            }
            for (const Send& s : script_(request, index)) {
                if (s.delay_s > 0) {
                    std::unique_lock lock(mutex_);
                    if (wake_.wait_for(lock, std::chrono::duration<double>(s.delay_s),
                                       [this] { return stop_; }))
                        return;
                }
                ::sendto(s.from_other_port ? other_fd_ : fd_, s.bytes.data(), s.bytes.size(), 0,
                         reinterpret_cast<sockaddr*>(&from), len);
            }
        }
    }

    Script script_;
    int fd_ = -1, other_fd_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// A bound port that never answers: what a device that drops SNMP looks like (a closed port on
// loopback would refuse at once instead).
class SilentPeer {
  public:
    SilentPeer() { fd_ = bound_udp_socket(&port_); }
    ~SilentPeer() {
        if (fd_ >= 0) ::close(fd_);
    }
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;
    bool ready() const { return fd_ >= 0; }
    std::uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace tamvik::snmp::peers
