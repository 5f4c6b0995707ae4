// Debian's snmpd as an SNMPv3 peer on a loopback port: createUser lines of our own in its own
// configuration, a persistent directory of its own, and snmpget/snmpwalk -v3 as oracles. It
// can be restarted on the same port with other users, as an operator would after a password
// change. Every wait is bounded; only the snmpd started here is signalled, by pid.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../../peers/snmp_peers.h"

namespace tamvik::snmp::peers {

struct V3User {
    std::string name;
    std::string auth_protocol;  // net-snmp's spelling; empty for a user without authentication
    std::string auth_pass;
    std::string priv_protocol;  // empty for a user without privacy
    std::string priv_pass;

    // The level the user is allowed at, in rouser's words.
    std::string level() const {
        return auth_protocol.empty() ? "noauth" : priv_protocol.empty() ? "auth" : "priv";
    }
    std::string security_level() const {
        return auth_protocol.empty() ? "noAuthNoPriv" : priv_protocol.empty() ? "authNoPriv" : "authPriv";
    }
    // Arguments of snmpget/snmpwalk for this user.
    std::vector<std::string> tool_args() const {
        std::vector<std::string> a{"-v3", "-u", name, "-l", security_level()};
        if (!auth_protocol.empty()) a.insert(a.end(), {"-a", auth_protocol, "-A", auth_pass});
        if (!priv_protocol.empty()) a.insert(a.end(), {"-x", priv_protocol, "-X", priv_pass});
        return a;
    }
};

class SnmpdV3Peer {
  public:
    static constexpr const char* SYS_NAME = "v3-peer";

    explicit SnmpdV3Peer(std::vector<V3User> users) : users_(std::move(users)) {
        char tmpl[] = "/tmp/tamvik-snmpd-v3-XXXXXX";
        if (!::mkdtemp(tmpl)) return;
        dir_ = tmpl;
        // The port is free when probed and taken by snmpd a moment later; another process may
        // win that race, so a few attempts are allowed.
        for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
            int probe = bound_udp_socket(&port_);
            if (probe < 0) return;
            ::close(probe);
            start();
        }
    }
    ~SnmpdV3Peer() {
        stop();
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }
    SnmpdV3Peer(const SnmpdV3Peer&) = delete;
    SnmpdV3Peer& operator=(const SnmpdV3Peer&) = delete;

    bool ready() const { return ready_; }
    std::uint16_t port() const { return port_; }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

    // Stops snmpd and starts it again on the same port with `users`, from a fresh persistent
    // directory so that no stored user of the previous run survives.
    bool restart(std::vector<V3User> users) {
        stop();
        users_ = std::move(users);
        std::error_code ec;
        std::filesystem::remove_all(dir_ + "/state", ec);
        ++generation_;
        start();
        return ready_;
    }

    // snmpget/snmpwalk as `user`, numeric OIDs, MIB loading and persistence kept away from the
    // system.
    CommandResult tool(const std::string& name, const V3User& user, const std::vector<std::string>& extra,
                       const std::vector<std::string>& oids, double timeout_s = 30) const {
        std::vector<std::string> argv{name, "-m", "", "-On"};
        auto a = user.tool_args();
        argv.insert(argv.end(), a.begin(), a.end());
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(endpoint());
        argv.insert(argv.end(), oids.begin(), oids.end());
        return run_command(argv, {"MIBS=", "SNMP_PERSISTENT_DIR=" + dir_ + "/tool"}, timeout_s);
    }

  private:
    void start() {
        ready_ = false;
        const std::string conf = dir_ + "/snmpd" + std::to_string(generation_) + ".conf";
        {
            std::ofstream out(conf);
            // The community only serves the readiness probe below.
            out << "rocommunity public 127.0.0.1\n"
                << "sysName " << SYS_NAME
                << "\nsysLocation lab\nsysContact ops@example.invalid\nsysServices 72\n";
            for (const auto& u : users_) {
                out << "createUser " << u.name;
                if (!u.auth_protocol.empty()) out << " " << u.auth_protocol << " " << u.auth_pass;
                if (!u.priv_protocol.empty()) out << " " << u.priv_protocol << " " << u.priv_pass;
                out << "\nrouser " << u.name << " " << u.level() << "\n";
            }
        }
        const std::string log = dir_ + "/snmpd.log";
        int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        pid_ = spawn({"snmpd", "-f", "-Lo", "-C", "-c", conf, "udp:127.0.0.1:" + std::to_string(port_)},
                     {"MIBS=", "SNMP_PERSISTENT_DIR=" + dir_ + "/state"}, out, out);
        if (out >= 0) ::close(out);
        if (pid_ < 0) return;
        ready_ = wait_ready();
        if (!ready_) stop();
    }

    // Ready once it answers a plain v2c sysUpTime GET; at most 10 s.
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

    std::vector<V3User> users_;
    std::string dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    bool ready_ = false;
    int generation_ = 0;
};

}  // namespace tamvik::snmp::peers
