#include "winrm/winrm_client.h"

#include <memory>
#include <optional>

#include "winrm/winrm_http.h"
#include "winrm/winrm_ntlm.h"
#include "winrm/winrm_soap.h"
#include "winrm/winrm_wire.h"

namespace tamvik::checks {

namespace {

using Clock = WinrmClock;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kPath = "/wsman";

Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// The server's token from its WWW-Authenticate headers; empty when it sent none.
std::optional<std::string> negotiate_token(const HttpResponse& r) {
    for (const std::string& v : r.headers_named("WWW-Authenticate")) {
        std::string_view h = v;
        if (h.size() < 9) continue;
        std::string scheme(h.substr(0, 9));
        for (char& c : scheme)
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (scheme != "negotiate") continue;
        std::string_view rest = h.substr(9);
        while (!rest.empty() && rest.front() == ' ')
            rest.remove_prefix(1);
        if (rest.empty()) return std::nullopt;
        return base64_decode(rest);
    }
    return std::nullopt;
}

// One authenticated, sealing connection to the endpoint.
class Session {
  public:
    Session(const std::string& host, const std::string& user, const std::string& password,
            const WinrmLimits& l)
        : host_(host), user_(user), password_(password), limits_(l), http_(host, l.port) {
        to_ = "http://" + http_.authority() + kPath;
    }

    bool is_open() const { return http_.is_open() && ntlm_ && ntlm_->complete(); }

    // Connects and runs the handshake on empty POSTs, so that every SOAP message travels sealed.
    void open(Clock::time_point deadline) {
        ntlm_.reset();
        http_.connect(read_deadline(deadline));
        ntlm_ = std::make_unique<NtlmInitiator>(user_, password_, host_);
        std::string token = ntlm_->step({});
        for (int leg = 0; leg < 4; ++leg) {
            Headers h{{"Authorization", "Negotiate " + base64_encode(token)},
                      {"Content-Type", "application/soap+xml;charset=UTF-8"}};
            HttpResponse r = http_.post(kPath, h, {}, read_deadline(deadline));
            if (ntlm_->complete()) {
                if (r.status == 401) throw WinrmError("the host refused the login");
                if (r.status < 200 || r.status > 299)
                    throw WinrmError("the login ended with HTTP status " + std::to_string(r.status));
                if (!http_.is_open()) throw WinrmError("the host closed the authenticated connection");
                return;
            }
            if (r.status != 401)
                throw WinrmError("HTTP status " + std::to_string(r.status) + " during the login");
            auto server_token = negotiate_token(r);
            if (!server_token || server_token->empty())
                throw WinrmError("the host offers no Negotiate login");
            if (!http_.is_open()) throw WinrmError("the host closed the connection during the login");
            token = ntlm_->step(*server_token);
        }
        throw WinrmError("the login does not end");
    }

    // Sends one sealed message and gives the reply that relates to it. Faults come back as
    // replies for the caller to judge.
    wsman::Reply exchange(const std::string& soap, const std::string& message_id, Clock::time_point deadline,
                          std::string_view command_id = {}) {
        if (!is_open()) throw WinrmError("no open session");
        std::string body = frame_sealed(ntlm_->seal(soap), soap.size());
        Headers h{{"Content-Type", std::string(WINRM_ENCRYPTED_CONTENT_TYPE)}};
        HttpResponse r = http_.post(kPath, h, body, read_deadline(deadline));
        if (r.status == 401) {
            http_.close();
            throw WinrmError("the host ended the login");
        }
        const std::string* type = r.header("Content-Type");
        if (!type || !is_sealed_content_type(*type)) {
            http_.close();
            throw WinrmError("HTTP status " + std::to_string(r.status) + " with a reply that is not sealed");
        }
        auto parts = unframe_sealed(r.body);
        if (!parts || parts->empty()) {
            http_.close();
            throw WinrmError("a sealed reply that is not well framed");
        }
        std::string plain;
        for (const SealedPart& p : *parts) {
            std::string piece = ntlm_->unseal(p.token);
            if (piece.size() != p.plain_length) {
                http_.close();
                throw WinrmError("a sealed reply of the wrong length");
            }
            plain += piece;
        }
        auto reply = wsman::parse_reply(plain, command_id);
        if (!reply) throw WinrmError("a reply that is not a SOAP envelope");
        if (reply->relates_to != message_id) throw WinrmError("a reply to another message");
        if (!reply->fault && (r.status < 200 || r.status > 299))
            throw WinrmError("HTTP status " + std::to_string(r.status));
        return *reply;
    }

