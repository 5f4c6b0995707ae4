#include <libssh/libssh.h>

#include <chrono>
#include <mutex>
#include <set>

#include "app/log.h"
#include "checks/probe_socket.h"
#include "checks/probes.h"
#include "platform/platform.h"

// Last: libssh's names from here on call through the table loaded at the first SSH check.
#include "checks/libssh_calls.h"

namespace tamvik::checks {
namespace {

// Reading and appending known_hosts: two first logins to one host must leave one line.
std::mutex g_known_hosts_mutex;

// Hosts already warned about in this check pass, so a re-check does not repeat the line.
std::mutex g_warned_mutex;
std::set<std::string> g_warned;

bool first_warning_this_pass(const std::string& what) {
    std::lock_guard lock(g_warned_mutex);
    return g_warned.insert(what).second;
}

enum class HostKey { trusted, refused };

HostKey check_host_key(ssh_session s, const std::string& host_field, const std::string& known_hosts_file) {
    std::lock_guard lock(g_known_hosts_mutex);
    switch (ssh_session_is_known_server(s)) {
        case SSH_KNOWN_HOSTS_OK:
            return HostKey::trusted;
        case SSH_KNOWN_HOSTS_NOT_FOUND:
        case SSH_KNOWN_HOSTS_UNKNOWN:
            // libssh creates the file with the process umask; host keys are nobody else's business,
            // so the file is made owner-only before the first key goes in.
            try {
                platform::append_to_file(known_hosts_file, "");
            } catch (const std::system_error&) {
                // libssh's own write below reports it.
            }
            if (ssh_session_update_known_hosts(s) == SSH_OK) return HostKey::trusted;
            // A key we cannot remember would be trusted anew on every pass, which is no trust.
            if (first_warning_this_pass("write " + host_field))
                log_warning("Cannot remember the SSH host key of %s in %s — not logging in", host_field,
                            known_hosts_file);
            return HostKey::refused;
        case SSH_KNOWN_HOSTS_CHANGED:
            if (first_warning_this_pass("changed " + host_field))
                log_warning(
                    "SSH host key of %s has changed — not logging in; remove its line from %s if the "
                    "new key is expected",
                    host_field, known_hosts_file);
            return HostKey::refused;
        case SSH_KNOWN_HOSTS_OTHER:
            // A key of another type than the remembered one may be a downgrade in the middle.
            if (first_warning_this_pass("changed " + host_field))
                log_warning(
                    "SSH host key of %s is of another type than the one remembered — not logging in; "
                    "remove its line from %s if the new key is expected",
                    host_field, known_hosts_file);
            return HostKey::refused;
        case SSH_KNOWN_HOSTS_ERROR:
        default:
            if (first_warning_this_pass("read " + host_field))
                log_warning("Cannot read SSH known hosts file %s — not logging in to %s", known_hosts_file,
                            host_field);
            return HostKey::refused;
    }
}

// The SSH session and the socket we hand it. libssh closes a socket given to it through
// SSH_OPTIONS_FD when the connection fails, but leaves it open after a clean disconnect;
// what it still holds at the end tells whether closing is left to us.
class Session {
  public:
    Session() : s_(ssh_new()) {}
    ~Session() {
        if (!s_) return;
        bool ours = !connect_called_ || ssh_get_fd(s_) == fd_.get();
        ssh_disconnect(s_);
        ssh_free(s_);
        if (!ours) fd_.release();  // already closed by libssh: the number may be reused
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ssh_session get() const { return s_; }
    bool give_socket(detail::SocketFd fd) {
        fd_ = std::move(fd);
        socket_t raw = fd_.get();
        return ssh_options_set(s_, SSH_OPTIONS_FD, &raw) == SSH_OK;
    }
    bool connect() {
        connect_called_ = true;
        return ssh_connect(s_) == SSH_OK;
    }

  private:
    ssh_session s_;
    detail::SocketFd fd_;
    bool connect_called_ = false;
};

// Servers that hand passwords to PAM often offer the password only through keyboard-interactive
// (`PasswordAuthentication no`). A refused password method is retried there, answering the one
// hidden prompt with the password; a password the password method itself turned down is not
// sent a second time, so a wrong password costs the account one failed attempt, not two.
constexpr int kMaxKbdintRounds = 4;

bool kbdint_login(ssh_session s, const std::string& password) {
    int rc = ssh_userauth_kbdint(s, nullptr, nullptr);
    for (int round = 0; rc == SSH_AUTH_INFO && round < kMaxKbdintRounds; ++round) {
        int prompts = ssh_userauth_kbdint_getnprompts(s);
        // Some servers send an empty round before the real one; anything but a single secret
        // prompt asks for more than a password (a second factor, a user name) and is declined.
        if (prompts == 1) {
            char echo = 1;
            if (!ssh_userauth_kbdint_getprompt(s, 0, &echo) || echo) return false;
            if (ssh_userauth_kbdint_setanswer(s, 0, password.c_str()) < 0) return false;
        } else if (prompts != 0) {
            return false;
        }
        rc = ssh_userauth_kbdint(s, nullptr, nullptr);
    }
    return rc == SSH_AUTH_SUCCESS;
}

bool password_login(ssh_session s, const std::string& password) {
    int rc = ssh_userauth_password(s, nullptr, password.c_str());
    if (rc == SSH_AUTH_SUCCESS) return true;
    if (rc != SSH_AUTH_DENIED) return false;
    int offered = ssh_userauth_list(s, nullptr);
    if (offered & SSH_AUTH_METHOD_PASSWORD) return false;
    return (offered & SSH_AUTH_METHOD_INTERACTIVE) && kbdint_login(s, password);
}

}  // namespace

std::string _ssh_host_field(const std::string& address, int port) {
    if (port == 22) return address;
    return "[" + address + "]:" + std::to_string(port);
}

void begin_check_pass() {
    std::lock_guard lock(g_warned_mutex);
    g_warned.clear();
}

ProbeResult check_ssh(const std::string& address, int port, const std::string& username,
                      const std::string& password, int timeout_s, const std::string& known_hosts_file) {
    if (port <= 0 || port > 65535) return ProbeResult::down();
    if (!libssh()) return ProbeResult::down();
    auto start = std::chrono::steady_clock::now();
    Session session;
    ssh_session s = session.get();
    if (!s) return ProbeResult::down();

    // libssh opens its files with the C runtime's narrow calls.
    std::string hosts = platform::narrow_api_path(known_hosts_file);
    if (hosts.empty()) return ProbeResult::down();
    auto cut = hosts.find_last_of(std::string(1, platform::path_separator()) + "/");
    std::string ssh_dir = cut == std::string::npos ? "." : hosts.substr(0, cut == 0 ? 1 : cut);
    unsigned int uport = static_cast<unsigned int>(port);
    long timeout = timeout_s;
    bool no = false;
    int rc = 0;
    // Our own files only: no ~/.ssh/config, no system known hosts.
    rc |= ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
    rc |= ssh_options_set(s, SSH_OPTIONS_HOST, address.c_str());
    rc |= ssh_options_set(s, SSH_OPTIONS_PORT, &uport);
    rc |= ssh_options_set(s, SSH_OPTIONS_USER, username.c_str());
    rc |= ssh_options_set(s, SSH_OPTIONS_SSH_DIR, ssh_dir.c_str());
    rc |= ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, hosts.c_str());
    // Not a path of our choosing: on Windows "/dev/null" names C:\dev\null, which any user can create.
    rc |= ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, platform::null_device().c_str());
    rc |= ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
    if (rc != SSH_OK) return ProbeResult::down();

    // Our own connect, so that it has the time-out to itself; libssh's would share one
    // time-out between the connect, the banner and the key exchange.
    detail::SocketFd fd = detail::connect_tcp(address, port, std::chrono::seconds(timeout_s));
    if (!fd.valid() || !session.give_socket(std::move(fd))) return ProbeResult::down();

    if (!session.connect()) return ProbeResult::down();
    if (check_host_key(s, _ssh_host_field(address, port), known_hosts_file) != HostKey::trusted)
        return ProbeResult::down();
    if (!password_login(s, password)) return ProbeResult::down();
    std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
    return ProbeResult::up_after(elapsed.count());
}

}  // namespace tamvik::checks