    wsman::Header header(const std::string& shell_id) const {
        return {to_, wsman::new_message_id(), limits_.operation_timeout_s, shell_id};
    }

  private:
    Clock::time_point read_deadline(Clock::time_point deadline) const {
        return std::min(deadline, Clock::now() + seconds(limits_.read_limit_s));
    }

    std::string host_, user_, password_;
    WinrmLimits limits_;
    HttpConnection http_;
    std::unique_ptr<NtlmInitiator> ntlm_;
    std::string to_;
};

[[noreturn]] void fault(const wsman::Reply& r, const char* what) {
    std::string text = std::string(what) + " ended with a fault";
    if (!r.fault_reason.empty()) text += ": " + r.fault_reason;
    throw WinrmError(text);
}

// Signal and Delete, each best effort: the check's outcome is already known.
void clean_up(Session& s, const std::string& shell_id, const std::string& command_id,
              Clock::time_point deadline) {
    try {
        if (!s.is_open()) s.open(deadline);
        if (!command_id.empty()) {
            wsman::Header h = s.header(shell_id);
            s.exchange(wsman::signal_terminate(h, command_id), h.message_id, deadline);
        }
    } catch (const std::exception&) {
        // The shell may still be deleted on a fresh connection.
    }
    try {
        if (!s.is_open()) s.open(deadline);
        wsman::Header h = s.header(shell_id);
        s.exchange(wsman::delete_shell(h), h.message_id, deadline);
    } catch (const std::exception&) {
        // Windows removes an idle shell itself after its idle time-out.
    }
}

}  // namespace

std::int64_t winrm_run_command(const std::string& host, const std::string& username,
                               const std::string& password, const std::string& command_line,
                               const WinrmLimits& limits) {
    const Clock::time_point deadline = Clock::now() + seconds(limits.check_limit_s);
    Session s(host, username, password, limits);
    s.open(deadline);

    wsman::Header create = s.header({});
    wsman::Reply created = s.exchange(wsman::create_shell(create), create.message_id, deadline);
    if (created.fault) fault(created, "Create");
    if (created.shell_id.empty()) throw WinrmError("the host created no shell");
    const std::string shell_id = created.shell_id;

    std::string command_id;
    std::optional<std::int64_t> exit_code;
    std::string failure;
    try {
        wsman::Header h = s.header(shell_id);
        wsman::Reply started = s.exchange(wsman::command(h, command_line), h.message_id, deadline);
        if (started.fault) fault(started, "Command");
        if (started.command_id.empty()) throw WinrmError("the host started no command");
        command_id = started.command_id;
        while (!exit_code) {
            if (Clock::now() >= deadline) throw WinrmError("the command did not end in time");
            wsman::Header rh = s.header(shell_id);
            wsman::Reply got =
                s.exchange(wsman::receive(rh, command_id), rh.message_id, deadline, command_id);
            // A Receive that waited out its operation time-out is asked again, as long as
            // the check limit allows.
            if (got.timed_out()) continue;
            if (got.fault) fault(got, "Receive");
            if (got.done && got.exit_code) exit_code = got.exit_code;
        }
    } catch (const std::exception& e) {
        failure = e.what();
    }
    clean_up(s, shell_id, command_id, Clock::now() + seconds(limits.cleanup_limit_s));
    if (!exit_code) throw WinrmError(failure);
    return *exit_code;
}

ProbeResult check_wmi(const std::string& address, const std::string& username, const std::string& password,
                      const json::Value* query_type, const json::Value* service_name,
                      const json::Value* drive, const json::Value* threshold,
                      const json::Value* custom_command, int timeout_s) {
    auto script = _wmi_build_ps_command(query_type, service_name, drive, threshold, custom_command);
    if (!script) return ProbeResult::down();
    const auto start = Clock::now();
    try {
        WinrmLimits limits;
        limits.operation_timeout_s = timeout_s;
        limits.read_limit_s = timeout_s + WINRM_READ_MARGIN_S;
        std::int64_t code =
            winrm_run_command(address, username, password, _powershell_command_line(*script), limits);
        if (code != 0) return ProbeResult::down();
        return ProbeResult::up_after(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    } catch (const std::exception&) {
        return ProbeResult::down();
    }
}

}  // namespace tamvik::checks
